#pragma once
// The few file calls that the settings file and the update record are written
// with, one implementation per platform. A full disk or a failing drive shows
// at any of them; tests put failing calls in their place to see each step fail.
#include <QString>
#include <QtGlobal>

// A call's answer: a handle, a count of bytes, a size or a byte; when the call
// failed, the system's reason ("No space left on device").
struct FileAnswer {
    qint64 value = 0;
    QString error; // empty: the call worked
    bool Ok() const { return error.isEmpty(); }
};

// A failed answer; never one that reads as worked for want of words.
inline FileAnswer FileFailed(const QString& reason) {
    return {0, reason.isEmpty() ? QStringLiteral("failed for a reason the system did not give")
                                : reason};
}

class FileCalls {
public:
    virtual ~FileCalls() = default;
    // A file that did not exist, open for writing, given the permissions (and,
    // for root, the owner) of `model` when that exists.
    virtual FileAnswer CreateNew(const QString& path, const QString& model) = 0;
    // An existing regular file, open for appending. Never waits: a pipe, a
    // device or a folder is refused. Root does not follow a symbolic link that
    // belongs to another user than root or the link's folder's owner (Linux;
    // Windows has no such rule).
    virtual FileAnswer OpenAppend(const QString& path) = 0;
    // One write: it may take fewer bytes than given.
    virtual FileAnswer Write(qint64 handle, const char* data, qint64 count) = 0;
    virtual FileAnswer Sync(qint64 handle) = 0;
    virtual FileAnswer Size(qint64 handle) = 0;
    // The byte at `offset`.
    virtual FileAnswer ByteAt(qint64 handle, qint64 offset) = 0;
    virtual FileAnswer Truncate(qint64 handle, qint64 size) = 0;
    // Makes the open file this handle's alone among the programs that lock it
    // too (flock on Linux, LockFileEx on Windows), until Close. Waits a short
    // while at most (LockWaitMs): a holder only appends a line; one that keeps
    // it longer is reported, not waited for. A wait that must not hold the
    // event loop is made on a thread of its own (RecordWriter).
    virtual FileAnswer Lock(qint64 handle) = 0;
    virtual FileAnswer Close(qint64 handle) = 0;
    // Puts `from` in the place of `to` in one step.
    virtual FileAnswer Rename(const QString& from, const QString& to) = 0;
    virtual FileAnswer Remove(const QString& path) = 0;
    // Makes a rename in `folder` last through a power cut, where the system
    // needs telling.
    virtual FileAnswer SyncFolder(const QString& folder) = 0;
};

inline constexpr int LockWaitMs = 2000;
inline constexpr int LockRetryMs = 5;

// The calls in use: the system's, or those a test put in their place.
FileCalls& Files();
// The system's own calls, for a test's calls to pass on to.
FileCalls& SystemFiles();
// Tests: `calls` in place of the system's until this is called with nullptr.
void UseFileCalls(FileCalls* calls);
