// f20-pack PROGRAM IMAGE [-o OUT]: writes a copy of the updater that carries IMAGE
// as its firmware record.
#include "Packer.h"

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
    "  -o OUT    output file (default: PROGRAM.packed); may be PROGRAM itself. It is\n"
    "            replaced in one step and gets PROGRAM's permissions.\n"
    "  --raw     read IMAGE as a raw binary, whatever it holds\n"
    "  --hex     read IMAGE as Intel HEX, whatever it holds\n"
    "  --allow-bad-header\n"
    "            pack an image whose header does not hold a name length of 5 (offset\n"
    "            16) and a version length of 6 (offset 22); the unit would report an\n"
    "            unknown application\n"
    "  --help    this text\n"
    "  --version the packer's version\n"
    "\n"
    "Refused, with one line on standard error naming the file and the reason: an\n"
    "image over 524288 bytes, empty or unreadable; a HEX file with a bad line\n"
    "(checksum, record outside the application area, stray character); a header\n"
    "the unit cannot identify; a PROGRAM that is not an executable of the kinds\n"
    "above, or that already carries a firmware record.\n"
    "\n"
    "Exit status: 0 packed, 1 refused or failed (nothing written), 2 usage error.\n";

int UsageError(QTextStream& err, const QString& what) {
    err << "f20-pack: " << what << " (see 'f20-pack --help')\n";
    return ExitUsage;
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

    QStringList positional;
    QString output;
    ImageOptions options;
    bool optionsEnded = false;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (optionsEnded || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            positional << a;
        } else if (a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            out << Usage;
            return 0;
        } else if (a == QLatin1String("--version")) {
            out << "f20-pack " << F20_PROJECT_VERSION << "\n";
            return 0;
        } else if (a == QLatin1String("-o")) {
            if (i + 1 >= args.size())
                return UsageError(err, QStringLiteral("-o needs an output file"));
            if (!output.isEmpty())
                return UsageError(err, QStringLiteral("-o given twice"));
            output = args[++i];
            if (output.isEmpty())
                return UsageError(err, QStringLiteral("-o needs an output file"));
        } else if (a == QLatin1String("--raw") || a == QLatin1String("--hex")) {
            const ImageFormat format =
                a == QLatin1String("--raw") ? ImageFormat::Raw : ImageFormat::IntelHex;
            if (options.format != ImageFormat::Detect && options.format != format)
                return UsageError(err, QStringLiteral("--raw and --hex exclude each other"));
            options.format = format;
        } else if (a == QLatin1String("--allow-bad-header")) {
            options.allowBadHeader = true;
        } else {
            return UsageError(err, QStringLiteral("unknown option %1").arg(a));
        }
    }
    if (positional.size() != 2)
        return UsageError(err, positional.size() < 2
                                   ? QStringLiteral("expected PROGRAM and IMAGE")
                                   : QStringLiteral("unexpected argument %1").arg(positional[2]));
    if (output.isEmpty())
        output = positional[0] + QStringLiteral(".packed");

    // Made before packing: when memory runs out, reporting it must not need more.
    const QByteArray outOfMemory = QStringLiteral("f20-pack: not enough memory to pack \"%1\" "
                                                  "into \"%2\"\n")
                                       .arg(positional[1], positional[0])
                                       .toLocal8Bit();
    try {
        const PackSummary summary = PackProgram(positional[0], positional[1], output, options);
        for (const QString& w : summary.warnings)
            err << "f20-pack: warning: " << w << "\n";
        out << "f20-pack: " << output << " carries firmware version \""
            << QString::fromLatin1(summary.version) << "\", " << summary.size << " bytes"
            << (summary.inSection ? " (in its section .f20.firmware)" : " (appended)") << "\n";
    } catch (const PackError& e) {
        err << "f20-pack: " << e.Message() << "\n";
        return ExitFailed;
    } catch (const std::bad_alloc&) {
        err.flush();
        std::fwrite(outOfMemory.constData(), 1, std::size_t(outOfMemory.size()), stderr);
        return ExitFailed;
    } catch (const std::exception& e) {
        err << "f20-pack: packing \"" << positional[1] << "\" failed: " << e.what() << "\n";
        return ExitFailed;
    }
    return 0;
}
