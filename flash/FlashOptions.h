#pragma once
// f20-flash's command line.
#include "image/ImageFile.h"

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
    QString expectApp;    // empty: any application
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
};

// --port auto: the one port on which the unit's status frames are heard.
inline constexpr QLatin1String AutoPort("auto");

class FlashUsageError : public std::runtime_error {
public:
    explicit FlashUsageError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The arguments after the program's name. Throws FlashUsageError naming the
// offending argument. Short options may be bundled (-qV); "--" ends the options.
FlashOptions ParseFlashOptions(const QStringList& args);

// The --help text.
QString FlashUsage();
