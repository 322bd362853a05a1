#pragma once
// Another program holding a serial device open, as a terminal program or a
// modem manager would. A shell opens the device (and locks it, if asked), then
// becomes `program`, which copies what it reads to its output: a line written
// to it comes back only once that program runs with the device open, so the
// test waits for the line instead of for a time. The program ends with the
// holder, or when this process goes and its input closes.
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

class PortHolder {
public:
    enum class Lock { None, Exclusive }; // Exclusive: flock, as some terminal programs do

    // `program` names the holder in the system's process list: cat or tee, both
    // of which pass their input on unbuffered.
    explicit PortHolder(const QString& path, Lock lock = Lock::Exclusive,
                        const QString& program = "cat") {
        const QString locking = lock == Lock::Exclusive ? "flock -x 9; " : "";
        proc.start("sh", {"-c", "exec 9<>\"$0\"; " + locking + "exec \"$1\"", path, program});
        if (!proc.waitForStarted(Patience))
            return;
        proc.write("holding\n");
        QDeadlineTimer deadline(Patience);
        while (!proc.canReadLine() && proc.state() == QProcess::Running && !deadline.hasExpired())
            proc.waitForReadyRead(int(deadline.remainingTime()));
        holding = proc.readLine() == "holding\n";
    }
    ~PortHolder() {
        proc.kill();
        proc.waitForFinished();
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // Whether the program runs with the device open.
    bool Holding() const { return holding; }
    qint64 Pid() const { return proc.processId(); }

private:
    static constexpr int Patience = 10000; // ms; a guard against a hang
    QProcess proc;
    bool holding = false;
};
