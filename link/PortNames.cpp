/*
 * Resolves COM names to devices and lists the names that reach one. DeviceFor decides what a name
 * reaches; PresentPorts and FreeComSlot call it for one number after another, against a single
 * list of present devices, so that the numbers are judged alike. The scan behind
 * PresentSerialDevices is shared state that can be swapped, while PresentDeviceDetails asks Qt
 * directly.
 */
#include "link/PortNames.h"

#include "link/ChosenPort.h"
#include "link/NetworkPort.h"
#include "link/PortSystem.h"

#include <QRegularExpression>
#include <QSerialPortInfo>
#include <algorithm>
#include <utility>

std::optional<int> ComNumber(const QString& name) {
    // At most four digits and no leading zero: "com12" gives 12, while "COM0", "COM01" and
    // "COM12345" give nothing, and toInt cannot overflow.
    static const QRegularExpression re(QStringLiteral("^COM([1-9][0-9]{0,3})$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(name);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toInt();
}

QString ComName(int number) {
    return QStringLiteral("COM%1").arg(number);
}

QStringList InComOrder(QStringList devices) {
    static const QRegularExpression re(QStringLiteral("^(?:/dev/)?tty(USB|ACM|S)([0-9]+)$"));
    // The number is compared as a number, so ttyUSB2 comes before ttyUSB10, which sorting by text
    // would reverse. The path comes last to settle ties.
    auto key = [](const QString& d) {
        const auto m = re.match(d);
        if (!m.hasMatch())
            return std::tuple(3, 0LL, d);
        const QString kind = m.captured(1);
        const int group = kind == QLatin1String("USB") ? 0 : kind == QLatin1String("ACM") ? 1 : 2;
        return std::tuple(group, m.captured(2).toLongLong(), d);
    };
    std::sort(devices.begin(), devices.end(),
              [&](const QString& a, const QString& b) { return key(a) < key(b); });
    return devices;
}

namespace {
QStringList ScanSerialDevices() {
    QStringList devices;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        devices.append(info.systemLocation());
    return devices;
}
SerialDeviceScan currentScan = ScanSerialDevices;
} // namespace

SerialDeviceScan SetSerialDeviceScan(SerialDeviceScan scan) {
    return std::exchange(currentScan, scan ? scan : ScanSerialDevices);
}

QStringList PresentSerialDevices() {
    return InComOrder(currentScan());
}

QMap<QString, DeviceDetails> PresentDeviceDetails() {
    QMap<QString, DeviceDetails> details;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const DeviceDetails d{info.description(), info.manufacturer(), info.serialNumber()};
        details.insert(info.systemLocation(), d);
        details.insert(PortSystem::DeviceKey(info.systemLocation()), d);
    }
    return details;
}

DeviceDetails DetailsOf(const QString& device, const QMap<QString, DeviceDetails>& details) {
    // The exact path is tried first, then the key, so another spelling of the same device still
    // finds its details. Unknown devices get empty ones.
    if (const auto it = details.find(device); it != details.end())
        return *it;
    return details.value(PortSystem::DeviceKey(device));
}

QList<PresentPort> PresentPorts(const QMap<QString, QString>& portMap) {
    const QStringList present = PresentSerialDevices();
    const QMap<QString, DeviceDetails> details = PresentDeviceDetails();
    QList<PresentPort> ports;
    QStringList reached;
    for (int n = 1; n <= HighestComNumber; ++n) {
        const QString name = ComName(n);
        const QString device = DeviceFor(name, portMap, present);
        if (device.isEmpty())
            continue;
        // Keys are compared, not paths, so two spellings of one device count as the same. Two
        // names up to COM16 that reach one device are both listed, since only higher numbers are
        // checked for repeats.
        const QString key = PortSystem::DeviceKey(device);
        // COM23 kept in slot COM1 is listed once, as the slot the updater uses.
        if (n > OfferedComPorts && reached.contains(key))
            continue;
        // A serial device server's port named in section [Ports] is there as
        // far as anyone can tell without connecting to it.
        const bool network = NetworkPort::IsNetworkName(device);
        if (!network && !PortSystem::Listed(device, present))
            continue;
        reached.append(key);
        ports.append({n, name, device,
                      network ? DeviceDetails{QStringLiteral("serial device server"), {}, {}}
                              : DetailsOf(device, details)});
    }
    return ports;
}

std::optional<int> FreeComSlot(const QString& device, const QMap<QString, QString>& portMap,
                               const QStringList& present) {
    const QString key = PortSystem::DeviceKey(device);
    // All sixteen slots are searched for the device before a free one is sought: a device already
    // kept in COM9 gets 9 back, even when COM1 is free.
    for (int n = 1; n <= OfferedComPorts; ++n) {
        const QString name = ComName(n);
        if (portMap.contains(name) && PortSystem::DeviceKey(portMap.value(name)) == key)
            return n;
    }
    for (int n = 1; n <= OfferedComPorts; ++n) {
        const QString name = ComName(n);
        // A slot named in the map stays taken even while its device is absent, so an unplugged
        // adapter keeps its number.
        if (portMap.contains(name))
            continue;
        const QString reaches = DeviceFor(name, portMap, present);
        if (reaches.isEmpty() || !PortSystem::Listed(reaches, present))
            return n;
    }
    return std::nullopt;
}

QString DeviceFor(const QString& comName, const QMap<QString, QString>& portMap,
                  const QStringList& present) {
    const QString key = PortKey(comName);
    // An entry in the map settles the matter even when its value is empty: the name then reaches
    // nothing and does not fall back to the system's ports.
    if (portMap.contains(key))
        return portMap.value(key);
    const auto n = ComNumber(comName);
    return n ? PortSystem::UnmappedDevice(comName, *n, present) : QString();
}
