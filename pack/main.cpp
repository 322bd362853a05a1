// f20-pack PROGRAM IMAGE [-o OUT]: writes a copy of the updater that carries IMAGE
// as its firmware record.
#include "core/CommandLine.h"
#include "core/ErrorText.h"
#include "core/Platform.h"
#include "pack/Packer.h"
#include "update/Payload.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

#include <cstdio>
#include <exception>
#include <new>

namespace {
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char* const Usage =
    "Usage: f20-pack [OPTION]... PROGRAM IMAGE [-o OUT]\n"
    "Writes a copy of the updater PROGRAM that carries the firmware IMAGE.\n"
    "\n"
    "  PROGRAM   the updater as built: an ELF program (the firmware record goes into a\n"
    "            section of its own, .f20.firmware, which strip keeps) or a Windows\n"
    "            program (the record is appended)\n"
    "  IMAGE     raw binary (its first byte belongs at address 0x00020000) or Intel HEX\n"
    "            (addresses 0x00020000 to 0x0009FFFF). A file whose first character\n"
    "            other than blanks, after an optional UTF-8 byte-order mark, is ':' is\n"
    "            read as Intel HEX (blank lines and closing Ctrl-Z characters allowed);\n"
    "            other text, UTF-16 text included, is refused; anything else is raw.\n"
    "  -o, --output OUT\n"
    "            output file (default: PROGRAM.packed); may be PROGRAM itself. It is\n"
    "            replaced in one step and gets PROGRAM's permissions.\n"
    "  --raw     read IMAGE as a raw binary, whatever it holds\n"
    "  --hex     read IMAGE as Intel HEX, whatever it holds\n"
    "  --allow-bad-header\n"
    "            pack an image whose header does not hold a name length of 5 (offset\n"
    "            16) and a version length of 6 (offset 22); the unit would report an\n"
    "            unknown application\n"
    "  -h, --help     this text\n"
    "  -V, --version  the packer's version\n"
    "\n"
    "Refused, with one line on standard error naming the file and the reason: an\n"
    "image over 524288 bytes, empty or unreadable; a HEX file with a bad line\n"
    "(checksum, record outside the application area, stray character); a header\n"
    "the unit cannot identify; a PROGRAM that is not an executable of the kinds\n"
    "above, or that already carries a firmware record.\n"
    "\n"
    "Exit status: 0 packed, 1 refused or failed (nothing written) or standard output\n"
    "not writable, 2 usage error.\n";

int UsageError(QTextStream& err, const QString& what) {
    err << UsageErrorLine(QStringLiteral("f20-pack"), what) << "\n";
    return ExitUsage;
}
} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: see GuardStandardFiles.
    GuardStandardFiles();
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QString program = QStringLiteral("f20-pack");

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption outputOption({"o", "output"}, QString(), "out");
    const QCommandLineOption rawOption("raw");
    const QCommandLineOption hexOption("hex");
    const QCommandLineOption badHeaderOption("allow-bad-header");
    const QCommandLineOption helpOption(QStringList{"h", "help"});
    const QCommandLineOption versionOption(QStringList{"V", "version"});
    parser.addOptions(
        {outputOption, rawOption, hexOption, badHeaderOption, helpOption, versionOption});
    if (!parser.parse(app.arguments()))
        return UsageError(err, ParserErrorText(parser));
    if (parser.isSet(helpOption)) {
        out << Usage;
        out.flush();
        return FinishStandardOutput(program, 0);
    }
    if (parser.isSet(versionOption)) {
        out << "f20-pack " << F20_PROJECT_VERSION << "\n";
        out.flush();
        return FinishStandardOutput(program, 0);
    }
    const QStringList outputs = parser.values(outputOption);
    if (outputs.size() > 1)
        return UsageError(err, QStringLiteral("-o given twice"));
    const QString output = outputs.isEmpty() ? QString() : outputs.first();
    if (parser.isSet(outputOption) && output.isEmpty())
        return UsageError(err, QStringLiteral("-o needs an output file"));
    ImageOptions options;
    if (parser.isSet(rawOption) && parser.isSet(hexOption))
        return UsageError(err, QStringLiteral("--raw and --hex exclude each other"));
    if (parser.isSet(rawOption))
        options.format = ImageFormat::Raw;
    if (parser.isSet(hexOption))
        options.format = ImageFormat::IntelHex;
    options.allowBadHeader = parser.isSet(badHeaderOption);
    QStringList positional = parser.positionalArguments();
    if (positional.size() != 2)
        return UsageError(err, positional.size() < 2
                                   ? QStringLiteral("expected PROGRAM and IMAGE")
                                   : QStringLiteral("unexpected argument %1").arg(positional[2]));
    const QString target = output.isEmpty() ? positional[0] + QStringLiteral(".packed") : output;

    // Made before packing: when memory runs out, reporting it must not need more.
    const QByteArray outOfMemory = QStringLiteral("f20-pack: not enough memory to pack \"%1\" "
                                                  "into \"%2\"\n")
                                       .arg(positional[1], positional[0])
                                       .toLocal8Bit();
    try {
        const PackSummary summary = PackProgram(positional[0], positional[1], target, options);
        for (const QString& w : summary.warnings)
            err << "f20-pack: warning: " << w << "\n";
        out << "f20-pack: " << target << " carries firmware \""
            << QString::fromLatin1(summary.application) << "\" version \""
            << QString::fromLatin1(summary.version) << "\", " << summary.size << " bytes, CRC-32 "
            << Hex32(summary.crc)
            << (summary.inSection ? " (in its section .f20.firmware)" : " (appended)") << "\n";
    } catch (const PackError& e) {
        err << "f20-pack: " << ErrorText(e) << "\n";
        return ExitFailed;
    } catch (const std::bad_alloc&) {
        err.flush();
        std::fwrite(outOfMemory.constData(), 1, std::size_t(outOfMemory.size()), stderr);
        return ExitFailed;
    } catch (const std::exception& e) {
        err << "f20-pack: packing \"" << positional[1] << "\" failed: " << e.what() << "\n";
        return ExitFailed;
    }
    out.flush();
    return FinishStandardOutput(program, 0);
}
