#pragma once
// f20-flash --report: for each unit written, one page to hand a customer or
// file with the work order (a PDF) and the same content for programs (JSON):
// the record line's fields, the read-back's outcome, a map of the unit's
// 512 blocks and lines for a signature. Painting the page needs a
// QGuiApplication (no widgets); main makes one, on the offscreen platform,
// only when --report is given.
#include "update/BootSession.h"
#include "update/UpdateRecord.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

// The application area's blocks of BlockSize bytes.
inline constexpr std::size_t ReportBlocks = FirmwareImageSize / BlockSize;

enum class BlockState : std::uint8_t {
    Blank,      // 0xFF throughout in the image: not sent, the unit holds it erased
    Written,    // acknowledged by the unit
    Failed,     // refused, unanswered, or read back different
    NotReached, // holds data, but the run ended before it
};
using BlockMap = std::array<BlockState, ReportBlocks>;

// Each block's state after a programming run of `image` that came to `outcome`.
BlockMap BlockMapOf(const QByteArray& image, const RunOutcome& outcome);

struct UnitReport {
    UpdateRecord record;
    BlockMap blocks{};
    bool verified = false; // written and read back as the image
};

// The report's JSON object, one line: "record" (the record's columns by
// name, their text as the line holds it before quoting), "verified",
// "blocks" (a map of 512 characters, W written, . blank, F failed, - not
// reached, and the count of each) and "signature" (empty fields to be
// filled in by hand).
QByteArray ReportJson(const UnitReport& report);
// The page as a PDF document (A4).
QByteArray ReportPdf(const UnitReport& report);

// The files' name without extension: the run's time and the unit's serial
// number, or its port when it has none (f20-report-20260101-143005-SN123).
QString ReportBaseName(const UpdateRecord& record);

// Writes the PDF and the JSON file into `dir`, each whole or not at all, and
// both or neither: a name already taken gets -2, -3, … before its extension.
// Returns the PDF's path, or the system's reason.
struct ReportWritten {
    QString pdf;
    QString json;
    QString failure; // empty: both written
};
ReportWritten WriteUnitReport(const QString& dir, const UnitReport& report);
