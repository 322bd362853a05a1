// f20-pack PROGRAM IMAGE [-o OUT]: appends the firmware record to a copy of the
// updater, so that the copy carries IMAGE.
#include "Packer.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

namespace {
constexpr int ExitRefused = 2;

const char* const Usage =
    "Usage: f20-pack PROGRAM IMAGE [-o OUT]\n"
    "\n"
    "Writes a copy of the updater PROGRAM with the firmware IMAGE appended as its\n"
    "payload record.\n"
    "\n"
    "  IMAGE   raw binary (first byte at address 0x00020000) or Intel HEX\n"
    "          (addresses 0x00020000 to 0x0009FFFF), recognised by its content\n"
    "  -o OUT  output file; without it, PROGRAM.packed. OUT may be PROGRAM itself.\n"
    "          The file is replaced atomically and gets PROGRAM's permissions.\n"
    "\n"
    "Exit codes: 0 packed, 2 refused (the reason is printed).\n";
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

    QStringList positional;
    QString output;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            out << Usage;
            return 0;
        }
        if (a == QLatin1String("-o")) {
            if (i + 1 >= args.size() || !output.isEmpty()) {
                err << "f20-pack: -o needs one output file\n" << Usage;
                return ExitRefused;
            }
            output = args[++i];
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            err << "f20-pack: unknown option " << a << "\n" << Usage;
            return ExitRefused;
        } else {
            positional << a;
        }
    }
    if (positional.size() != 2) {
        err << "f20-pack: expected PROGRAM and IMAGE\n" << Usage;
        return ExitRefused;
    }
    if (output.isEmpty())
        output = positional[0] + QStringLiteral(".packed");

    try {
        const PackSummary summary = PackProgram(positional[0], positional[1], output);
        for (const QString& w : summary.warnings)
            err << "f20-pack: warning: " << w << "\n";
        out << "f20-pack: " << output << " carries firmware version \""
            << QString::fromLatin1(summary.version) << "\", " << summary.size << " bytes\n";
    } catch (const PackError& e) {
        err << "f20-pack: " << e.message() << "\n";
        return ExitRefused;
    }
    return 0;
}
