/*
 * Words command-line errors as single lines and turns lost standard output into exit code 1.
 */
#include "core/CommandLine.h"

#include <QCommandLineParser>

#include <cerrno>
#include <cstdio>
#include <cstring>

QString UsageErrorLine(const QString& program, const QString& message) {
    return QStringLiteral("%1: %2 (see '%1 --help')").arg(program, message);
}

QString ParserErrorText(const QCommandLineParser& parser) {
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        // Only the first unknown name is reported: "v" is shown as "-v", "bogus" as "--bogus".
        const QString& name = unknown.first();
        return QStringLiteral("unknown option %1%2")
            .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
    }
    // Qt's sentences ("Missing value after '--port'.") as the programs' lines.
    QString text = parser.errorText();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

int FinishStandardOutput(const QString& program, int code) {
    errno = 0;
    // ferror catches an earlier failed write even when this flush succeeds; errno may then be 0,
    // hence the fallback text "write error".
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return code;
    // Saved first, since the conversion and printing below may change errno.
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n",
                 program.toLocal8Bit().constData(), error ? std::strerror(error) : "write error");
    return 1;
}
