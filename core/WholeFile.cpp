#include "core/WholeFile.h"

#include "core/FileCalls.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

namespace {

// A name beside the file that nobody else uses; a clash is tried again.
constexpr int NewNameTries = 8;

// The file a settings path stands for: a link's target is replaced, not the link.
QString Target(const QString& path) {
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    return info.isSymLink() ? info.symLinkTarget() : path;
}

FileCalls* inUse = nullptr; // the system's

} // namespace

FileCalls& Files() {
    return inUse ? *inUse : SystemFiles();
}

void UseFileCalls(FileCalls* calls) {
    inUse = calls;
}

FileAnswer ReplaceWhole(const QString& path, const QByteArray& bytes) {
    FileCalls& files = Files();
    const QString target = Target(path);
    QString temporary;
    FileAnswer created;
    for (int attempt = 0; attempt < NewNameTries; ++attempt) {
        temporary = QStringLiteral("%1.%2.new")
                        .arg(target)
                        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        created = files.CreateNew(temporary, target);
        if (created.Ok() || !QFileInfo::exists(temporary))
            break;
    }
    if (!created.Ok())
        return created;
    const qint64 handle = created.value;
    const auto failed = [&](const QString& reason) {
        files.Close(handle);
        files.Remove(temporary);
        return FileFailed(reason);
    };
    for (qint64 done = 0; done < bytes.size();) {
        const FileAnswer wrote = files.Write(handle, bytes.constData() + done, bytes.size() - done);
        if (!wrote.Ok())
            return failed(wrote.error);
        if (wrote.value <= 0)
            return failed(QStringLiteral("the file system took no more bytes"));
        done += wrote.value;
    }
    if (const FileAnswer synced = files.Sync(handle); !synced.Ok())
        return failed(synced.error);
    // Some file systems (network ones) report a failed write only here.
    if (const FileAnswer closed = files.Close(handle); !closed.Ok()) {
        files.Remove(temporary);
        return closed;
    }
    if (const FileAnswer renamed = files.Rename(temporary, target); !renamed.Ok()) {
        files.Remove(temporary);
        return renamed;
    }
    // The new file is in place whatever this says: a folder that cannot be
    // synced only leaves the rename to the system's own time.
    files.SyncFolder(QFileInfo(target).absolutePath());
    return {bytes.size(), {}};
}

FileAnswer AppendWhole(const QString& path, const QByteArray& line, const QByteArray& firstLine) {
    FileCalls& files = Files();
    FileAnswer opened = files.CreateNew(path, {});
    if (!opened.Ok()) {
        const QFileInfo info(path);
        // A link whose file is missing is not made to point at a new one.
        if (!info.exists() && info.isSymLink())
            return FileFailed(QStringLiteral("a symbolic link to %1, which does not exist")
                                  .arg(QDir::toNativeSeparators(info.symLinkTarget())));
        if (!info.exists())
            return opened;
        opened = files.OpenAppend(path);
        if (!opened.Ok())
            return opened;
    }
    const qint64 handle = opened.value;
    const auto failed = [&](const QString& reason) {
        files.Close(handle);
        return FileFailed(reason);
    };
    // Under the lock another program's line is either whole before ours or
    // comes after it: the end looked at, the header decided and a cut-back
    // all concern this program's own bytes alone.
    if (const FileAnswer locked = files.Lock(handle); !locked.Ok())
        return failed(locked.error);
    const FileAnswer size = files.Size(handle);
    if (!size.Ok())
        return failed(size.error);
    QByteArray text;
    if (size.value == 0) {
        // A file left empty (made by hand, or cut short) still gets its first line.
        text = firstLine;
    } else {
        // A file that may be appended to but not read is taken to end its line.
        const FileAnswer last = files.ByteAt(handle, size.value - 1);
        const bool crlf = line.endsWith("\r\n");
        if (last.Ok() && last.value == '\r')
            text = crlf ? "\n" : "";
        else if (last.Ok() && last.value != '\n')
            text = crlf ? "\r\n" : "\n";
    }
    text += line;
    const FileAnswer wrote = files.Write(handle, text.constData(), text.size());
    if (wrote.Ok() && wrote.value == text.size()) {
        if (const FileAnswer closed = files.Close(handle); !closed.Ok())
            return closed;
        return {text.size(), {}};
    }
    if (!wrote.Ok() || wrote.value <= 0)
        return failed(wrote.error.isEmpty() ? QStringLiteral("the file system took no bytes")
                                            : wrote.error);
    // A part went in. The rest, tried once, either completes the line or tells
    // the system's reason (a full disk takes what fits, then says so).
    const FileAnswer rest =
        files.Write(handle, text.constData() + wrote.value, text.size() - wrote.value);
    if (rest.Ok() && wrote.value + rest.value == text.size()) {
        if (const FileAnswer closed = files.Close(handle); !closed.Ok())
            return closed;
        return {text.size(), {}};
    }
    QString reason = rest.Ok() ? QStringLiteral("the file system took only %1 of %2 bytes")
                                     .arg(wrote.value + rest.value)
                                     .arg(text.size())
                               : rest.error;
    if (const FileAnswer cut = files.Truncate(handle, size.value); !cut.Ok())
        reason += QStringLiteral("; the part written could not be removed: %1").arg(cut.error);
    return failed(reason);
}
