#include "FlashOptions.h"

#include <algorithm>

namespace {

// A whole number of seconds up to a day, written as digits only.
int ParseSeconds(const QString& text, const QString& option) {
    bool ok = false;
    const int value = text.toInt(&ok);
    const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(),
                                                           [](QChar c) { return c.isDigit(); });
    if (!ok || !digitsOnly || value < 1 || value > 24 * 3600)
        throw FlashUsageError(
            QStringLiteral("invalid value '%1' for %2 (whole seconds from 1 to 86400 expected)")
                .arg(text, option));
    return value;
}

// The unit holds a five-character name; a longer one could never match.
QString CheckApplicationName(const QString& name) {
    if (name.isEmpty() || name.size() > 5)
        throw FlashUsageError(
            QStringLiteral("invalid application name '%1' for --expect-app (1 to 5 characters)")
                .arg(name));
    return name;
}

} // namespace

FlashOptions ParseFlashOptions(const QStringList& args) {
    FlashOptions o;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        std::optional<QString> inlineValue;
        if (arg.startsWith(QLatin1String("--"))) {
            const qsizetype eq = arg.indexOf(QLatin1Char('='));
            if (eq > 0) {
                inlineValue = arg.mid(eq + 1);
                arg.truncate(eq);
            }
        }
        const auto value = [&]() -> QString {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                throw FlashUsageError(QStringLiteral("option %1 needs a value").arg(arg));
            return args[++i];
        };
        const auto flag = [&](bool& target) {
            if (inlineValue)
                throw FlashUsageError(QStringLiteral("option %1 takes no value").arg(arg));
            target = true;
        };
        const auto text = [&](QString& target) {
            target = value();
            if (target.isEmpty())
                throw FlashUsageError(QStringLiteral("option %1 needs a value").arg(arg));
        };
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            flag(o.help);
        } else if (arg == QLatin1String("--version")) {
            flag(o.version);
        } else if (arg == QLatin1String("--port")) {
            text(o.port);
        } else if (arg == QLatin1String("--image")) {
            text(o.image);
        } else if (arg == QLatin1String("--allow-bad-header")) {
            flag(o.allowBadHeader);
        } else if (arg == QLatin1String("--identify")) {
            flag(o.identify);
        } else if (arg == QLatin1String("--expect-app")) {
            o.expectApp = CheckApplicationName(value());
        } else if (arg == QLatin1String("--loop")) {
            flag(o.loop);
        } else if (arg == QLatin1String("--wait")) {
            o.waitSeconds = ParseSeconds(value(), arg);
        } else if (arg == QLatin1String("--quiet") || arg == QLatin1String("-q")) {
            flag(o.quiet);
        } else if (arg == QLatin1String("--log")) {
            text(o.log);
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            throw FlashUsageError(QStringLiteral("unknown option %1").arg(arg));
        } else {
            throw FlashUsageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    return o;
}

QString FlashUsage() {
    return QStringLiteral(
        R"(Usage: f20-flash [--port COMn|DEVICE] [--image FILE] [OPTION]...
Writes firmware into an F20/F22 unit through its serial bootloader, block by
block as the updater's "Update now" does, and adds a line to the update record.
Start it, then switch the unit on: the bootloader announces itself only as the
unit starts.

  --port COMn|DEVICE  the unit's line: COM1 to COM16 as the updater names them
                      (section [Ports] of F20.INI first, then the serial ports
                      present), or a device path. Default: the port chosen in
                      the updater (CommsPort in F20.INI)
  --image FILE        the firmware: raw binary (first byte at 0x00020000) or
                      Intel HEX. Default: the firmware carried in this program's
                      own file (packed into it with f20-pack)
  --allow-bad-header  write an --image whose header does not hold a name length
                      of 5 (offset 16) and a version length of 6 (offset 22);
                      the unit will report an unknown application
  --identify          read and print the installed application only
  --expect-app NAME   write only a unit whose installed application is NAME
  --loop              after each unit, wait for the next one to be switched on,
                      until interrupted; a summary at the end
  --wait SECONDS      give up when no unit is switched on within SECONDS
                      (default: wait until interrupted)
  --log FILE          the update record (default: F20-updates.csv beside F20.INI)
  -q, --quiet         no progress and no messages, only results and errors
  -h, --help          this text
  --version           the program's version

F20.INI is the updater's settings file: the per-user one once it exists,
otherwise the one in this program's folder.

Standard output: the unit's and the image's application and version, and for
each run one closing line:
  result: "MESSAGE", blocks written N, S s
with --loop, at the end:
  summary: units written W, failed F, refused R, identified I
Standard error: messages and progress (a bar on a terminal, otherwise a line
every 10%), warnings and errors.

Ctrl-C during a run stops it once the block in flight is answered; the unit
must then be programmed again. Ctrl-C while waiting for a unit ends the program.

Exit status: 0 written (or identified; with --loop: no unit failed or was
refused), 1 the unit refused a block, timed out or was lost, the port could not
be opened, or interrupted, 2 usage or file error, 3 refused by --expect-app.
)");
}
