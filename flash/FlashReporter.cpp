/*
 * Turns the events of a flashing run into output, either sentences for a person or compact JSON
 * objects. MakeFlashReporter picks one of two reporters, and both send their output through
 * FlashOutput::Result. The text reporter leaves out progress, refusals and errors, which Flasher
 * also tells the console directly. The JSON reporter gives these events objects too, passing each
 * through Emit, which adds the port. It keeps state between calls: the port name, so SetPort has
 * to come before the events that should carry it, and the last percentage sent.
 */
#include "flash/FlashReporter.h"

#include "core/ErrorText.h"
#include "update/UnitText.h"
#include "update/UpdateRecord.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "flash/FlashConsole.h"

#include <cmath>

namespace {

// A field the header lacks becomes null, so a script can tell it from a field that is present but
// empty.
QJsonValue JsonText(const std::optional<QByteArray>& text) {
    return text ? QJsonValue(Text8(*text)) : QJsonValue(QJsonValue::Null);
}

// These words are what scripts match on, so changing one changes the output format. The switch has
// no default, which lets a compiler warn when a new kind is not handled. Flasher calls Verify only
// after Ran(), so NotRun just falls through to "unknown".
const char* VerifyOutcome(ReadBackResult::Kind kind) {
    switch (kind) {
    case ReadBackResult::Kind::Match:
        return "match";
    case ReadBackResult::Kind::Differs:
        return "differs";
    case ReadBackResult::Kind::StaleBlank:
        return "stale-blank";
    case ReadBackResult::Kind::HeaderOnly:
        return "header-only";
    case ReadBackResult::Kind::ReadFailed:
        // Beside a "loaded" result: the unit stopped answering reads.
        return "not-verified";
    case ReadBackResult::Kind::Stopped:
        return "stopped";
    case ReadBackResult::Kind::NotRun:
        break;
    }
    return "unknown";
}

class TextReporter final : public FlashReporter {
public:
    explicit TextReporter(FlashOutput& console) : console(console) {}

    void Unit(const QString&, const DeviceHeader& unit) override {
        // Both texts go into one arg() call, which fills the placeholders in a single pass: a "%2"
        // inside the unit's name is left as it is.
        console.Result(QStringLiteral("unit: application %1, version %2")
                           .arg(QuotedUnitText(unit.name), QuotedUnitText(unit.version)));
    }
    void Image(const ImageEvent& image) override {
        console.Result(
            QStringLiteral("image: application %1, version %2, %3 bytes, CRC-32 %4")
                .arg(QuotedUnitText(image.header.name), QuotedUnitText(image.header.version))
                .arg(image.bytes)
                .arg(Hex32(image.crc)));
    }
    // The console draws the bar on standard error.
    void Progress(std::int64_t, std::int64_t) override {}
    void VerifyProgress(std::int64_t, std::int64_t) override {}
    void ReadProgress(std::int64_t, std::int64_t) override {}
    // `bytes` is the size of the area read, not of the file: Intel HEX text takes more room than
    // the bytes it holds. Without a serial number %4 becomes empty and the line ends after the
    // format.
    void ReadOut(const QString& path, std::int64_t bytes, bool hex,
                 const QString& serial) override {
        console.Result(QStringLiteral("read: %1, %2 bytes, %3%4")
                           .arg(Printable(path))
                           .arg(bytes)
                           .arg(hex ? QStringLiteral("Intel HEX") : QStringLiteral("raw"))
                           .arg(serial.isEmpty()
                                    ? QString()
                                    : QStringLiteral(", unit serial %1").arg(Printable(serial))));
    }
    void Result(const RunOutcome& outcome, double seconds) override {
        console.Result(QStringLiteral("result: \"%1\", blocks written %2, %3 s")
                           .arg(outcome.message)
                           .arg(outcome.blocksWritten)
                           .arg(seconds, 0, 'f', 1));
    }
    void Verify(const ReadBackResult& result) override {
        console.Result(result.kind == ReadBackResult::Kind::Match
                           ? QStringLiteral("verify: %1 blocks match").arg(result.blocksCompared)
                           : QStringLiteral("verify: ") + VerifyText(result));
    }
    // Flasher and ReportFailure have already given these three to the console as an error or
    // warning; a line here would tell the person twice.
    void Refused(const std::optional<QByteArray>&, const QString&) override {}
    void RecordFailed(const QString&, const QString&) override {}
    void Error(int, const QString&) override {}
    void Summary(const SummaryEvent& s) override {
        console.Result(
            QStringLiteral("summary: units written %1, failed %2, refused %3, identified %4")
                .arg(s.written)
                .arg(s.failed)
                .arg(s.refused)
                .arg(s.identified));
    }
    void Total(const SummaryEvent& s, int ports) override {
        console.Result(QStringLiteral("total: units written %1, failed %2, refused %3, "
                                      "identified %4 on %5 ports")
                           .arg(s.written)
                           .arg(s.failed)
                           .arg(s.refused)
                           .arg(s.identified)
                           .arg(ports));
    }

private:
    // Not owned: the output must outlive the reporter.
    FlashOutput& console;
};

class JsonReporter final : public FlashReporter {
public:
    explicit JsonReporter(FlashOutput& console) : console(console) {}

    void SetPort(const QString& name) override { port = name; }
    void Unit(const QString& device, const DeviceHeader& unit) override {
        Emit({{"event", "unit"},
              {"device", device},
              {"application", JsonText(unit.name)},
              {"version", JsonText(unit.version)}});
    }
    void Image(const ImageEvent& image) override {
        Emit({{"event", "image"},
              {"application", JsonText(image.header.name)},
              {"version", JsonText(image.header.version)},
              {"bytes", image.bytes},
              {"crc32", Hex32(image.crc)}});
    }
    void Progress(std::int64_t done, std::int64_t total) override {
        EmitProgress("progress", done, total);
    }
    void VerifyProgress(std::int64_t done, std::int64_t total) override {
        EmitProgress("verify-progress", done, total);
    }
    void ReadProgress(std::int64_t done, std::int64_t total) override {
        EmitProgress("read-progress", done, total);
    }
    void ReadOut(const QString& path, std::int64_t bytes, bool hex,
                 const QString& serial) override {
        // The cast matters where std::int64_t is long: QJsonValue takes int, double and qint64,
        // and a plain long would be ambiguous between them.
        QJsonObject event{{"event", "read"},
                          {"path", path},
                          {"bytes", qint64(bytes)},
                          {"format", hex ? "hex" : "raw"}};
        // Without a serial number the key is left out, neither null nor empty.
        if (!serial.isEmpty())
            event.insert("serial", serial);
        Emit(event);
    }
    void Result(const RunOutcome& outcome, double seconds) override {
        // Forgets the finished run's percentage. Had a run ended at 0, the next unit's opening 0
        // would otherwise count as a repeat and be dropped.
        lastPercent = -1;
        // Seconds are rounded to tenths: 12.34 becomes 123.4, then 123, then 12.3.
        Emit({{"event", "result"},
              {"outcome", QString::fromLatin1(RunEndName(outcome.end))},
              {"message", outcome.message},
              {"blocks", outcome.blocksWritten},
              {"seconds", std::round(seconds * 10.0) / 10.0}});
    }
    void Verify(const ReadBackResult& result) override {
        // A match has no differing place to name, and a stopped read-back gives none either; null
        // keeps a script from taking a number there for a finding.
        const bool noAddress = result.kind == ReadBackResult::Kind::Match ||
                               result.kind == ReadBackResult::Kind::Stopped;
        Emit({{"event", "verify"},
              {"outcome", VerifyOutcome(result.kind)},
              {"blocks", result.blocksCompared},
              {"address",
               noAddress ? QJsonValue(QJsonValue::Null) : QJsonValue(Hex32(result.address))}});
    }
    // `application` is null when the unit's header gave no name; SameApplication counts that as a
    // mismatch too.
    void Refused(const std::optional<QByteArray>& application, const QString& expected) override {
        Emit(
            {{"event", "refused"}, {"application", JsonText(application)}, {"expected", expected}});
    }
    // Sent only on failure; a record line that was written produces no event.
    void RecordFailed(const QString& path, const QString& reason) override {
        Emit({{"event", "record"}, {"path", path}, {"reason", reason}});
    }
    void Summary(const SummaryEvent& s) override {
        Emit({{"event", "summary"},
              {"written", s.written},
              {"failed", s.failed},
              {"refused", s.refused},
              {"identified", s.identified}});
    }
    // Shares the event name "summary" with the count for one port; the "ports" key tells the two
    // apart.
    void Total(const SummaryEvent& s, int ports) override {
        Emit({{"event", "summary"},
              {"written", s.written},
              {"failed", s.failed},
              {"refused", s.refused},
              {"identified", s.identified},
              {"ports", ports}});
    }
    void Error(int exitCode, const QString& message) override {
        Emit({{"event", "error"}, {"exit", exitCode}, {"message", message}});
    }

private:
    // One object for each whole percent, 0 first.
    void EmitProgress(const char* event, std::int64_t done, std::int64_t total) {
        const int percent = ProgressPercent(done, total);
        // The write, verify and read gauges share lastPercent. Percentages of 41, 41, 42 give two
        // objects, and a fall from 100 to 0 starts the next gauge. A total of zero or less sends
        // nothing and leaves lastPercent alone.
        if (total <= 0 || percent == lastPercent)
            return;
        lastPercent = percent;
        Emit({{"event", event},
              {"done", qint64(done)},
              {"total", qint64(total)},
              {"percent", percent}});
    }
    // Every object names its port, so that a script reading several ports'
    // objects from one stream can tell them apart.
    void Emit(QJsonObject event) {
        // insert() replaces an existing key, so no event can use "port" for something of its own.
        event.insert(QStringLiteral("port"), port);
        // Compact form has no line breaks, and those inside strings are escaped, so each object
        // stays on one line.
        console.Result(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
    }

    FlashOutput& console;
    QJsonValue port = QJsonValue(QJsonValue::Null);
    // -1 matches no real percentage, so the first 0 gets through.
    int lastPercent = -1;
};

} // namespace

// The text reporter's Error is empty, so a person sees the message once while a script also gets
// its object. Returning the code lets a caller report and return in one statement.
int ReportFailure(FlashOutput& output, FlashReporter& reporter, int exitCode, const QString& text) {
    output.Error(text);
    reporter.Error(exitCode, text);
    return exitCode;
}

// Has the keys of JsonReporter::Error except "port"; keep the two in step. The result carries no
// line break at its end.
QByteArray JsonErrorLine(int exitCode, const QString& message) {
    return QJsonDocument(QJsonObject{{"event", "error"}, {"exit", exitCode}, {"message", message}})
        .toJson(QJsonDocument::Compact);
}

std::unique_ptr<FlashReporter> MakeFlashReporter(bool json, FlashOutput& output) {
    if (json)
        return std::make_unique<JsonReporter>(output);
    return std::make_unique<TextReporter>(output);
}
