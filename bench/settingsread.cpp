// The settings file read as the programs read it at start, for its memory:
//   build/bench/f20-bench-settings [MIB]
//   /usr/bin/time -v build/bench/f20-bench-settings 100   (Maximum resident set size)
// A file of MIB mebibytes of blank lines (100 when not given), with [Setup]
// at its end, is made in a temporary folder, read once for its problem, its
// port and its [Ports] section, then rewritten with one key changed.
#include "core/IniFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 DefaultMiB = 100;
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : DefaultMiB) * MiB;
    QTemporaryDir dir;
    const QString path = dir.filePath("F20.INI");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        const QByteArray blank(MiB, '\n');
        for (qint64 done = 0; done < size; done += blank.size())
            f.write(blank);
        f.write("[Setup]\nCommsPort=3\n");
    }
    const bool rewrite = !qEnvironmentVariableIsSet("F20_BENCH_READ_ONLY");
    QElapsedTimer clock;
    clock.start();
    TIniFile ini(path);
    const auto problem = ini.ReadProblem();
    const int port = ini.ReadInteger("Setup", "CommsPort", 0);
    const auto ports = ini.ReadSection("Ports");
    const qint64 readMs = clock.restart();
    if (rewrite)
        ini.WriteInteger("Setup", "CommsPort", 4);
    std::printf("%lld MiB of blank lines: problem \"%s\", CommsPort %d, %lld ports, read %lld ms, "
                "rewrite %lld ms\n",
                static_cast<long long>(size / MiB), qPrintable(problem.value_or(QString())), port,
                static_cast<long long>(ports.size()), static_cast<long long>(readMs),
                static_cast<long long>(rewrite ? clock.elapsed() : 0));
    return 0;
}
