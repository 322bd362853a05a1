#include "core/Platform.h"

#include "core/StandardFilesPosix.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

void GuardStandardFiles() {
    GuardStandardFilesPosix();
}

void UseSystemTimeZone() {}

QByteArray PagePlatform() {
    return QByteArrayLiteral("offscreen");
}

QString RunningProgramFile() {
    const QString self = QStringLiteral("/proc/self/exe");
    return QFileInfo::exists(self) ? self : QCoreApplication::applicationFilePath();
}

bool WritableByMode(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        return false;
    mode_t bit = S_IWOTH;
    // One class of bits counts, as in the kernel: an owner without S_IWUSR is refused even if
    // group or others may write. Root is held to this too: another user's file with mode 0644
    // gives false, though access() alone would agree.
    if (st.st_uid == geteuid()) {
        bit = S_IWUSR;
    } else {
        gid_t groups[256];
        const int n = getgroups(256, groups);
        bool member = st.st_gid == getegid();
        for (int i = 0; i < n && !member; ++i)
            member = groups[i] == st.st_gid;
        if (member)
            bit = S_IWGRP;
    }
    // access() adds what the bits do not show: a read-only file system, ACLs.
    return (st.st_mode & bit) && ::access(name.constData(), W_OK) == 0;
}

namespace {
// As the system's own limit on links in one path (MAXSYMLINKS), so that a
// loop of links ends.
constexpr int MaxLinksFollowed = 40;
} // namespace

QString UnsafeLinkReason(const QString& path) {
    if (geteuid() != 0)
        return {};
    QString at = QFileInfo(path).absoluteFilePath();
    for (int hop = 0; hop < MaxLinksFollowed; ++hop) {
        struct stat link {};
        if (::lstat(QFile::encodeName(at).constData(), &link) != 0 || !S_ISLNK(link.st_mode))
            return {};
        const QString folder = QFileInfo(at).absolutePath();
        struct stat dir {};
        if (::stat(QFile::encodeName(folder).constData(), &dir) != 0)
            return {};
        if (link.st_uid != geteuid() && link.st_uid != dir.st_uid)
            return QStringLiteral("it is a symbolic link that user %1 owns, in a folder user %2 "
                                  "owns, which root does not follow")
                .arg(link.st_uid)
                .arg(dir.st_uid);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(QFile::encodeName(at).constData(), target, sizeof target);
        if (n <= 0 || n >= ssize_t(sizeof target))
            return {};
        at = QDir(folder).absoluteFilePath(QFile::decodeName(QByteArray(target, n)));
    }
    return {};
}

bool InstalledProgramFolder(const QString& dir) {
    const QString folder = QFileInfo(dir).canonicalFilePath();
    if (folder.isEmpty())
        return false;
    for (const char* installed : {F20_INSTALL_BINDIR, F20_PACKAGE_BINDIR}) {
        const QString configured = QFileInfo(QString::fromUtf8(installed)).canonicalFilePath();
        if (!configured.isEmpty() && configured == folder)
            return true;
    }
    // <prefix>/bin with <prefix>/share/applications/f20-updater.desktop: the
    // layout the installation makes, wherever the prefix is.
    const QDir bin(folder);
    return bin.dirName() == QStringLiteral(F20_INSTALL_BINDIR_NAME) &&
           QFileInfo::exists(bin.filePath(QStringLiteral("../" F20_INSTALL_MENU_ENTRY)));
}

namespace {
int wakePipe[2] = {-1, -1};
const int StopSignalList[] = {SIGTERM, SIGHUP, SIGINT};

extern "C" void OnStopSignal(int signal) {
    const unsigned char b = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &b, 1);
}
} // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    // Non-blocking at both ends: a full pipe must not hang the handler, and Drain's loop ends when
    // a read finds the pipe empty.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = std::make_unique<QSocketNotifier>(wakePipe[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &StopSignals::Drain);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The loop hears the signal through the pipe, so a file or port call the
    // signal lands in is restarted rather than failed. The loop always gets
    // there: nothing on it waits, output included (ConsoleStreams), and the
    // bounded wait for output at the end is a poll, which a signal cuts short
    // whatever SA_RESTART says.
    action.sa_flags = SA_RESTART;
    for (int s : StopSignalList)
        sigaction(s, &action, nullptr);
}

StopSignals::~StopSignals() {
    if (!notifier)
        return;
    // The handlers go first, so that no signal writes to a closed or reused descriptor.
    for (int s : StopSignalList)
        std::signal(s, SIG_DFL);
    notifier.reset();
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

void StopSignals::PutOffSessionEndWhile(std::function<bool()>) {}

void StopSignals::Drain() {
    unsigned char b = 0;
    while (::read(wakePipe[0], &b, 1) == 1) {
        received = true;
        emit Stop(b);
    }
}

GroupStanding UserGroupStanding(const QString& group) {
    const ::group* g = getgrnam(group.toLocal8Bit().constData());
    if (!g)
        return GroupStanding::NotMember;
    const gid_t wanted = g->gr_gid;
    if (getegid() == wanted)
        return GroupStanding::Member;
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> held(static_cast<std::size_t>(count));
        const int got = getgroups(count, held.data());
        for (int i = 0; i < got; ++i)
            if (held[static_cast<std::size_t>(i)] == wanted)
                return GroupStanding::Member;
    }
    const passwd* user = getpwuid(geteuid());
    if (!user)
        return GroupStanding::NotMember;
    if (user->pw_gid == wanted)
        return GroupStanding::NeedsNewLogin;
    // The groups a new login would give, as the system's group list has them.
    int listed = 64;
    std::vector<gid_t> groups;
    for (int attempt = 0; attempt < 2; ++attempt) {
        groups.assign(static_cast<std::size_t>(listed), 0);
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &listed) >= 0) {
            groups.resize(static_cast<std::size_t>(listed));
            break;
        }
        groups.clear(); // `listed` now holds the number needed
    }
    for (const gid_t id : groups)
        if (id == wanted)
            return GroupStanding::NeedsNewLogin;
    return GroupStanding::NotMember;
}
