#pragma once
// Faults in the file layer for tests: a step of the next file writes fails as
// a full disk or a failing drive makes it fail, and a small tmpfs that is
// really full.
#include "core/FileCalls.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <utility>

inline QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The system's file calls, but one step fails with `error`: "create", "write",
// "short write" (half the bytes go, then the rest fails), "sync", "close",
// "rename", "truncate"; with `onlyFor` set, only for files whose path holds
// it (one of two files written together). In place while it lives.
class FaultyFiles : public FileCalls {
public:
    FaultyFiles(QString step, int error) : step(std::move(step)), error(error) {
        UseFileCalls(this);
    }
    ~FaultyFiles() override { UseFileCalls(nullptr); }
    FaultyFiles(const FaultyFiles&) = delete;
    FaultyFiles& operator=(const FaultyFiles&) = delete;

    FileAnswer CreateNew(const QString& path, const QString& model) override {
        const bool chosen = Chosen(path);
        if (chosen && Fails("create"))
            return Failure();
        const FileAnswer created = system.CreateNew(path, model);
        if (created.Ok() && chosen)
            chosenHandles.insert(created.value);
        return created;
    }
    FileAnswer OpenAppend(const QString& path) override {
        const FileAnswer opened = system.OpenAppend(path);
        if (opened.Ok() && Chosen(path))
            chosenHandles.insert(opened.value);
        return opened;
    }
    FileAnswer Write(qint64 handle, const char* data, qint64 count) override {
        if (beforeWrite)
            std::exchange(beforeWrite, nullptr)();
        if (!Chosen(handle))
            return system.Write(handle, data, count);
        if (Fails("write"))
            return Failure();
        if (step == "short write" && count > 1) {
            if (shortened)
                return Failure();
            shortened = true;
            return system.Write(handle, data, count / 2);
        }
        return system.Write(handle, data, count);
    }
    FileAnswer Sync(qint64 handle) override {
        return Fails("sync") && Chosen(handle) ? Failure() : system.Sync(handle);
    }
    FileAnswer Size(qint64 handle) override { return system.Size(handle); }
    FileAnswer ByteAt(qint64 handle, qint64 offset) override {
        return system.ByteAt(handle, offset);
    }
    FileAnswer Truncate(qint64 handle, qint64 size) override {
        return Fails("truncate") && Chosen(handle) ? Failure() : system.Truncate(handle, size);
    }
    FileAnswer Lock(qint64 handle) override { return system.Lock(handle); }
    FileAnswer Close(qint64 handle) override {
        // The handle goes all the same, as it does on Linux.
        const FileAnswer closed = system.Close(handle);
        const bool chosen = Chosen(handle);
        chosenHandles.remove(handle);
        return Fails("close") && chosen ? Failure() : closed;
    }
    FileAnswer Rename(const QString& from, const QString& to) override {
        return Fails("rename") && Chosen(to) ? Failure() : system.Rename(from, to);
    }
    FileAnswer Remove(const QString& path) override { return system.Remove(path); }
    FileAnswer SyncFolder(const QString& folder) override { return system.SyncFolder(folder); }

    // Called once, as the next write is about to go: another program's turn
    // while this one's write is held back.
    std::function<void()> beforeWrite;
    QString onlyFor; // empty: every file

private:
    bool Fails(const char* name) const { return step == QLatin1String(name); }
    bool Chosen(const QString& path) const { return onlyFor.isEmpty() || path.contains(onlyFor); }
    bool Chosen(qint64 handle) const { return onlyFor.isEmpty() || chosenHandles.contains(handle); }
    FileAnswer Failure() const { return {0, SystemText(error)}; }

    FileCalls& system = SystemFiles();
    QString step;
    int error;
    bool shortened = false;
    QSet<qint64> chosenHandles; // opened by CreateNew for a chosen file
};

// A tmpfs of `bytes` mounted on a folder of its own (root only; elsewhere
// Mounted() is false and the test skips). Fill() then takes all its room.
class Tmpfs {
public:
    explicit Tmpfs(qint64 bytes) {
#ifdef Q_OS_WIN
        Q_UNUSED(bytes); // Windows mounts no tmpfs: the tests that need one skip.
#else
        if (::geteuid() != 0 || !dir.isValid())
            return;
        mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", QString("size=%1").arg(bytes),
                                              "tmpfs", dir.path()}) == 0;
#endif
    }
    ~Tmpfs() {
        if (mounted)
            QProcess::execute("umount", {"-l", dir.path()});
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool Mounted() const {
        return mounted;
    }
    QString Path() const {
        return dir.path();
    }
    QString FilePath(const QString& name) const {
        return dir.filePath(name);
    }
    // Writes a filler file until the file system says it is full.
    bool Fill() {
        QFile filler(dir.filePath(".filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray chunk(4096, 'f');
        while (filler.write(chunk) == chunk.size()) {
        }
        // The last page may have taken part of a chunk: fill it byte by byte.
        while (filler.write("f", 1) == 1) {
        }
        return true;
    }

private:
    QTemporaryDir dir;
    bool mounted = false;
};
