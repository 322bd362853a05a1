#pragma once
// The program's serial port: fixed line settings, exclusive open, and a
// characters-received signal on the user-interface thread.
#include "SerialIo.h"

#include <QMap>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <stdexcept>

class ECommError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TComm : public QObject, public SerialIo {
    Q_OBJECT
public:
    explicit TComm(QObject* parent = nullptr);
    ~TComm() override;

    // "COMn"; changed only while the port is closed.
    void SetDeviceName(const QString& name);
    QString DeviceName() const { return deviceName; }
    void SetBaudRate(qint32 rate) { baudRate = rate; }
    // Section "Ports" of the settings file: COMn=/dev/… overrides.
    void SetPortMap(const QMap<QString, QString>& map);
    // Upper-case keys; the port dialog names each COM port's device from it.
    const QMap<QString, QString>& PortMap() const { return portMap; }
    // The device the current name reaches, or empty.
    QString DevicePath() const;

    // Throws ECommError when the device is missing, not a serial device, or
    // held by another program; the port then stays closed.
    void Open();
    // Discards unread input and closes; does nothing when not open.
    void Close();
    bool Enabled() const { return port.isOpen(); }

    int Read(std::uint8_t* buffer, int max) override;
    int Write(const std::uint8_t* buffer, int count) override;

signals:
    // Count: the bytes waiting to be read.
    void RxChar(int count);
    // The device went away while open (adapter unplugged, far end closed).
    void DeviceLost();

private:
    void OnError(QSerialPort::SerialPortError error);

    QSerialPort port;
    QString deviceName = QStringLiteral("COM1");
    qint32 baudRate = 115200;
    QMap<QString, QString> portMap;
};
