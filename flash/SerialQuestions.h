#pragma once
// f20-flash --ask-serial: each unit's serial number, which the bootloader does
// not report, asked on the terminal once the unit is read and before anything
// is written (its bootloader waits for the next command as long as it takes).
// One question at a time across ports, in the order the units came; the others
// wait their turn, each port's row saying so, and every port goes on
// meanwhile. The answers come from standard input, read on the event loop
// (StandardInput), one line an answer.
#include "core/Console.h"
#include "flash/FlashConsole.h"
#include "flash/FlashOutput.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>

// "Serial number of the unit on COM3 ("DEMO0" "1.9.07"): ", `port` and `unit`
// as they print.
QString SerialQuestionText(const QString& port, const QString& unit);

class SerialQuestions : public QObject {
    Q_OBJECT
public:
    // The serial number as answered, blanks around it left out; empty: none
    // (an empty answer, or the input has ended).
    using Answer = std::function<void(const QString& serial)>;

    // Reads standard input from now on: a line typed on a terminal before its
    // question is not taken, a pipe's or a file's lines wait for theirs.
    explicit SerialQuestions(FlashConsole& console, QObject* parent = nullptr);
    ~SerialQuestions() override;

    // Asks for the serial number of the unit on `port` that holds `unit`
    // (both as they print) once the questions before it are answered;
    // `output` is the port's, whose row says where its question is.
    // `answered` comes from the event loop, never from within Ask. Returns the
    // question's number, for Withdraw.
    int Ask(const QString& port, const QString& unit, FlashOutput& output, Answer answered);
    // The port waits for its answer no more (Ctrl-C, its line lost): its
    // question is left out, or ended where it is being asked; `answered` is
    // not called.
    void Withdraw(int question);

private:
    struct Question {
        int number = 0;
        QString text;
        FlashOutput* output = nullptr;
        Answer answered;
    };

    void Take(const QByteArray& bytes);
    void TakeLine(const QByteArray& line);
    void InputEnded(const QString& reason);
    // The next question, once the loop has come round: the one before it has
    // ended its caller's call by then.
    void AskNextLater();
    void AskNext();
    // The question asked is answered with `serial`, typed as `typedChars`
    // characters.
    void Answered(const QString& serial, qsizetype typedChars);

    FlashConsole& console;
    StandardInput input;
    // A person types the answers: what comes before a question is not its
    // answer. The terminal shows what is typed, the line's end included.
    bool typed = false;
    bool echoed = false;
    std::deque<Question> questions; // the first is asked while `asking`
    bool asking = false;
    bool nextPending = false;
    std::deque<QByteArray> lines; // a pipe's or a file's, ahead of their questions
    QByteArray partial;           // a line's start, its end not read yet
    bool overlong = false;        // the rest of a line too long to be a serial is skipped
    bool ended = false;
    bool endSaid = false;
    int lastNumber = 0;
};
