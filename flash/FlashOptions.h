#pragma once
// f20-flash's command line.
#include "image/ImageFile.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// Exit codes: what a script needs to tell apart.
enum FlashExit : int {
    ExitWritten = 0,   // written, or identified
    ExitFailed = 1,    // the unit refused, timed out or was lost; the port failed; interrupted
    ExitUsage = 2,     // usage or file error
    ExitWrongUnit = 3, // refused by --expect-app
};

struct FlashOptions {
    // Each "COMn" or a device path, one unit on each; none: the updater's chosen port.
    QStringList ports;
    QString image; // raw or Intel HEX; empty: the firmware carried in the program's file
    bool allowBadHeader = false; // take an --image whose header the unit cannot identify
    ImageFormat imageFormat = ImageFormat::Detect; // --raw, --hex: as told, not guessed
    bool identify = false;
    bool compare = false; // --compare IMAGE: read the unit back against `image`, write nothing
    // --read FILE: the unit's whole application area into FILE (Intel HEX
    // when it ends in .hex, raw otherwise), nothing written into the unit.
    QString readFile;
    QString expectApp; // empty: any application
    bool loop = false;
    std::optional<int> waitSeconds; // none: until interrupted
    bool quiet = false;
    QString log;              // the update record; empty: beside the settings file
    bool verify = true;       // read back what was written and compare (--no-verify: not)
    bool verifyAsked = false; // --verify given: a unit that cannot be read back fails
    bool json = false;        // one JSON object a line on standard output for each event
    bool listPorts = false;   // list the ports and end
    bool find = false;        // listen on the ports for the unit's status frames and end
    bool help = false;
    bool version = false;
    // What the record names of the work; --operator and --work-order default
    // to F20.INI's [Record].
    QString operatorName;
    QString workOrder;
    QString unitPart;
    // --unit-serial: each port's (a port empty: the one unit of the run).
    QList<QPair<QString, QString>> unitSerials;
    // --ask-serial: each unit's serial number is asked on the terminal once
    // the unit is read, where --unit-serial gives none for its port.
    bool askSerial = false;
    // --report DIR: a page (PDF) and a JSON file for each unit written, into DIR.
    QString reportDir;
    // Not an option: the SHA-256 of this program's file, read once for all ports.
    QString programSha256;
};

// The serial number --unit-serial gives the unit on `port` (as --port named
// it; empty: the updater's chosen port); empty when none was given.
QString UnitSerialFor(const FlashOptions& options, const QString& port);

// The longest serial number taken: a longer one is a scan of the wrong label
// or a paste gone astray, never a unit's.
inline constexpr int UnitSerialMaxLength = 64;
// What is wrong with `serial` (blanks around it already left out) as a unit's
// serial number, as --unit-serial and the answer to --ask-serial are checked;
// empty when nothing is. An empty serial is for the caller to judge.
QString UnitSerialProblem(const QString& serial);

// --port auto: the one port on which the unit's status frames are heard.
inline constexpr QLatin1String AutoPort("auto");

class FlashUsageError : public std::runtime_error {
public:
    explicit FlashUsageError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The arguments after the program's name. Throws FlashUsageError naming the
// offending argument. Short options may be bundled (-qV); "--" ends the options.
FlashOptions ParseFlashOptions(const QStringList& args);

// The file --read writes for `port`: `file` itself for one port; with
// several, the port's name goes before the extension (backup-COM3.hex,
// backup-ttyUSB0.hex), so that each unit has its own.
QString ReadFileFor(const QString& file, const QString& port, bool severalPorts);
// A port's name or a serial number as part of a file name: "/dev/" left out,
// every character but ASCII letters, digits, '-', '_' and '.' made '_'
// ("serial_by-id_usb-…"); "unit" for none.
QString FileNamePart(const QString& text);
// Whether --read writes Intel HEX to `file` (it ends in .hex).
bool ReadsToHex(const QString& file);

// Whether the arguments after the program's name ask for --report, before
// they are parsed: painting its page needs a QGuiApplication.
bool WantsReport(int argc, char** argv);

// The --help text.
QString FlashUsage();
