#pragma once
// What the command-line programs share: one form for usage errors, the parser's
// complaints in the programs' own words, and a check that standard output took
// everything before the program reports success.
#include <QString>

class QCommandLineParser;

// "PROGRAM: MESSAGE (see 'PROGRAM --help')".
QString UsageErrorLine(const QString& program, const QString& message);

// The parser's reason for refusing the command line, e.g. "unknown option --bogus",
// "missing value after '--port'".
QString ParserErrorText(const QCommandLineParser& parser);

// Flushes standard output. On a write error (a full disk, a closed pipe) says so
// on standard error and returns 1; otherwise returns `code`.
int FinishStandardOutput(const QString& program, int code);
