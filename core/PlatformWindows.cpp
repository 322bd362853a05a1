#include "core/Platform.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <windows.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <shlobj.h>

namespace {

// The system's folders for installed programs, with a trailing separator.
QStringList SystemProgramFolders() {
    QStringList folders;
    for (const KNOWNFOLDERID& id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
        PWSTR path = nullptr;
        if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK)
            folders.append(
                QDir::cleanPath(QDir::fromNativeSeparators(QString::fromWCharArray(path))) +
                QLatin1Char('/'));
        CoTaskMemFree(path);
    }
    return folders;
}

// A program installed under Program Files never writes beside itself, even
// when an administrator runs it: its settings go to the per-user file.
bool InSystemProgramFolder(const QString& path) {
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path)) + QLatin1Char('/');
    for (const QString& folder : SystemProgramFolders())
        if (clean.startsWith(folder, Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace

void GuardStandardFiles() {}

void UseSystemTimeZone() {
    const QString tz = qEnvironmentVariable("TZ");
    if (tz.isEmpty())
        return;
    // The C library's form: "tzn[+|-]hh[:mm[:ss]][dzn]", names of three
    // letters; "UTC" alone is UTC.
    static const QRegularExpression libraryForm(
        QStringLiteral("^[A-Za-z]{3}([+-]?\\d{1,2}(:\\d{1,2}){0,2}([A-Za-z]{3,})?)?$"));
    if (libraryForm.match(tz).hasMatch())
        return;
    // Gone from the C library's environment too: local time follows the
    // system's zone (GetTimeZoneInformation) from here on.
    qunsetenv("TZ");
    _tzset();
}

QByteArray PagePlatform() {
    return QByteArray();
}

QString RunningProgramFile() {
    // Asked of the system, since --version is answered before the application
    // object that Qt's answer needs.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0)
            return QCoreApplication::applicationFilePath();
        if (n < path.size()) {
            path.resize(n);
            return QDir::fromNativeSeparators(QString::fromStdWString(path));
        }
        path.resize(path.size() * 2);
    }
}

bool InstalledProgramFolder(const QString& dir) {
    return InSystemProgramFolder(dir);
}

bool WritableByMode(const QString& path) {
    if (InSystemProgramFolder(path))
        return false;
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A folder's read-only attribute means nothing on Windows, and its
        // access list is hard to read right: try a file that goes when closed.
        const QString probe =
            QDir(path).filePath(QStringLiteral(".f20-write-check-%1").arg(GetCurrentProcessId()));
        const HANDLE h = CreateFileW(
            QDir::toNativeSeparators(probe).toStdWString().c_str(), GENERIC_WRITE, 0, nullptr,
            CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(h);
        return true;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return false;
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

QString UnsafeLinkReason(const QString&) {
    return {};
}

namespace {

// Hands a stop request to the user-interface thread; set while a StopSignals lives.
std::function<void(int)> deliver;
std::atomic<QObject*> receiver{nullptr};

void QueueStop(int code) {
    if (QObject* r = receiver.load())
        QMetaObject::invokeMethod(
            r,
            [code] {
                if (deliver)
                    deliver(code);
            },
            Qt::QueuedConnection);
}

// Ctrl-C and Ctrl-Break in the console, the console closed, log-off and
// shut-down. Runs on a thread of the system's.
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (!receiver.load())
        return FALSE;
    QueueStop(int(type));
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT)
        return TRUE;
    // For the others the system ends the process as soon as this returns:
    // holding this thread lets the run stop after the block in flight and the
    // program end by itself (the system allows some seconds for it).
    Sleep(INFINITE);
    return TRUE;
}

// The end of the user's session as a windowed program learns of it: asked
// first (WM_QUERYENDSESSION, to every top-level window), then told
// (WM_ENDSESSION), after which the system ends the process.
class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    std::function<bool()> busy;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG* m = static_cast<const MSG*>(message);
        if (m->message == WM_QUERYENDSESSION && busy && busy()) {
            // The run stops after the block in flight and the program closes
            // by itself; agreeing now would end it in the middle of a block.
            if (!stopQueued) {
                stopQueued = true;
                QueueStop(int(WM_QUERYENDSESSION));
            }
            ShutdownBlockReasonCreate(m->hwnd, BusyReason);
            *result = FALSE;
            return true;
        }
        if (m->message == WM_ENDSESSION && m->wParam && !stopped) {
            // The last moment: the system ends the process once this message
            // is answered. Nothing is under way (it was refused otherwise),
            // so closing now is quick and writes the settings.
            stopped = true;
            if (deliver)
                deliver(int(WM_ENDSESSION));
        }
        return false;
    }

private:
    static constexpr const wchar_t* BusyReason =
        L"Programming the unit: it stops after the block being written.";
    bool stopQueued = false;
    bool stopped = false;
};

SessionEndFilter* sessionFilter = nullptr;

} // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    deliver = [this](int code) {
        received = true;
        emit Stop(code);
    };
    receiver.store(this);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        sessionFilter = new SessionEndFilter;
        app->installNativeEventFilter(sessionFilter);
    }
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    receiver.store(nullptr);
    deliver = nullptr;
    if (sessionFilter) {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(sessionFilter);
        delete sessionFilter;
        sessionFilter = nullptr;
    }
}

void StopSignals::PutOffSessionEndWhile(std::function<bool()> busy) {
    if (sessionFilter)
        sessionFilter->busy = std::move(busy);
}

void StopSignals::Drain() {}

GroupStanding UserGroupStanding(const QString&) {
    return GroupStanding::NotMember;
}
