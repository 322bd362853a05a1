#pragma once
// What f20-flash reports on standard output, event by event: as lines for a
// person ("unit: …", "result: …") or as one JSON object a line for a script.
// Flasher hands each event over and never asks which it has; messages,
// progress bars, warnings and errors go to standard error through the
// console in either case.
#include "flash/FlashOutput.h"
#include "update/BootProtocol.h"
#include "update/BootSession.h"
#include "update/ReadBack.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

struct ImageEvent {
    DeviceHeader header;
    qsizetype bytes = 0;
    std::uint32_t crc = 0;
};

struct SummaryEvent {
    int written = 0;
    int failed = 0;
    int refused = 0;
    int identified = 0;
};

class FlashReporter {
public:
    virtual ~FlashReporter() = default;
    // The port this reporter's events are about, as the user named it.
    virtual void SetPort(const QString&) {}
    // The unit's header was read on the reporter's port, which reaches `device`.
    virtual void Unit(const QString& device, const DeviceHeader& unit) = 0;
    virtual void Image(const ImageEvent& image) = 0;
    // `done` of `total` bytes of the run.
    virtual void Progress(std::int64_t done, std::int64_t total) = 0;
    virtual void Result(const RunOutcome& outcome, double seconds) = 0;
    // `done` of `total` bytes of the read-back.
    virtual void VerifyProgress(std::int64_t done, std::int64_t total) = 0;
    virtual void Verify(const ReadBackResult& result) = 0;
    // `done` of `total` bytes of a --read.
    virtual void ReadProgress(std::int64_t done, std::int64_t total) = 0;
    // --read wrote the unit's `bytes` bytes to `path`, as Intel HEX or raw;
    // `serial`: the unit's serial number, given or asked (empty: none).
    virtual void ReadOut(const QString& path, std::int64_t bytes, bool hex,
                         const QString& serial) = 0;
    // --expect-app refused the unit.
    virtual void Refused(const std::optional<QByteArray>& application, const QString& expected) = 0;
    // The record's line could not be written to `path`.
    virtual void RecordFailed(const QString& path, const QString& reason) = 0;
    // --loop's closing count, and each port's when f20-flash serves several.
    virtual void Summary(const SummaryEvent& summary) = 0;
    // The closing count over `ports` ports.
    virtual void Total(const SummaryEvent& total, int ports) = 0;
    // The run ends before or without a unit (the reason is on standard error too).
    virtual void Error(int exitCode, const QString& message) = 0;
};

// Says why f20-flash cannot go on: the line on standard error through
// `output`, the closing object through `reporter`. Returns exitCode.
int ReportFailure(FlashOutput& output, FlashReporter& reporter, int exitCode, const QString& text);

// {"event":"error","exit":N,"message":...}: how a JSON run that ends before or
// without a unit closes; also for usage errors, before any reporter exists.
QByteArray JsonErrorLine(int exitCode, const QString& message);

// The lines a person reads; `json`: the objects a script reads, each naming
// its port ("port": null until SetPort, as for an error before any port is
// chosen and for the total over several ports).
std::unique_ptr<FlashReporter> MakeFlashReporter(bool json, FlashOutput& output);
