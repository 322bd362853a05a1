/*
 * Turns the command line into a FlashOptions and refuses combinations that contradict each other,
 * throwing FlashUsageError with the message to show. ParseFlashOptions fills the fields and checks
 * them in one pass, so each check stands after the fields it reads, and the spelling of the ports
 * is settled before serial numbers are matched to them. UnitSerialFor and ReadFileFor then give a
 * port its own serial number and file. WantsReport looks at the raw arguments without the parser,
 * and FlashUsage holds the text that explains the options to the user.
 */
#include "flash/FlashOptions.h"

#include "core/CommandLine.h"
#include "link/NetworkPort.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

// A whole number of seconds up to a day, written as digits only.
int ParseSeconds(const QString& text, const QString& option) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // toInt alone would take "+5" or " 5 ", so the characters are checked as well. A number too
    // large for an int clears ok, and an empty text fails both tests.
    const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(),
                                                           [](QChar c) { return c.isDigit(); });
    // Zero is refused along with the rest, so a value that was given can be told from none by a
    // plain truth test, as the --list-ports check in ParseFlashOptions does.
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

// Compares port names as their kind demands: paths starting with '/' by exact case, COM and
// network names without regard to case. COM3 and com3 are the same, /dev/ttyUSB0 and /dev/TTYUSB0
// are not. Looking at a alone is enough: if only b starts with '/', the first characters differ
// and the result is false in either mode.
bool SamePort(const QString& a, const QString& b) {
    return a.compare(b, a.startsWith(QLatin1Char('/')) ? Qt::CaseSensitive : Qt::CaseInsensitive) ==
           0;
}

// "COM3=SN123", "/dev/ttyUSB0=SN123" or "rfc2217://host:4001=SN123" names its
// port. One of the run's ports is looked for first, the longest that fits: a
// network port's name has ':' and '/' in it, and a serial number may have
// '='. Otherwise a COM name, a path or a network name before the first '=' is
// a port, given or not; anything else is a serial number alone, "=" and all.
std::optional<QPair<QString, QString>> PortSerial(const QString& value, const QStringList& ports) {
    // Holds the longest port that fits so far. With ports /dev/a and /dev/a=b, the value
    // "/dev/a=b=SN1" fits both, at lengths 6 and 8; the longer wins and the serial is SN1, where
    // the shorter would have given "b=SN1".
    std::optional<QPair<QString, QString>> named;
    for (const QString& port : ports) {
        const qsizetype length = port.size();
        // The size test must come before at(length), which may not be asked for a position past
        // the end. It also lets "COM3=" through with an empty serial, which ParseUnitSerials then
        // refuses with its own message.
        if (length > 0 && value.size() > length && value.at(length) == QLatin1Char('=') &&
            SamePort(value.left(length), port) && (!named || length > named->first.size()))
            named = qMakePair(port, value.mid(length + 1));
    }
    if (named)
        return named;
    // No port of the run fits, so the first '=' decides. The caller needs to tell a port that was
    // not given from a serial number that merely has '=' in it.
    const qsizetype at = value.indexOf(QLatin1Char('='));
    // Covers both no '=' at all (-1) and one at the very start (0), where there is no name before
    // it: "=SN1" is a serial number as it stands.
    if (at <= 0)
        return std::nullopt;
    const QString port = value.left(at);
    static const QRegularExpression comName(QStringLiteral("^COM[0-9]+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    // "COM7=SN5" passes this test and is returned as a port even when only COM3 was given, so that
    // the caller can name the missing --port. "A=1" does not, and the whole of it becomes the
    // serial number.
    if (!comName.match(port).hasMatch() && !port.startsWith(QLatin1Char('/')) &&
        !NetworkPort::IsNetworkName(port))
        return std::nullopt;
    return qMakePair(port, value.mid(at + 1));
}

// --unit-serial's values against the ports: one serial for each unit.
QList<QPair<QString, QString>> ParseUnitSerials(const QStringList& values,
                                                const QStringList& ports) {
    QList<QPair<QString, QString>> serials;
    for (const QString& value : values) {
        // An empty first marks a serial number given without a port. UnitSerialFor relies on the
        // same mark and applies such an entry to whatever port it is asked about.
        auto pair = PortSerial(value, ports).value_or(qMakePair(QString(), value));
        // Trimmed before the checks below, so "COM3= " counts as having no value, and blanks
        // around a serial number do not count toward its length.
        pair.second = pair.second.trimmed();
        if (pair.second.isEmpty())
            throw FlashUsageError(QStringLiteral("option --unit-serial needs a value"));
        if (const QString problem = UnitSerialProblem(pair.second); !problem.isEmpty())
            throw FlashUsageError(QStringLiteral("--unit-serial %1: %2").arg(value, problem));
        if (!pair.first.isEmpty()) {
            // PortSerial also returns ports that were only recognised by their form, so the name
            // is looked up once more among those given. With no --port at all the list is empty,
            // and a PORT=SERIAL value is refused here.
            const auto given = std::find_if(ports.begin(), ports.end(), [&](const QString& p) {
                return SamePort(p, pair.first);
            });
            if (given == ports.end())
                throw FlashUsageError(QStringLiteral("--unit-serial %1: no --port %2 is given")
                                          .arg(value, pair.first));
            // Takes over the spelling used with --port, so the plain comparison for duplicates
            // below works: "com3=A" and "COM3=B" both end up under COM3, and the second is
            // refused.
            pair.first = *given;
        } else if (ports.size() > 1) {
            // A bare serial number is accepted only with one port or none, where it can mean just
            // one unit. With two or more it would apply to each of them through UnitSerialFor.
            throw FlashUsageError(QStringLiteral("--unit-serial %1: with several --port, give "
                                                 "each unit's as PORT=SERIAL")
                                      .arg(value));
        }
        for (const auto& seen : serials)
            if (seen.first == pair.first)
                throw FlashUsageError(
                    QStringLiteral("--unit-serial is given twice for %1")
                        .arg(pair.first.isEmpty() ? QStringLiteral("the unit") : pair.first));
        serials << pair;
    }
    return serials;
}

} // namespace

// Returns an empty text when the length is acceptable, otherwise the reason in words for the
// caller to put into its own message. The limit itself is still allowed. An empty serial number is
// no problem here; ParseUnitSerials refuses it separately.
QString UnitSerialProblem(const QString& serial) {
    if (serial.size() > UnitSerialMaxLength)
        return QStringLiteral("a serial number of %1 characters (at most %2)")
            .arg(serial.size())
            .arg(UnitSerialMaxLength);
    return {};
}

// Returns the first entry that names the port or names none, and an empty text when there is no
// match. FlashLines::Prepare takes that empty text to mean that the unit on this port must be
// asked for its serial number.
QString UnitSerialFor(const FlashOptions& options, const QString& port) {
    for (const auto& [named, serial] : options.unitSerials)
        if (named.isEmpty() || SamePort(named, port))
            return serial;
    return {};
}

// Throws FlashUsageError at the first thing wrong, so when several options clash the order of the
// checks decides which message the user sees. Nothing is opened or looked up on disk here; whether
// folders exist is for later steps. A new option needs its declaration, its place in one of the
// addOptions lists, its field, a look at the exclusion checks for --read, --report, --find and
// --list-ports, and its entry in FlashUsage.
FlashOptions ParseFlashOptions(const QStringList& args) {
    QCommandLineParser parser;
    // Lets a short option carry its value or others with it: "-pCOM3" is --port COM3 and "-qh" is
    // -q and -h. Long options therefore need two dashes.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Options are still recognised after a stray word, but a stray word is refused below in any
    // case. After a bare "--" the parser takes everything as positional, so whatever follows it is
    // refused too.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption port({"p", "port"}, QString(), "port");
    const QCommandLineOption image({"i", "image"}, QString(), "file");
    const QCommandLineOption allowBadHeader("allow-bad-header");
    const QCommandLineOption raw("raw");
    const QCommandLineOption hex("hex");
    const QCommandLineOption identify("identify");
    const QCommandLineOption compare("compare", QString(), "image");
    const QCommandLineOption read("read", QString(), "file");
    const QCommandLineOption expectApp("expect-app", QString(), "name");
    const QCommandLineOption loop("loop");
    const QCommandLineOption wait("wait", QString(), "seconds");
    const QCommandLineOption log("log", QString(), "file");
    const QCommandLineOption verify("verify");
    const QCommandLineOption noVerify("no-verify");
    const QCommandLineOption json("json");
    const QCommandLineOption listPorts("list-ports");
    const QCommandLineOption find("find");
    const QCommandLineOption quiet(QStringList{"q", "quiet"});
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption version(QStringList{"V", "version"});
    const QCommandLineOption operatorName("operator", QString(), "name");
    const QCommandLineOption workOrder("work-order", QString(), "number");
    const QCommandLineOption unitPart("unit-part", QString(), "number");
    const QCommandLineOption unitSerial("unit-serial", QString(), "serial");
    const QCommandLineOption askSerial("ask-serial");
    const QCommandLineOption report("report", QString(), "dir");
    parser.addOptions({port, image,     allowBadHeader, raw,   hex,  identify, compare,
                       read, expectApp, loop,           wait,  log,  verify,   noVerify,
                       json, listPorts, find,           quiet, help, version});
    parser.addOptions({operatorName, workOrder, unitPart, unitSerial, askSerial, report});
    // The parser skips the first argument, the program's name.
    if (!parser.parse(QStringList(QStringLiteral("f20-flash")) + args))
        throw FlashUsageError(ParserErrorText(parser));
    if (!parser.positionalArguments().isEmpty())
        throw FlashUsageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    // Reads an option that must not be empty. The parser gives an empty text both for an option
    // left out and for "--log=", so isSet tells them apart: the first is returned as empty, the
    // second is an error. Given more than once, the last value counts. The long name stands last
    // in each option's list of names, which is why last() is what the message shows.
    const auto text = [&parser](const QCommandLineOption& option) {
        const QString value = parser.value(option);
        if (parser.isSet(option) && value.isEmpty())
            throw FlashUsageError(
                QStringLiteral("option --%1 needs a value").arg(option.names().last()));
        return value;
    };
    FlashOptions o;
    o.help = parser.isSet(help);
    o.version = parser.isSet(version);
    // Unlike the options read through text, each --port counts and their order is kept, so an
    // empty one among several is caught here one by one.
    for (const QString& value : parser.values(port)) {
        if (value.isEmpty())
            throw FlashUsageError(QStringLiteral("option --port needs a value"));
        o.ports << value;
    }
    o.image = text(image);
    // --compare shares the image field with --image and sets a flag beside it. The checks below
    // that look at o.image therefore cover both: --raw and --hex may go with --compare, while
    // --read refuses it.
    if (parser.isSet(compare)) {
        if (parser.isSet(image))
            throw FlashUsageError(QStringLiteral("--compare names the image: give no --image"));
        o.image = text(compare);
        o.compare = true;
    }
    // Must follow the image and --compare above, as the check below uses o.image to see either of
    // them. The other options are asked of the parser directly because their fields are not filled
    // yet.
    o.readFile = text(read);
    if (!o.readFile.isEmpty() &&
        (!o.image.isEmpty() || parser.isSet(identify) || parser.isSet(verify) ||
         parser.isSet(noVerify) || parser.isSet(loop) || parser.isSet(allowBadHeader)))
        throw FlashUsageError(QStringLiteral("--read only reads the unit into its file: it takes "
                                             "no --image, --compare, --identify, --verify, "
                                             "--no-verify, --loop or --allow-bad-header"));
    o.allowBadHeader = parser.isSet(allowBadHeader);
    if (parser.isSet(raw) && parser.isSet(hex))
        throw FlashUsageError(QStringLiteral("--raw and --hex exclude each other"));
    // Without an image file the format would have nothing to apply to, as firmware carried in the
    // program is not read through --image.
    if ((parser.isSet(raw) || parser.isSet(hex)) && o.image.isEmpty())
        throw FlashUsageError(QStringLiteral("--raw and --hex say how to read --image: give one"));
    // Both being set was refused above, so the order of the two tests does not matter. With
    // neither, the format is left to detection.
    o.imageFormat = parser.isSet(raw)   ? ImageFormat::Raw
                    : parser.isSet(hex) ? ImageFormat::IntelHex
                                        : ImageFormat::Detect;
    o.identify = parser.isSet(identify);
    // Tested with isSet rather than by content, so an empty "--expect-app=" reaches
    // CheckApplicationName and is refused instead of silently dropping the condition on which unit
    // may be written.
    if (parser.isSet(expectApp))
        o.expectApp = CheckApplicationName(parser.value(expectApp));
    o.loop = parser.isSet(loop);
    if (parser.isSet(wait))
        o.waitSeconds = ParseSeconds(parser.value(wait), QStringLiteral("--wait"));
    o.log = text(log);
    if (parser.isSet(verify) && parser.isSet(noVerify))
        throw FlashUsageError(QStringLiteral("--verify and --no-verify exclude each other"));
    // Two flags keep three cases apart: neither option gives verify without verifyAsked, --verify
    // gives both, and --no-verify gives neither. The usage text promises a stricter outcome when
    // --verify is given explicitly, so the default must not be folded into it.
    o.verifyAsked = parser.isSet(verify);
    o.verify = !parser.isSet(noVerify);
    o.json = parser.isSet(json);
    o.listPorts = parser.isSet(listPorts);
    o.find = parser.isSet(find);
    o.quiet = parser.isSet(quiet);
    // Brings AUTO or Auto to the one spelling of AutoPort, so the exact comparison in contains()
    // below finds it. It also has to come before ParseUnitSerials, which stores port names as they
    // stand in o.ports.
    for (QString& port : o.ports)
        if (port.compare(AutoPort, Qt::CaseInsensitive) == 0)
            port = AutoPort;
    // Giving auto twice is refused as well, since only the number of ports is looked at once auto
    // is among them.
    if (o.ports.contains(AutoPort) && o.ports.size() > 1)
        throw FlashUsageError(QStringLiteral("--port auto finds one unit: give no other --port"));
    o.operatorName = text(operatorName);
    o.workOrder = text(workOrder);
    o.unitPart = text(unitPart);
    o.reportDir = text(report);
    // A report belongs to a unit that is written, so each mode that writes nothing is refused. The
    // fields for --identify, --compare and --read are already filled at this point.
    if (!o.reportDir.isEmpty() && (o.identify || o.compare || !o.readFile.isEmpty() ||
                                   parser.isSet(find) || parser.isSet(listPorts)))
        throw FlashUsageError(QStringLiteral("--report is made for each unit written: not with "
                                             "--identify, --compare, --read, --find or "
                                             "--list-ports"));
    // Checked before the values are parsed, so with --loop the user hears of the conflict first
    // and not of a fault in the serial number. A loop takes one unit after another on the same
    // port, and one number cannot stand for them all.
    if (parser.isSet(unitSerial) && o.loop)
        throw FlashUsageError(
            QStringLiteral("--unit-serial names the one unit on its port: not with --loop"));
    o.unitSerials = ParseUnitSerials(parser.values(unitSerial), o.ports);
    o.askSerial = parser.isSet(askSerial);
    if (o.verifyAsked && o.identify)
        throw FlashUsageError(QStringLiteral("--verify and --identify exclude each other"));
    // --compare leaves verify at its default of true, so !o.verify here can only come from
    // --no-verify.
    if (o.compare && (o.identify || o.verifyAsked || !o.verify))
        throw FlashUsageError(QStringLiteral(
            "--compare only reads: it takes no --identify, --verify or --no-verify"));
    // True when any option that settles reading back or reading was given, --no-verify included.
    // It serves both checks below, for --find and for --list-ports, which accept none of them.
    const bool verifyGiven = o.verifyAsked || !o.verify || o.compare || !o.readFile.isEmpty();
    // --find only listens: there is nothing to write, read or record.
    if (o.find && (o.listPorts || o.identify || verifyGiven || o.loop || !o.image.isEmpty() ||
                   !o.ports.isEmpty() || !o.expectApp.isEmpty() || !o.log.isEmpty() ||
                   o.allowBadHeader || o.askSerial))
        throw FlashUsageError(
            QStringLiteral("--find takes no other option but --wait, --json and --quiet"));
    // Unlike --find, listing waits for nothing, so --wait is refused here too. ParseSeconds lets
    // no 0 through, so a time that was given tests true.
    if (o.listPorts &&
        (o.identify || verifyGiven || o.loop || !o.image.isEmpty() || !o.ports.isEmpty() ||
         !o.expectApp.isEmpty() || o.waitSeconds || o.askSerial))
        throw FlashUsageError(QStringLiteral("--list-ports takes no other option but --json"));
    return o;
}

QString FileNamePart(const QString& text) {
    QString name = text.startsWith(QStringLiteral("/dev/")) ? text.mid(5) : text;
    // Only what every file system takes: a device path's slashes among the rest.
    for (QChar& c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != '-' && c != '_' && c != '.')
            c = '_';
    // Reached with an empty text, the port when no --port is given, and with "/dev/" alone.
    return name.isEmpty() ? QStringLiteral("unit") : name;
}

// Puts the port's name before the extension, so that ReadsToHex still sees the same extension for
// each port. With a single port the file is used exactly as the user gave it.
QString ReadFileFor(const QString& file, const QString& port, bool severalPorts) {
    if (!severalPorts)
        return file;
    const QString name = FileNamePart(port);
    const QFileInfo info(file);
    const QString suffix = info.suffix();
    // The extra 1 is the dot. For "backup.hex" that is 10 - 3 - 1 = 6 characters, "backup", and
    // with COM3 the result is backup-COM3.hex. Only the last extension counts, so "dump.tar.gz"
    // becomes dump.tar-COM3.gz. A dot in a folder's name does no harm, as suffix() looks at the
    // file name alone: "/a.b/backup" becomes /a.b/backup-COM3.
    const QString stem = suffix.isEmpty() ? file : file.left(file.size() - suffix.size() - 1);
    return suffix.isEmpty() ? QStringLiteral("%1-%2").arg(stem, name)
                            : QStringLiteral("%1-%2.%3").arg(stem, name, suffix);
}

// Works on the raw arguments, so it can be asked before ParseFlashOptions has run and does not
// throw. It tells only that the option appears, not that its value or its company is acceptable.
bool WantsReport(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        // The parser takes nothing after "--" as an option, so a --report there does not count
        // here either.
        if (arg == "--")
            return false;
        // Both ways of giving the value are matched, "--report DIR" and "--report=DIR". The '=' in
        // the second test keeps a longer option name that merely begins the same from matching.
        if (arg == "--report" || arg.startsWith("--report="))
            return true;
    }
    return false;
}

// The extension alone picks Intel HEX for a read, in any case: "BACKUP.HEX" gives true, while
// "backup.hex.bin" and a name without an extension give false and mean raw.
bool ReadsToHex(const QString& file) {
    return QFileInfo(file).suffix().compare(QStringLiteral("hex"), Qt::CaseInsensitive) == 0;
}

// The text is fixed and takes no values from the code, so limits it states, such as the 86400
// seconds' worth of rules in ParseFlashOptions or the 64 characters of a serial number, have to be
// kept in step by hand when the checks change. It is a raw string literal: line breaks and quotes
// stand as typed, but a closing parenthesis directly followed by a double quote would end it
// early.
QString FlashUsage() {
    return QStringLiteral(
        R"(Usage: f20-flash [-p COMn|DEVICE]... [-i FILE] [OPTION]...
  or:  f20-flash --list-ports [--json]
  or:  f20-flash --find [--wait SECONDS] [--json]
  or:  f20-flash [-p COMn|DEVICE]... --read FILE [--json]
Writes firmware into an F20/F22 unit through its serial bootloader, block by
block as the updater's "Update now" does, and adds a line to the update record.
Start it, then switch the unit on: the bootloader announces itself only as the
unit starts.

  -p, --port COMn|DEVICE  the unit's line: COM1 to COM256 as the updater names
                      them (section [Ports] of F20.INI first, then the serial
                      ports present), or a device path, or a serial
                      server's port: rfc2217://HOST:PORT (telnet, RFC 2217)
                      or socket://HOST:PORT (raw TCP). Default: the port
                      chosen in the updater (CommsPort in F20.INI).
                      auto: listen 2 s as --find does and use the one port
                      where the unit's status frames were heard (the unit
                      must be running its application); none or several is
                      exit 2, naming what was heard where. A port counts
                      as the unit's on 3 valid frames or more, and one valid
                      frame in 20 at least: noise passes a frame now and then
                      (a port with fewer valid frames is heard up to 3 s
                      longer). Given several
                      times, one unit is written on each port at once (a
                      production line): each has its own result and record
                      line, every option applies to each, and two names for
                      one device are refused
  -i, --image FILE    the firmware: raw binary (first byte at 0x00020000) or
                      Intel HEX. Default: the firmware carried in this program's
                      own file (packed into it with f20-pack)
      --raw           read --image as a raw binary, whatever it holds (a raw
                      image may begin with ':', which the guess takes for
                      Intel HEX)
      --hex           read --image as Intel HEX, whatever it holds
      --allow-bad-header  write an --image whose header does not hold a name
                      length of 5 (offset 16) and a version length of 6 (offset
                      22); the unit will report an unknown application
      --identify      read and print the installed application only
      --compare IMAGE read the unit back and compare it with IMAGE, writing
                      nothing (is this unit holding the release?); exit 0 only
                      on a match, recorded as a line with 0 blocks written
      --read FILE     read the unit's whole application area (524288 bytes
                      from 0x00020000; about 47 s at 115200 baud) into FILE,
                      writing nothing into the unit: a backup to load again
                      with --image FILE. Intel HEX when FILE ends in .hex
                      (spans of 0xFF left out), raw otherwise. The file is
                      written whole or not at all; with several --port each
                      port has its own, the port's name before the extension
                      (backup-COM3.hex)
      --expect-app NAME  write only a unit whose installed application is NAME
      --verify        (the default) after writing, read the whole image range
                      back with the bootloader's read command and compare it
                      with the image, blank blocks included (they must read as
                      0xFF); only a match is "verified". Given explicitly, a
                      unit that cannot be read back (its bootloader answers
                      reads only at its header, or it stops answering reads)
                      fails as "not verified" instead of being "written, not
                      verified". Each 256-byte read takes about 23 ms at
                      115200 baud: about 4 s more for 40 blocks (7.8 s against
                      4.1 s), 47 s more for all 512 (93 s against 47 s). The
                      record's line is written after the read-back, with its
                      outcome
      --no-verify     do not read back: faster, but a unit that acknowledged a
                      block it stored wrongly (or an acknowledgement the line
                      made up) is reported written all the same
      --loop          after each unit, wait for the next one to be switched on,
                      until interrupted; a summary at the end. A lost line
                      (an adapter pulled) counts the unit under way as failed
                      and the port is looked for again once a second
      --wait SECONDS  give up when no unit is switched on within SECONDS
                      (default: wait until interrupted); with --find, how long
                      to listen (default 2)
      --log FILE      the update record (default: F20-updates.csv beside F20.INI)
      --operator NAME, --work-order NUMBER  who does the work and under which
                      work order, named in each record line (default: Operator
                      and WorkOrder in section [Record] of F20.INI)
      --unit-part NUMBER  the unit's part number, for the record (the
                      bootloader does not report it)
      --unit-serial SERIAL  the unit's serial number, for the record; with
                      several --port, PORT=SERIAL once for each, PORT as
                      --port names it (--unit-serial COM3=SN123,
                      rfc2217://host:4001=SN124); not with --loop; at most 64
                      characters
      --ask-serial    ask for each unit's serial number on the terminal once
                      the unit is read, before anything is written (also with
                      --loop, --compare and --read; not with --identify, nor
                      for a port --unit-serial names): "Serial number of the
                      unit on COM3 ("DEMO0" "1.9.07"): ". With several ports one
                      question at a time, in the order the units came; the
                      others wait their turn and every port goes on meanwhile.
                      The answer, blanks around it left out, is read from
                      standard input (a pipe or a file gives one line a unit);
                      an empty one records no serial; a line typed on a
                      terminal before any question is not taken; at the end of
                      the input the units go on without one. Ctrl-C while
                      asked ends that port's wait, nothing written
      --report DIR    for each unit, a one-page report into DIR: a PDF and a
                      JSON file with the same content (the record line's
                      fields, the read-back, a map of the 512 blocks and a
                      line to sign), named by the time and the unit's serial
                      number or port (f20-report-20260101-143005-SN123.pdf);
                      a DIR that is not there is refused before any unit, a
                      report that cannot be written is a warning
      --json          standard output as one JSON object a line for each event
                      (below), for scripts and production lines
      --list-ports    list the ports that reach a serial port present (COM1 to
                      COM16, then higher numbers): the device, the adapter's
                      description, maker and serial number, and the program that
                      holds it open, where the system tells (Linux); "no
                      permission" and the fix for a device this user may not
                      open
      --find          listen, sending nothing, on each port COM1 to COM16 that
                      reaches a device and print one line a port: the COM
                      name, the device, bytes heard, valid status frames,
                      frames with a bad CRC, and "unit" where the valid
                      frames show the unit (as for --port auto). A line
                      check: no bytes at all is the wiring or the wrong port;
                      bytes but no valid frames, the speed or noise; frames,
                      the unit running its application. A port that is busy
                      or cannot be opened says so in its line (with the fix
                      when permission is lacking)
  -q, --quiet         no progress and no messages, only results and errors
  -h, --help          this text
  -V, --version       the program's version

F20.INI is the updater's settings file: the one in this program's folder when
that folder and file can be written (a portable copy), otherwise the per-user
one once it exists; only the per-user one when this program is installed in
the system's folder for programs.

Standard output: the unit's and the image's application and version, and for
each run one closing line:
  result: "MESSAGE", blocks written N, S s
after a complete run, unless --no-verify:
  verify: N blocks match  (or: verify: differs at 0xADDRESS, blank block at
  0xADDRESS still holds older data, not verified: this unit answers reads only
  at its header, not verified: no whole reply to the read at 0xADDRESS, not
  verified (stopped))
The image line gives the image's CRC-32, which the record keeps too.
with --read, once the unit is read:
  read: FILE, 524288 bytes, Intel HEX  (or: raw), then ", unit serial SN" when
  --unit-serial or --ask-serial gave one
with --loop, at the end:
  summary: units written W, failed F, refused R, identified I
With several --port, each line is prefixed with its port ("COM3: result: ..."),
each port has its summary, and the last line counts them all:
  total: units written W, failed F, refused R, identified I on N ports
On a terminal each port has a row at the foot of standard error, redrawn in
place and cut to the terminal's width: port, device, the application and
version the unit holds, its state (waiting for power-on, reading, writing N %,
verifying N %) and the time in it; once a unit is done, how it ended
(verified, written, not verified, refused, failed, identified) and the time it took, then
where the port is meanwhile (waiting for the next unit), until the next unit
is switched on. Ports beyond the terminal's height are summed up in one line.
Plain prefixed lines instead under TERM=dumb, with standard output into a
pipe, and with --json on the terminal.
--find prints one line a port:
  COM3  /dev/ttyUSB0  bytes 1520  frames 38  bad 0  unit
With --json each of these is an object with "event" set to "unit", "image",
"progress", "verify-progress", "read-progress", "result", "verify", "read",
"refused", "record" or "summary" ("listen" for --find and --port auto, with
"device", "bytes", "frames", "bad", and "error" where the port could not be
opened or was lost, "remedy" where permission was lacking); every object
holds "port", the port it is about (null for an error before any port and for
the total of several ports, a "summary" that also holds "ports"); "image"
holds "crc32"; "result" holds "outcome" (loaded, refused, no-answer, stopped,
no-firmware, damaged-firmware, file-error, line-lost, verify-failed, compared,
read), "message", "blocks" and "seconds"; "verify" holds "outcome" (match,
differs, stale-blank, header-only, not-verified, stopped), "address" and
"blocks"; "read" holds "path", "bytes", "format" (hex or raw) and "serial"
where one was given; "record" (a record line that could not be written) holds
"path" and "reason". A run that ends before or without a unit (a usage, file
or port error, an interruption while waiting) closes with
{"event":"error","exit":N,"message":...}.
Standard error: messages and progress (a bar on a terminal, where rows would
be drawn; otherwise a line every 10%), warnings and errors.
Neither is ever waited for: lines that a reader does not take (a pipe nobody
reads, a terminal stopped with Ctrl-S) wait in a queue of 32 KiB and beyond it
are dropped and counted, "standard output was not read: N lines were dropped"
once it reads again, and the count in all at the end, after at most 2 s for
what still waits. A reader that leaves stops that output. The runs go on.

Ctrl-C (or SIGTERM, SIGHUP) during a run stops it once the block in flight is
answered, whether the output is read or not; the unit must then be programmed
again. Ctrl-C while waiting for a unit, or for its serial number, ends the
program.

Exit status: 0 written (or identified, or ports listed, or --find heard a
unit; with --loop: no unit failed or was refused), 1 the unit refused a block,
timed out or was lost, the port could not be opened, the read-back found a
difference or a read failed (or, with --verify given, the unit could not be
read back), --find heard no unit or had no port to listen on, interrupted,
or standard output or error could not be written or lines of it were dropped
unread (the run goes on to its end all the same), 2 usage or file error (also
a firmware record in this program that is damaged; --port auto heard the unit
on no port or on several), 3 refused by --expect-app. With several ports: 1
when any port's is 1, else 3 when any is 3, else 2 when any is 2, else 0.
)");
}
