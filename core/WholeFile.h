#pragma once
// Files written whole or not at all, through FileCalls.
#include <QByteArray>
#include <QString>

#include "core/FileCalls.h"

// Replaces the file at `path` (a symbolic link is followed) with `bytes`:
// written to a new file beside it, synced, and renamed over it, keeping its
// permissions. Answers the bytes written, or the system's reason when any
// step failed; the old file is then exactly as it was and nothing is left
// beside it.
FileAnswer ReplaceWhole(const QString& path, const QByteArray& bytes);

// Appends `line` to the file at `path`, creating it, whole or not at all: a
// new or empty file gets `firstLine` before it, and a file whose last line is
// unfinished gets a line end first, so that no line is glued onto another.
// It all goes in one write, under a lock on the file (FileCalls::Lock), so
// that programs appending at once neither interleave their lines nor both
// write the first line, and a cut-back removes only this program's bytes.
// Answers the bytes appended, or the system's reason when it failed; a line
// written in part is cut off again.
FileAnswer AppendWhole(const QString& path, const QByteArray& line, const QByteArray& firstLine);
