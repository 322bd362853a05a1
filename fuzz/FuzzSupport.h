#pragma once
// Shared by the fuzz targets: a check that stops the run with a message (libFuzzer then saves
// the input as a reproducer), and scratch files for APIs that read from disk.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

// Unlike assert, active in every build type.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// A file in a folder of this process's own, on tmpfs where there is one: the settings writer
// syncs to disk on every save, which on a real disk would slow a run to a crawl.
inline QString ScratchFile(const QString& name) {
    static QTemporaryDir dir(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/f20-fuzz-XXXXXX")
                                                       : QDir::tempPath() + "/f20-fuzz-XXXXXX");
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        std::abort();
    }
    return dir.filePath(name);
}

inline void WriteScratch(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
}
