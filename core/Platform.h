#pragma once
// What the application shell needs of the operating system: stop signals, the
// settings file's permissions and whether the program is an installed one. One
// implementation per system (PlatformLinux.cpp, PlatformWindows.cpp), chosen by CMake.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QSocketNotifier;

// First thing in every program, before anything is opened: standard input,
// output and error that are closed are opened on the null device, so that no
// port, image or record can become one of them and have the program's
// messages written into it; and a closed pipe makes a write fail instead of
// ending the program (SIGPIPE is ignored), so that a reader that leaves never
// cuts a run short. Nothing to do on Windows: files and ports are handles
// there, never the C library's descriptors, and no signal is raised.
void GuardStandardFiles();

// Early in every program that writes the time, before any is read: local time
// as the system keeps it, whatever the environment's TZ says. Windows' C
// library reads only a TZ of its own form ("CET-1CEST", a name of three
// letters, the hours west of UTC, a summer name); a Unix-style one
// ("Europe/Berlin", left by a shell or a script) would make local time read as
// UTC, and is set aside so that the system's zone counts. Nothing to do on
// Linux, where TZ is the system's own way to name the zone.
void UseSystemTimeZone();

// The file the running program was started from, to read its firmware record:
// on Linux the running program itself (/proc/self/exe) even when its path has
// been replaced since it started, as a package upgrade does; on Windows a
// running program's file cannot be replaced, and its path is taken.
QString RunningProgramFile();

// The Qt platform a program without windows paints pages on (f20-flash
// --report): on Linux "offscreen", so that it runs where there is no display
// (a terminal over ssh, a service) with the system's fonts; empty on
// Windows, whose own platform is there in every session and alone brings the
// system's fonts.
QByteArray PagePlatform();

// Whether path (a file, or the folder a new file would go into) may be written
// by its permission bits, as they apply to this user. Root gets no exemption:
// a file or folder made read-only stays unwritten even when root runs the
// program. On Windows: the read-only attribute, the right to write, and never
// under Program Files.
bool WritableByMode(const QString& path);

// Why root must not follow `path`, a symbolic link (or a chain of them), to
// the file it names: a link that another user owns, in a folder whose owner
// is not the link's owner either, as Linux's fs.protected_symlinks rules for
// sticky folders, here in any folder. Another user could otherwise point it
// at a file of root's and have root's program write into it. Empty when the
// path may be followed: not a link, a link root or the folder's owner made,
// or a program not run by root. On Windows always empty.
QString UnsafeLinkReason(const QString& path);

// Whether `dir`, the running program's folder, is a folder it was installed
// into, where nothing of the program's own may be written: the configured
// install folder for programs or the package's (both compiled in), or the
// programs' folder of a tree installed elsewhere (`cmake --install --prefix`),
// told by the menu entry installed beside it. A build folder, an unpacked
// copy or a USB stick is none of these.
bool InstalledProgramFolder(const QString& dir);

// How the user running the program stands with `group`, the group that owns
// a device: Member when the running program has the group; NeedsNewLogin when
// the system's group list (/etc/group, or the directory service behind it)
// names the user but the program does not have it, since groups are given at
// login and the user was added after it; NotMember otherwise, also when there
// is no such group. On Windows, where devices are not opened by group, always
// NotMember.
enum class GroupStanding { Member, NeedsNewLogin, NotMember };
GroupStanding UserGroupStanding(const QString& group);

// SIGTERM, SIGHUP and SIGINT (a logout, a kill, Ctrl+C in the terminal that
// started the program) arrive as Stop on the user-interface thread instead of
// ending the process where it stands, through a pipe the event loop watches;
// nothing on the loop waits (the command-line programs' output neither, see
// ConsoleStreams), so they arrive in every state. One instance at a time; the default
// actions come back when it is destroyed. On Windows the same for Ctrl+C, the
// console closed, log-off and shut-down, and the end of the user's session.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    // A stop signal has arrived since construction.
    bool Received() const { return received; }
    // Work that must not be cut off, such as a programming run: while busy()
    // says so, the end of the user's session waits for it. Windows ends a
    // windowed program as soon as it has agreed to the session's end, so the
    // program refuses while busy (the system shows why) and stops as it would
    // on a signal; once it has closed, the session can end. Otherwise the
    // stop comes at the session's end itself, so that the settings are written
    // before the system ends the process. On Linux a signal cannot be refused
    // and the program ends by itself: nothing changes.
    void PutOffSessionEndWhile(std::function<bool()> busy);

signals:
    void Stop(int signal);

private:
    void Drain();

    std::unique_ptr<QSocketNotifier> notifier;
    bool received = false;
};
