/*
 * Gathers what the system tells of each port present into a PortEntry and prints the entries, as
 * text for a person or as one JSON object a line. ListPorts takes the port map from the settings
 * and hands it to UsablePorts, which asks PortSystem about each device; PrintPorts then turns each
 * entry into a line with PortLine or PortJson. Nothing is kept between calls, so each listing asks
 * the system anew.
 */
#include "flash/PortList.h"

#include "core/ErrorText.h"
#include "flash/FlashSettings.h"
#include "link/PortNames.h"

#include <QJsonDocument>
#include <QJsonObject>

QList<PortEntry> UsablePorts(const QMap<QString, QString>& portMap) {
    QList<PortEntry> ports;
    for (const PresentPort& present : PresentPorts(portMap)) {
        PortEntry port;
        port.name = present.name;
        port.device = present.device;
        port.description = present.details.description;
        port.manufacturer = present.details.manufacturer;
        port.serialNumber = present.details.serialNumber;
        port.holder = PortSystem::FindHolder(port.device);
        // Only a refusal for lack of permission fills noPermission; with another kind of failure
        // it stays empty, and PortJson then reports permission as true.
        if (const auto access = PortSystem::CheckAccess(port.device);
            access.kind == PortSystem::Failure::Permission)
            port.noPermission = PortSystem::Remedy(access, port.device, port.name);
        ports.append(port);
    }
    return ports;
}

QList<PortEntry> ListPorts() {
    return UsablePorts(SettingsPortMap());
}

QString PortLine(const PortEntry& port) {
    QString line = port.name + QStringLiteral("  ") + port.device;
    if (!port.description.isEmpty())
        line += QStringLiteral("  \"%1\"").arg(port.description);
    if (!port.manufacturer.isEmpty())
        line += QStringLiteral("  by %1").arg(port.manufacturer);
    if (!port.serialNumber.isEmpty())
        line += QStringLiteral("  serial %1").arg(port.serialNumber);
    if (port.holder)
        line +=
            QStringLiteral("  held by %1 (pid %2)").arg(port.holder->name).arg(port.holder->pid);
    if (!port.noPermission.isEmpty())
        line += QStringLiteral("  no permission: ") + port.noPermission;
    // A path from the settings file, an adapter's own strings and a process's
    // name are not ours: none of them may work the terminal.
    return Printable(line);
}

QByteArray PortJson(const PortEntry& port) {
    QJsonObject o{{"event", "port"},
                  {"name", port.name},
                  {"device", port.device},
                  {"description", port.description},
                  {"manufacturer", port.manufacturer},
                  {"serial", port.serialNumber}};
    // The holder key is there either way, null where no holder is known, so a reader need not test
    // for it; remedy is present only when permission is false.
    if (port.holder)
        o.insert("holder", QJsonObject{{"pid", port.holder->pid}, {"program", port.holder->name}});
    else
        o.insert("holder", QJsonValue::Null);
    o.insert("permission", port.noPermission.isEmpty());
    if (!port.noPermission.isEmpty())
        o.insert("remedy", port.noPermission);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void PrintPorts(std::FILE* out, const QList<PortEntry>& ports, bool json) {
    for (const PortEntry& port : ports) {
        const QByteArray line = json ? PortJson(port) : PortLine(port).toLocal8Bit();
        std::fprintf(out, "%s\n", line.constData());
    }
    // Goes to standard error, so with no ports `out` gets no line at all, in JSON too.
    if (ports.isEmpty())
        std::fprintf(stderr, "f20-flash: no usable port: %s\n",
                     NoUsablePortText.toLocal8Bit().constData());
}
