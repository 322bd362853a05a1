#include "TComm.h"

#include "PortNames.h"

#include <QFile>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// USB adapters otherwise hold short replies back for up to 16 ms each.
void AskLowLatency(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return;
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss); // refused by pseudo-terminals and some drivers: fine
}
#endif

} // namespace

TComm::TComm(QObject* parent) : QObject(parent) {
    connect(&port, &QSerialPort::readyRead, this,
            [this] { emit RxChar(static_cast<int>(port.bytesAvailable())); });
    connect(&port, &QSerialPort::errorOccurred, this, &TComm::OnError);
}

TComm::~TComm() {
    Close();
}

void TComm::SetDeviceName(const QString& name) {
    if (!port.isOpen())
        deviceName = name;
}

void TComm::SetPortMap(const QMap<QString, QString>& map) {
    portMap.clear();
    for (auto it = map.begin(); it != map.end(); ++it)
        portMap.insert(it.key().toUpper(), it.value());
}

QString TComm::DevicePath() const {
    return DeviceFor(deviceName, portMap,
                     portMap.contains(deviceName.toUpper()) ? QStringList()
                                                            : PresentSerialDevices());
}

void TComm::Open() {
    if (port.isOpen())
        return;
    const QString path = DevicePath();
    if (path.isEmpty())
        throw ECommError(QStringLiteral("No device for %1").arg(deviceName).toStdString());
#ifndef Q_OS_WIN
    // A plain file or a directory is not a port, whatever the settings say.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        throw ECommError(QStringLiteral("%1 is not a serial device").arg(path).toStdString());
#endif
    port.setPortName(path);
    port.setBaudRate(baudRate);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setReadBufferSize(0);
    if (!port.open(QIODevice::ReadWrite))
        throw ECommError(port.errorString().toStdString());
#ifdef Q_OS_LINUX
    // The lock file alone misses programs that lock the device itself; as
    // root the terminal's exclusive mode does not keep anyone out either.
    if (flock(static_cast<int>(port.handle()), LOCK_EX | LOCK_NB) != 0) {
        port.close();
        throw ECommError(QStringLiteral("%1 is in use").arg(path).toStdString());
    }
    AskLowLatency(static_cast<int>(port.handle()));
#endif
    port.clear(QSerialPort::Input);
}

void TComm::Close() {
    if (!port.isOpen())
        return;
    port.clear(QSerialPort::Input);
    port.close();
}

int TComm::Read(std::uint8_t* buffer, int max) {
    if (!port.isOpen() || max <= 0)
        return 0;
    return static_cast<int>(port.read(reinterpret_cast<char*>(buffer), max));
}

int TComm::Write(const std::uint8_t* buffer, int count) {
    if (!port.isOpen())
        return 0;
    const auto n = port.write(reinterpret_cast<const char*>(buffer), count);
    // Straight to the driver as far as it takes them; the rest goes out from
    // the event loop.
    port.flush();
    return static_cast<int>(n);
}

void TComm::OnError(QSerialPort::SerialPortError error) {
    // A lost device reports its read error again on every pass of the event
    // loop; closing it is the only way to stop that.
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
        return;
    if (!port.isOpen())
        return;
    port.close();
    emit DeviceLost();
}
