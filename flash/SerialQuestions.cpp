/*
 * Asks for units' serial numbers one at a time over a single standard input and hands each answer
 * to the callback given with its question. Ask queues a question; AskNext, run from the event
 * loop, puts the front one to the console and sets asking. Take cuts the input into lines and
 * TakeLine judges them, answering the front question or asking it again. While asking is true, the
 * question on the console is questions.front(). Once input has ended and no lines are left,
 * AskNext answers with an empty serial.
 */
#include "flash/SerialQuestions.h"

#include "core/ErrorText.h"
#include "flash/FlashOptions.h"

#include <cstdio>

namespace {

// Far beyond any serial number (UnitSerialMaxLength characters of four bytes
// each): a line longer than this is not kept whole, only said to be too long.
constexpr qsizetype LineBytesMax = 1024;

} // namespace

QString SerialQuestionText(const QString& port, const QString& unit) {
    return QStringLiteral("Serial number of the unit on %1 (%2): ").arg(port, unit);
}

SerialQuestions::SerialQuestions(FlashConsole& console, QObject* parent)
    : QObject(parent), console(console), typed(IsTerminal(stdin)),
      echoed(SameTerminal(stdin, stderr)) {
    connect(&input, &StandardInput::Read, this, &SerialQuestions::Take);
    connect(&input, &StandardInput::Ended, this, &SerialQuestions::InputEnded);
    input.Start();
}

SerialQuestions::~SerialQuestions() {
    if (asking)
        console.Answered(QString(), false);
}

int SerialQuestions::Ask(const QString& port, const QString& unit, FlashOutput& output,
                         Answer answered) {
    // The question is only queued here, so the caller has its number, for Withdraw, before the
    // callback can run.
    const int number = ++lastNumber;
    questions.push_back({number, SerialQuestionText(port, unit), &output, std::move(answered)});
    if (questions.size() > 1 && !ended)
        output.State(QStringLiteral("waiting to be asked its serial number"));
    AskNextLater();
    return number;
}

void SerialQuestions::Withdraw(int question) {
    for (auto it = questions.begin(); it != questions.end(); ++it) {
        if (it->number != question)
            continue;
        // Only the front question can be on the console, so only its withdrawal closes the prompt
        // and moves on; an unknown number changes nothing.
        const bool asked = asking && it == questions.begin();
        questions.erase(it);
        if (asked) {
            asking = false;
            console.Answered(QString(), false);
            AskNextLater();
        }
        return;
    }
}

void SerialQuestions::AskNextLater() {
    // Several calls in one turn of the event loop lead to one AskNext; queuing also keeps
    // callbacks from nesting in one another.
    if (nextPending)
        return;
    nextPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            nextPending = false;
            AskNext();
        },
        Qt::QueuedConnection);
}

void SerialQuestions::AskNext() {
    if (asking || questions.empty())
        return;
    if (ended && lines.empty()) {
        // Said once; every unit from now on goes on without one.
        if (!endSaid) {
            endSaid = true;
            console.Warning(QStringLiteral("standard input has ended: no serial number is "
                                           "asked any more, units are recorded without one"));
        }
        // Taken off the queue before the callback, which may itself call Ask or Withdraw and
        // change the queue.
        Question question = std::move(questions.front());
        questions.pop_front();
        question.answered(QString());
        AskNextLater();
        return;
    }
    asking = true;
    const Question& question = questions.front();
    question.output->State(QStringLiteral("asked its serial number"));
    console.Ask(question.text);
    // A line refused is asked again, and the next one given ahead answers.
    while (asking && !lines.empty()) {
        const QByteArray line = lines.front();
        lines.pop_front();
        TakeLine(line);
    }
}

void SerialQuestions::Take(const QByteArray& bytes) {
    for (const char c : bytes) {
        if (c == '\n') {
            TakeLine(partial);
            partial.clear();
            overlong = false;
        } else if (!overlong) {
            partial += c;
            // Storing stops at 1025 bytes, one past the limit: enough for TakeLine to see that the
            // line is too long, or to drop a closing carriage return and keep 1024.
            overlong = partial.size() > LineBytesMax;
        }
    }
}

void SerialQuestions::TakeLine(const QByteArray& bytes) {
    if (!asking) {
        // A person who typed before being asked typed for no unit.
        if (typed)
            console.Warning(QStringLiteral("no unit is asked its serial number: \"%1\" is not "
                                           "taken")
                                .arg(Printable(QString::fromLocal8Bit(bytes).trimmed())));
        else
            lines.push_back(bytes);
        return;
    }
    QByteArray line = bytes;
    if (line.endsWith('\r'))
        line.chop(1);
    const QString text = QString::fromLocal8Bit(line);
    const QString serial = text.trimmed();
    const QString problem = line.size() > LineBytesMax
                                ? QStringLiteral("a line of more than %1 bytes").arg(LineBytesMax)
                                : UnitSerialProblem(serial);
    if (problem.isEmpty()) {
        // text.size() counts the characters before trimming, so blanks around the serial are
        // included.
        Answered(serial, text.size());
        return;
    }
    // Asked again: a mistyped or misscanned serial must not go into the record.
    console.Answered(Printable(serial.left(UnitSerialMaxLength)) + QStringLiteral("\u2026"), echoed,
                     text.size());
    console.Error(QStringLiteral("not a serial number: %1; give it again").arg(problem));
    console.Ask(questions.front().text);
}

void SerialQuestions::Answered(const QString& serial, qsizetype typedChars) {
    console.Answered(Printable(serial), echoed, typedChars);
    Question question = std::move(questions.front());
    questions.pop_front();
    // Cleared before the callback, so that a Withdraw made from it does not take the next question
    // in the queue for the one on the console.
    asking = false;
    if (serial.isEmpty())
        console.Note(QStringLiteral("No serial number given: the unit is recorded without one"));
    question.answered(serial);
    AskNextLater();
}

void SerialQuestions::InputEnded(const QString& reason) {
    // A last line without its end is a line all the same.
    if (!partial.isEmpty()) {
        const QByteArray line = partial;
        partial.clear();
        TakeLine(line);
    }
    ended = true;
    if (!reason.isEmpty())
        console.Warning(QStringLiteral("standard input cannot be read: %1").arg(reason));
    // The question stays in the queue: only its prompt closes here, and AskNext then answers it
    // with an empty serial.
    if (asking) {
        asking = false;
        console.Answered(QString(), false);
    }
    AskNextLater();
}
