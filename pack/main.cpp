// f20-pack PROGRAM IMAGE [-o OUT]: writes a copy of the updater that carries IMAGE
// as its firmware record. f20-pack --describe PROGRAM [--json]: says what a
// program carries.
#include "core/CommandLine.h"
#include "core/ErrorText.h"
#include "core/Platform.h"
#include "pack/Packer.h"
#include "update/Payload.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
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
    "  or:  f20-pack --describe PROGRAM [--json]\n"
    "Writes a copy of the updater PROGRAM that carries the firmware IMAGE, or says\n"
    "what a program carries.\n"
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
    "  --describe PROGRAM\n"
    "            print what PROGRAM carries, found as the updater finds it: the\n"
    "            firmware's application, version, length, CRC-32 and SHA-256, the\n"
    "            record's offset in the file and whether it is in its section or\n"
    "            appended; the program file's size and SHA-256, and its Authenticode\n"
    "            certificate table when it is signed; \"firmware: none\" when it\n"
    "            carries no firmware.\n"
    "  --json    with --describe: the same as one JSON object (\"firmware\" is null\n"
    "            when none is carried, \"signature\" when it is unsigned)\n"
    "  -h, --help     this text\n"
    "  -V, --version  the packer's version\n"
    "\n"
    "Refused, with one line on standard error naming the file and the reason: an\n"
    "image over 524288 bytes, empty or unreadable; a HEX file with a bad line\n"
    "(checksum, record outside the application area, stray character); a header\n"
    "the unit cannot identify; a PROGRAM that is not an executable of the kinds\n"
    "above, that already carries a firmware record or that is signed (pack before\n"
    "signing). --describe refuses a damaged record or certificate table.\n"
    "\n"
    "Exit status: 0 packed or described, 1 refused or failed (nothing written) or\n"
    "standard output not writable, 2 usage error.\n";

int UsageError(QTextStream& err, const QString& what) {
    err << UsageErrorLine(QStringLiteral("f20-pack"), what) << "\n";
    return ExitUsage;
}

QString Text(const QByteArray& raw) {
    return QString::fromLatin1(raw);
}

QJsonObject DescriptionJson(const QString& program, const ProgramDescription& d) {
    QJsonObject json{{"program", program},
                     {"kind", d.windows ? "windows" : "elf"},
                     {"size", double(d.size)},
                     {"sha256", Text(d.sha256)}};
    json["signature"] = d.isSigned ? QJsonValue(QJsonObject{{"offset", double(d.signatureOffset)},
                                                            {"size", double(d.signatureSize)}})
                                   : QJsonValue(QJsonValue::Null);
    if (!d.hasFirmware) {
        json["firmware"] = QJsonValue(QJsonValue::Null);
        return json;
    }
    json["firmware"] =
        QJsonObject{{"application", Text(d.application)},
                    {"version", Text(d.version)},
                    {"length", double(d.length)},
                    {"crc32", Hex32(d.crc)},
                    {"sha256", Text(d.imageSha256)},
                    {"checked", d.checked},
                    {"record", QJsonObject{{"offset", double(d.recordOffset)},
                                           {"size", double(d.recordSize)},
                                           {"in", d.inSection ? "section" : "appended"}}}};
    return json;
}

void DescriptionText(QTextStream& out, const QString& program, const ProgramDescription& d) {
    out << "program: " << program << "\n"
        << "kind: " << (d.windows ? "Windows program" : "ELF program") << "\n"
        << "size: " << d.size << " bytes\n"
        << "SHA-256: " << d.sha256 << "\n";
    if (d.isSigned)
        out << "signature: Authenticode certificate table at offset " << d.signatureOffset << ", "
            << d.signatureSize << " bytes\n";
    else
        out << "signature: none\n";
    if (!d.hasFirmware) {
        out << "firmware: none\n";
        return;
    }
    out << "application: \"" << Text(d.application) << "\"\n"
        << "version: \"" << Text(d.version) << "\"\n"
        << "length: " << d.length << " bytes\n"
        << "CRC-32: " << Hex32(d.crc) << (d.checked ? "" : " (the record carries no check)") << "\n"
        << "image SHA-256: " << d.imageSha256 << "\n"
        << "record: offset " << d.recordOffset << ", " << d.recordSize << " bytes, "
        << (d.inSection ? "in its section .f20.firmware" : "appended") << "\n";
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
    const QCommandLineOption describeOption("describe", QString(), "program");
    const QCommandLineOption jsonOption("json");
    parser.addOptions({outputOption, rawOption, hexOption, badHeaderOption, helpOption,
                       versionOption, describeOption, jsonOption});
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
    if (parser.isSet(describeOption)) {
        const QStringList described = parser.values(describeOption);
        if (described.size() > 1)
            return UsageError(err, QStringLiteral("--describe given twice"));
        if (described.first().isEmpty())
            return UsageError(err, QStringLiteral("--describe needs a program"));
        for (const QCommandLineOption* packing :
             {&outputOption, &rawOption, &hexOption, &badHeaderOption}) {
            if (parser.isSet(*packing))
                return UsageError(
                    err,
                    QStringLiteral("--describe takes no --%1").arg(packing->names().constLast()));
        }
        if (!parser.positionalArguments().isEmpty())
            return UsageError(
                err, QStringLiteral("unexpected argument %1").arg(parser.positionalArguments()[0]));
        try {
            const ProgramDescription d = DescribeProgram(described.first());
            if (parser.isSet(jsonOption))
                out << QJsonDocument(DescriptionJson(described.first(), d)).toJson();
            else
                DescriptionText(out, described.first(), d);
        } catch (const PackError& e) {
            err << "f20-pack: " << ErrorText(e) << "\n";
            return ExitFailed;
        } catch (const std::bad_alloc&) {
            err << "f20-pack: not enough memory to describe \"" << described.first() << "\"\n";
            return ExitFailed;
        }
        out.flush();
        return FinishStandardOutput(program, 0);
    }
    if (parser.isSet(jsonOption))
        return UsageError(err, QStringLiteral("--json goes with --describe"));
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
        err << "f20-pack: packing \"" << positional[1] << "\" failed: " << ErrorText(e) << "\n";
        return ExitFailed;
    }
    out.flush();
    return FinishStandardOutput(program, 0);
}
