// FileCalls on Windows.
#include "core/FileCalls.h"

#include <QDir>

#include <windows.h>

#include <string>

namespace {

// Carries out the same file operations through the Windows API, answering in the same form: a
// value with an empty text, or 0 with the system's message. Handles travel through the interface
// as 64-bit integers, packed by Value and unpacked by Handle at each call. Both opening calls go
// through Open, and Close ends a handle's life. Reads and writes carry their own offsets in an
// OVERLAPPED, so no call depends on a file position left by another.
FileAnswer Failed(DWORD error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast of &text. IGNORE_INSERTS leaves placeholders such as %1
    // alone, as there are no arguments to fill them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // System messages end in a line break, which trimmed() removes. If no message was found, text
    // is still null and the error number is shown instead.
    const QString reason = text ? QString::fromWCharArray(text).trimmed()
                                : QStringLiteral("system error %1").arg(error);
    // The QString holds its own copy by now, and LocalFree accepts null.
    LocalFree(text);
    return {0, reason};
}

// Must come straight after the call that failed, since another API call in between may overwrite
// the thread's last error.
FileAnswer LastFailed() {
    return Failed(GetLastError());
}

FileAnswer Done(qint64 value = 0) {
    return {value, {}};
}

std::wstring Native(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

// Undoes Value; going through quintptr keeps the pointer's bits unchanged both ways.
HANDLE Handle(qint64 value) {
    return reinterpret_cast<HANDLE>(static_cast<quintptr>(value));
}

qint64 Value(HANDLE handle) {
    return static_cast<qint64>(reinterpret_cast<quintptr>(handle));
}

// Read and write access; writes go to the end of the file (see Write).
HANDLE Open(const QString& path, DWORD disposition) {
    // Sharing read, write and delete lets other programs open, rename or delete the file while it
    // is held here. Keeping writers apart is left to Lock.
    return CreateFileW(Native(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

class WindowsFiles final : public FileCalls {
public:
    FileAnswer CreateNew(const QString& path, const QString&) override {
        // The new file takes its folder's permissions, as the old one did.
        const HANDLE h = Open(path, CREATE_NEW);
        // CREATE_NEW fails when the path exists, so an existing file is never emptied.
        return h == INVALID_HANDLE_VALUE ? LastFailed() : Done(Value(h));
    }

    FileAnswer OpenAppend(const QString& path) override {
        // A folder is told apart first because CreateFileW, as called in Open, would refuse it
        // with a less helpful reason.
        const DWORD attributes = GetFileAttributesW(Native(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return LastFailed();
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return {0, QStringLiteral("a folder, not a file")};
        const HANDLE h = Open(path, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE)
            return LastFailed();
        // Device names can be opened like files; the type of the open handle shows whether it is
        // on a disk.
        if (GetFileType(h) != FILE_TYPE_DISK) {
            CloseHandle(h);
            return {0, QStringLiteral("not a regular file")};
        }
        return Done(Value(h));
    }

    FileAnswer Write(qint64 handle, const char* data, qint64 count) override {
        // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file in one
        // step, as an append on POSIX does.
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFFF;
        at.OffsetHigh = 0xFFFFFFFF;
        DWORD written = 0;
        // WriteFile takes a 32-bit count, and a plain cast would turn 4 GiB into 0. The cap is 1
        // GiB: for a count of 3 GiB one call writes at most 1 GiB, and the caller goes on from the
        // number returned.
        const DWORD chunk = static_cast<DWORD>(qMin<qint64>(count, 1 << 30));
        if (!WriteFile(Handle(handle), data, chunk, &written, &at))
            return LastFailed();
        return Done(written);
    }

    FileAnswer Sync(qint64 handle) override {
        return FlushFileBuffers(Handle(handle)) ? Done() : LastFailed();
    }

    FileAnswer Size(qint64 handle) override {
        LARGE_INTEGER size{};
        return GetFileSizeEx(Handle(handle), &size) ? Done(size.QuadPart) : LastFailed();
    }

    FileAnswer ByteAt(qint64 handle, qint64 offset) override {
        OVERLAPPED at{};
        // The 64-bit offset is split into two 32-bit halves: 0x100000005 gives Offset 5 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        unsigned char b = 0;
        DWORD read = 0;
        if (!ReadFile(Handle(handle), &b, 1, &read, &at))
            return LastFailed();
        return read == 1 ? Done(b) : FileAnswer{0, QStringLiteral("the file ended early")};
    }

    FileAnswer Truncate(qint64 handle, qint64 size) override {
        // Sets the end directly, without first moving the file position there as SetEndOfFile
        // would need.
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = size;
        return SetFileInformationByHandle(Handle(handle), FileEndOfFileInfo, &end, sizeof end)
                   ? Done()
                   : LastFailed();
    }

    FileAnswer Lock(qint64 handle) override {
        // A byte far past any real end of the file: a lock on Windows bars
        // others from the bytes it covers, and readers (a spreadsheet) must
        // still see the whole record.
        for (int waited = 0;; waited += LockRetryMs) {
            OVERLAPPED at{};
            // Together the halves make 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit offset.
            // Windows allows locking bytes beyond the end of a file. Programs exclude each other
            // only if they lock this same byte.
            at.Offset = 0xFFFFFFFF;
            at.OffsetHigh = 0x7FFFFFFF;
            if (LockFileEx(Handle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                           1, 0, &at))
                return Done();
            const DWORD error = GetLastError();
            // These errors mean that another holder has the byte, so waiting may help; others are
            // reported at once.
            if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
                return Failed(error);
            // Only the sleeps are counted, and at least one try comes before giving up.
            if (waited >= LockWaitMs)
                return {0, QStringLiteral("another program has kept it locked for %1 s")
                               .arg(LockWaitMs / 1000)};
            Sleep(LockRetryMs);
        }
    }

    FileAnswer Close(qint64 handle) override {
        return CloseHandle(Handle(handle)) ? Done() : LastFailed();
    }

    FileAnswer Rename(const QString& from, const QString& to) override {
        // An existing target is replaced. Without MOVEFILE_COPY_ALLOWED, a move to another volume
        // fails rather than becoming a copy.
        return MoveFileExW(Native(from).c_str(), Native(to).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? Done()
                   : LastFailed();
    }

    FileAnswer Remove(const QString& path) override {
        return DeleteFileW(Native(path).c_str()) ? Done() : LastFailed();
    }

    // MOVEFILE_WRITE_THROUGH has already made the rename last.
    FileAnswer SyncFolder(const QString&) override { return Done(); }
};

WindowsFiles systemFiles;

} // namespace

// Has the same signature as the POSIX definition, so callers need no system-specific code and a
// program links just one of the two.
FileCalls& SystemFiles() {
    return systemFiles;
}
