#include "link/PortSystem.h"

#include "link/PortNames.h"

#include <QMetaObject>
#include <QWinEventNotifier>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace PortSystem {

namespace {

// Driver queue sizes asked for at open.
constexpr DWORD InputQueueBytes = 4096;
constexpr DWORD OutputQueueBytes = 2048;
// Bytes that the line cannot take within this time are dropped by the driver.
constexpr DWORD WriteTimeoutMs = 1500;
// The most the watcher takes in one read.
constexpr DWORD ReadChunkBytes = 4096;
// Received bytes not yet read are capped: a unit that floods a program which
// does not read cannot make its memory grow.
constexpr qsizetype MaxWaiting = 1 << 20;

QString SystemText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString s = n ? QString::fromWCharArray(text, int(n)).trimmed()
                  : QStringLiteral("system error %1").arg(error);
    if (text)
        LocalFree(text);
    return s;
}

Diagnosis FromError(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        // A COM port opens exclusively: denied access is another program holding it.
        return {Failure::Busy,
                QStringLiteral("in use by another program (%1)").arg(SystemText(error))};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
        return {Failure::NoDevice, QStringLiteral("no such port (%1)").arg(SystemText(error))};
    case ERROR_INVALID_NAME:
        return {Failure::NoDevice, QStringLiteral("not a port name (%1)").arg(SystemText(error))};
    default:
        return {Failure::Other, SystemText(error)};
    }
}

// "COM10" and above are reached only through the device namespace; any other
// path (a mapped name from section "Ports") is taken as it stands.
std::wstring DeviceName(const QString& path) {
    QString name = path;
    if (!name.startsWith(QLatin1String("\\\\")))
        name.prepend(QLatin1String("\\\\.\\"));
    return name.toStdWString();
}

class WindowsDevice final : public Device {
public:
    WindowsDevice(HANDLE handle) : handle(handle) {
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeDone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        writeNotifier = std::make_unique<QWinEventNotifier>(writeDone);
        writeNotifier->setEnabled(false);
        connect(writeNotifier.get(), &QWinEventNotifier::activated, this, [this] {
            FinishWrite();
            // Nothing in flight: nothing to wait for until the next write.
            writeNotifier->setEnabled(watching && writing);
            emit Writable();
        });
        watcher = std::thread([this] { Watch(); });
    }

    ~WindowsDevice() override {
        SetEvent(stopEvent);
        watcher.join();
        writeNotifier.reset();
        if (writing) {
            CancelIo(handle);
            DWORD n = 0;
            GetOverlappedResult(handle, &writeOverlapped, &n, TRUE);
        }
        PurgeComm(handle, PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXABORT | PURGE_TXCLEAR);
        CloseHandle(handle);
        CloseHandle(stopEvent);
        CloseHandle(writeDone);
    }

    qint64 Read(char* data, qint64 max) override {
        std::lock_guard lock(mutex);
        const qint64 n = qMin<qint64>(max, inbox.size());
        std::memcpy(data, inbox.constData(), size_t(n));
        inbox.remove(0, n);
        announced = false;
        return n;
    }

    qint64 Waiting() const override {
        std::lock_guard lock(mutex);
        return inbox.size();
    }

    void TakeArrived() override {
        // The watcher has put what came into the inbox; its announcement may
        // still be queued behind the caller. A later one finds nothing to read.
        if (Waiting() > 0)
            emit Received();
    }

    WriteAnswer WriteNow(const char* data, qint64 count) override {
        if (gone)
            return {WriteStatus::Gone, 0};
        if (writing && !FinishWrite())
            return {gone ? WriteStatus::Gone : WriteStatus::Full, 0};
        if (count <= 0)
            return {WriteStatus::Written, 0};
        // One write in flight at a time, at most the driver's queue: the
        // caller keeps the rest and waits for Writable.
        const qint64 take = qMin<qint64>(count, OutputQueueBytes);
        outgoing = QByteArray(data, take);
        writeOverlapped = {};
        ResetEvent(writeDone);
        writeOverlapped.hEvent = writeDone;
        if (!WriteFile(handle, outgoing.constData(), DWORD(take), nullptr, &writeOverlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            SetEvent(writeDone);
            return {Lost(GetLastError()) ? WriteStatus::Gone : WriteStatus::Full, 0};
        }
        writing = true;
        writeNotifier->setEnabled(watching);
        return {take == count ? WriteStatus::Written : WriteStatus::Full, take};
    }

    void WatchWritable(bool on) override {
        watching = on;
        writeNotifier->setEnabled(on && writing);
    }

    qint64 OutputQueued() const override {
        DWORD errors = 0;
        COMSTAT status{};
        return !gone && ClearCommError(handle, &errors, &status) ? qint64(status.cbOutQue) : 0;
    }

private:
    // Whether the write in flight has ended; takes its result.
    bool FinishWrite() {
        if (!writing)
            return true;
        DWORD n = 0;
        if (!GetOverlappedResult(handle, &writeOverlapped, &n, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return false;
            // A write time-out drops the bytes, as the line settings say.
            writing = false;
            if (Lost(error))
                MarkGone();
            return true;
        }
        writing = false;
        return true;
    }

    bool Lost(DWORD error) const {
        return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_NOT_CONNECTED ||
               error == ERROR_DEVICE_REMOVED || error == ERROR_INVALID_HANDLE ||
               error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
               error == ERROR_GEN_FAILURE || error == ERROR_BROKEN_PIPE;
    }

    void MarkGone() {
        if (gone)
            return;
        gone = true;
        QMetaObject::invokeMethod(
            this, [this] { emit Gone(); }, Qt::QueuedConnection);
    }

    // The watcher thread: reads whatever arrives and hands it to the
    // user-interface thread. It touches nothing but the inbox.
    void Watch() {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        HANDLE readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        char chunk[ReadChunkBytes];
        for (;;) {
            // What the driver holds already, all at once; otherwise a read of
            // one byte, which waits for it without a time limit (the stop
            // event ends that wait). No read time-outs: Wine honours the
            // "return at the first byte" time-outs only for reads that do not
            // overlap, and polling would cost a wake-up every few milliseconds.
            DWORD want = 1;
            DWORD errors = 0;
            COMSTAT status{};
            if (ClearCommError(handle, &errors, &status) && status.cbInQue > 0)
                want = qMin<DWORD>(status.cbInQue, ReadChunkBytes);
            OVERLAPPED o{};
            o.hEvent = readDone;
            ResetEvent(readDone);
            DWORD n = 0;
            bool ok = ReadFile(handle, chunk, want, nullptr, &o);
            DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (!ok && error == ERROR_IO_PENDING) {
                const HANDLE waits[] = {readDone, stopEvent};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    CancelIo(handle);
                    GetOverlappedResult(handle, &o, &n, TRUE);
                    break;
                }
                ok = GetOverlappedResult(handle, &o, &n, FALSE);
                error = ok ? ERROR_SUCCESS : GetLastError();
            } else if (ok) {
                GetOverlappedResult(handle, &o, &n, FALSE);
            }
            if (!ok && error != ERROR_OPERATION_ABORTED) {
                QMetaObject::invokeMethod(
                    this, [this] { MarkGone(); }, Qt::QueuedConnection);
                break;
            }
            if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0)
                break;
            if (n > 0)
                Deliver(chunk, n);
        }
        CloseHandle(readDone);
    }

    void Deliver(const char* data, DWORD n) {
        bool announce = false;
        {
            std::lock_guard lock(mutex);
            const qsizetype room = MaxWaiting - inbox.size();
            inbox.append(data, qMin<qsizetype>(room, n));
            announce = !announced;
            announced = true;
        }
        // One event for however many reads arrive before the first is
        // handled; the receive handler reads the whole inbox's worth.
        if (announce)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    {
                        std::lock_guard lock(mutex);
                        announced = false;
                    }
                    emit Received();
                },
                Qt::QueuedConnection);
    }

    HANDLE handle;
    HANDLE stopEvent = nullptr;
    HANDLE writeDone = nullptr;
    OVERLAPPED writeOverlapped{};
    QByteArray outgoing;
    bool writing = false;
    bool watching = false; // Writable asked for
    bool gone = false;
    std::unique_ptr<QWinEventNotifier> writeNotifier;

    mutable std::mutex mutex;
    QByteArray inbox;
    bool announced = false;
    std::thread watcher;
};

} // namespace

std::optional<Holder> FindHolder(const QString&) {
    return std::nullopt;
}

Diagnosis CheckDevice(const QString&) {
    return {};
}

Diagnosis CheckAccess(const QString&) {
    return {};
}

QString DeviceKey(const QString& devicePath) {
    static const QLatin1String deviceSpace("\\\\.\\");
    QString name = devicePath;
    if (name.startsWith(deviceSpace))
        name.remove(0, deviceSpace.size());
    else if (name.startsWith(QLatin1String("\\\\")))
        return devicePath; // another namespace, or a share: taken as it stands
    // The system's names are upper case ("COM7"); the user may write "com7".
    if (const auto n = ComNumber(name))
        name = ComName(*n);
    return deviceSpace + name;
}

bool Listed(const QString& devicePath, const QStringList& present) {
    return present.contains(DeviceKey(devicePath), Qt::CaseInsensitive);
}

// Windows names its ports itself: COMn is the system's COMn, listed or not
// (opening says whether it is there).
QString UnmappedDevice(const QString& comName, int, const QStringList&) {
    return DeviceKey(comName);
}

namespace {
// The ports the system lists, by number: what the port lists show, for the box
// that says a port is not there.
QString PortsPresentText() {
    QList<int> numbers;
    for (const QString& device : PresentSerialDevices())
        if (const auto n = ComNumber(DeviceKey(device).mid(4)))
            numbers.append(*n);
    if (numbers.isEmpty())
        return QStringLiteral("Windows lists no serial port.");
    std::sort(numbers.begin(), numbers.end());
    QStringList names;
    for (int n : numbers)
        names.append(ComName(n));
    return QStringLiteral("Windows lists %1.").arg(names.join(QStringLiteral(", ")));
}
} // namespace

QString Remedy(const Diagnosis& failure, const QString& devicePath, const QString&) {
    switch (failure.kind) {
    case Failure::NoDevice:
        return QStringLiteral("Plug the adapter in and look up its COM number in Device Manager "
                              "(Ports (COM & LPT)), or choose another port. ") +
               PortsPresentText();
    case Failure::NotSerial:
        return QStringLiteral("Choose another port, or correct section [Ports] of F20.INI.");
    case Failure::Permission:
        return QStringLiteral("Ask the administrator for access to %1.").arg(devicePath);
    case Failure::Busy:
        return QStringLiteral("Close the program that holds it (a terminal program, another "
                              "updater), or choose another port.");
    default:
        return QStringLiteral("Look at the port in Device Manager: if it shows a warning, "
                              "install the adapter's driver again, or choose another port.");
    }
}

Opened Open(const QString& devicePath, qint32 baudRate) {
    const std::wstring name = DeviceName(devicePath);
    // No sharing: the system's own exclusive open.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {nullptr, FromError(GetLastError())};
    auto refuse = [&](Failure kind, const QString& what) {
        CloseHandle(h);
        return Opened{nullptr, {kind, what}};
    };
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return refuse(Failure::NotSerial, QStringLiteral("not a serial device"));
    SetupComm(h, InputQueueBytes, OutputQueueBytes); // a request; drivers may keep their own
    // 8-bit transparent, 8N1; handshaking and the DTR and RTS lines stay as
    // the driver has them.
    dcb.BaudRate = DWORD(baudRate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = WORD(InputQueueBytes / 4);
    dcb.XoffLim = WORD(InputQueueBytes / 4);
    if (!SetCommState(h, &dcb))
        return refuse(Failure::Other, QStringLiteral("the port refused 115200 baud, 8N1 (%1)")
                                          .arg(SystemText(GetLastError())));
    COMMTIMEOUTS t{};
    // Reads wait for all the bytes they ask for (see Watch).
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = WriteTimeoutMs;
    if (!SetCommTimeouts(h, &t))
        return refuse(Failure::Other, SystemText(GetLastError()));
    PurgeComm(h, PURGE_RXCLEAR);
    return {std::make_unique<WindowsDevice>(h), {}};
}

} // namespace PortSystem
