// FileCalls on POSIX systems.
#include "core/FileCalls.h"

#include "core/Platform.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries out file operations through direct POSIX calls and turns each outcome into a FileAnswer:
// a value with an empty text on success, or 0 with the reason as text on failure. CreateNew and
// OpenAppend give out a descriptor as that value, and the calls that take a handle expect it back
// until Close ends its life. Path calls pass through Name first. The object keeps no state between
// calls, so the one instance behind SystemFiles serves every caller.
FileAnswer Failed(int error) {
    return {0, QString::fromLocal8Bit(std::strerror(error))};
}

// The empty text is what marks success. The value alone cannot: ByteAt gives 0 both for a zero
// byte and for a failure.
FileAnswer Done(qint64 value = 0) {
    return {value, {}};
}

// The bytes live in a temporary, so constData() on the result holds only until the end of the
// calling statement and must not be stored.
QByteArray Name(const QString& path) {
    return QFile::encodeName(path);
}

FileAnswer NotAFile(const struct stat& st) {
    return {0, S_ISDIR(st.st_mode) ? QStringLiteral("a folder, not a file")
                                   : QStringLiteral("not a regular file")};
}

// What root may open at `path`: a symbolic link only by the rule of
// UnsafeLinkReason, which the settings file keeps too. `link` tells whether
// `path` is a link at all. No answer: go on.
std::optional<FileAnswer> RefusedAsRoot(const QString& path, bool& link) {
    struct stat st {};
    link = ::lstat(Name(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
    if (const QString unsafe = UnsafeLinkReason(path); !unsafe.isEmpty())
        return FileAnswer{0, unsafe};
    return std::nullopt;
}

class PosixFiles final : public FileCalls {
public:
    FileAnswer CreateNew(const QString& path, const QString& model) override {
        // O_EXCL makes the call fail when the path already exists, so nothing is overwritten. The
        // mode 0666 is cut down by the process's umask.
        const int fd =
            ::open(Name(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return Failed(errno);
        struct stat st {};
        // Without a model, or with one that cannot be looked up, the file keeps its mode from the
        // open. The mask drops the file type bits: a model with st_mode 0100600 gives 0600.
        if (!model.isEmpty() && ::stat(Name(model).constData(), &st) == 0) {
            // A settings file that only its owner may read stays so; one that
            // root rewrites for a user stays the user's.
            [[maybe_unused]] const int moded = ::fchmod(fd, st.st_mode & 07777);
            // Giving a file to another owner takes root's rights, so other users skip it.
            if (::geteuid() == 0) [[maybe_unused]]
                const int owned = ::fchown(fd, st.st_uid, st.st_gid);
        }
        return Done(fd);
    }

    FileAnswer OpenAppend(const QString& path) override {
        bool link = false;
        if (const auto refused = RefusedAsRoot(path, link))
            return *refused;
        // Looked at before it is opened: opening a pipe or a device could wait
        // or act on it.
        struct stat st {};
        if (::stat(Name(path).constData(), &st) != 0)
            return Failed(errno);
        if (!S_ISREG(st.st_mode))
            return NotAFile(st);
        // Root opens what it looked at: a file that became a link meanwhile is
        // not followed.
        const int follow = ::geteuid() == 0 && !link ? O_NOFOLLOW : 0;
        // Read access too, where it is granted, to see how the file ends.
        int fd =
            ::open(Name(path).constData(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | follow);
        if (fd < 0 && (errno == EACCES || errno == EPERM))
            fd = ::open(Name(path).constData(),
                        O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | follow);
        if (fd < 0 && errno == ELOOP && follow)
            return {0, QStringLiteral("replaced by a symbolic link while it was opened: not "
                                      "followed as root")};
        if (fd < 0)
            return Failed(errno);
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return NotAFile(st);
        }
        return Done(fd);
    }

    // May write fewer bytes than count; the answer holds how many went out, and the caller has to
    // send the rest.
    FileAnswer Write(qint64 handle, const char* data, qint64 count) override {
        for (;;) {
            const ssize_t n = ::write(int(handle), data, size_t(count));
            if (n >= 0)
                return Done(n);
            // EINTR means the signal came before any byte was written, so trying again duplicates
            // nothing.
            if (errno != EINTR)
                return Failed(errno);
        }
    }

    FileAnswer Sync(qint64 handle) override {
        return ::fsync(int(handle)) == 0 ? Done() : Failed(errno);
    }

    FileAnswer Size(qint64 handle) override {
        struct stat st {};
        return ::fstat(int(handle), &st) == 0 ? Done(st.st_size) : Failed(errno);
    }

    FileAnswer ByteAt(qint64 handle, qint64 offset) override {
        unsigned char b = 0;
        for (;;) {
            // pread takes its own offset and leaves the descriptor's position alone. In a file of
            // 10 bytes, offset 9 is the last byte and offset 10 gives n == 0.
            const ssize_t n = ::pread(int(handle), &b, 1, off_t(offset));
            if (n == 1)
                return Done(b);
            if (n == 0)
                return {0, QStringLiteral("the file ended early")};
            if (errno != EINTR)
                return Failed(errno);
        }
    }

    FileAnswer Truncate(qint64 handle, qint64 size) override {
        return ::ftruncate(int(handle), off_t(size)) == 0 ? Done() : Failed(errno);
    }

    // Tries without blocking and sleeps between tries, so the wait has a limit. flock binds only
    // programs that also ask for the lock, and the lock goes when the last descriptor of this open
    // is closed.
    FileAnswer Lock(qint64 handle) override {
        for (int waited = 0;; waited += LockRetryMs) {
            if (::flock(int(handle), LOCK_EX | LOCK_NB) == 0)
                return Done();
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return Failed(errno);
            // Checked after a failed try, so the lock is tried at least once whatever the limit.
            if (waited >= LockWaitMs)
                return {0, QStringLiteral("another program has kept it locked for %1 s")
                               .arg(LockWaitMs / 1000)};
            ::usleep(LockRetryMs * 1000);
        }
    }

    FileAnswer Close(qint64 handle) override {
        // Linux releases the descriptor even when close reports an error: no retry.
        return ::close(int(handle)) == 0 ? Done() : Failed(errno);
    }

    FileAnswer Rename(const QString& from, const QString& to) override {
        // An existing target is replaced in one step, so others see the old file or the new one.
        // Both paths must be on the same file system.
        return ::rename(Name(from).constData(), Name(to).constData()) == 0 ? Done() : Failed(errno);
    }

    FileAnswer Remove(const QString& path) override {
        return ::unlink(Name(path).constData()) == 0 ? Done() : Failed(errno);
    }

    // A new or renamed file's name is stored in its folder, which syncing the file alone need not
    // save.
    FileAnswer SyncFolder(const QString& folder) override {
        const int fd = ::open(Name(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return Failed(errno);
        const int synced = ::fsync(fd);
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return synced == 0 ? Done() : Failed(error);
    }
};

PosixFiles systemFiles;

} // namespace

FileCalls& SystemFiles() {
    return systemFiles;
}
