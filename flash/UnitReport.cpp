/*
 * Turns the outcome of one unit's programming run into a one-page PDF and a one-line JSON object,
 * and saves the two as a pair. BlockMapOf works out each block's state from the image and the
 * outcome. That map, with the record and the verified flag, makes up the UnitReport that both
 * ReportJson and ReportPdf read. The two share the Looks table for symbols, names and colours, and
 * ShownFields for the record's text, so page and data agree. WriteUnitReport finds a name free for
 * both extensions, builds the page in memory, then writes the PDF and after it the JSON.
 */
#include "flash/UnitReport.h"

#include "core/ErrorText.h"
#include "core/WholeFile.h"
#include "flash/FlashOptions.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>

namespace {

// The map's picture: 32 blocks (32 KiB) a row, 16 rows.
constexpr int MapColumns = 32;
// 512 blocks at 32 a row give 16 rows. The division has to come out even: blocks left over after
// the last full row would not be drawn.
constexpr int MapRows = int(ReportBlocks) / MapColumns;
// The page in points (the writer set to 72 dots an inch), A4.
constexpr int PointsPerInch = 72;
// Kept on all four sides by the drawing code itself, as the writer's own margins are set to 0.
constexpr qreal Margin = 48;
constexpr qreal CellSize = 11;
constexpr qreal CellGap = 2;
constexpr qreal LabelWidth = 130;
constexpr qreal AddressWidth = 62;
constexpr int TitlePoints = 16;
constexpr int TextPoints = 9;
constexpr int SmallPoints = 7;
// Names already taken in the folder: tried with -2 up to this before giving up.
constexpr int MaxNameTries = 99;

// How one state appears in each output: the symbol goes into the JSON map, the name into the JSON
// counts and the page's key, the fill into the page's cells.
struct StateLook {
    BlockState state;
    char symbol; // in the JSON map
    const char* name;
    QColor fill;
};
// Needs an entry for every BlockState, since LookOf relies on finding one. The order here is the
// order of the key under the page's map.
const std::array<StateLook, 4> Looks = {{
    {BlockState::Written, 'W', "written", QColor(0x2E, 0x8B, 0x57)},
    {BlockState::Blank, '.', "blank", QColor(Qt::white)},
    {BlockState::Failed, 'F', "failed", QColor(0xC0, 0x20, 0x20)},
    {BlockState::NotReached, '-', "not reached", QColor(0xB0, 0xB0, 0xB0)},
}};

// Dereferences the search result unchecked, so a state without an entry in Looks must not reach
// it.
const StateLook& LookOf(BlockState state) {
    return *std::find_if(Looks.begin(), Looks.end(),
                         [state](const StateLook& l) { return l.state == state; });
}

int CountOf(const BlockMap& map, BlockState state) {
    return int(std::count(map.begin(), map.end(), state));
}

// A block wholly past the image's end counts as blank, and one the image ends within is judged by
// the bytes it has. The cast matters where char is signed: 0xFF would then compare as -1 and never
// match.
bool BlankInImage(const QByteArray& image, std::size_t block) {
    const qsizetype from = qsizetype(block * BlockSize);
    if (from >= image.size())
        return true;
    const qsizetype to = std::min(image.size(), from + qsizetype(BlockSize));
    return std::all_of(image.begin() + from, image.begin() + to,
                       [](char c) { return std::uint8_t(c) == 0xFF; });
}

// The block that holds `address` of the unit's flash, when it is in the area.
std::optional<std::size_t> BlockAt(std::uint32_t address) {
    // Checked before the subtraction, which is unsigned and would wrap to a huge offset for a
    // lower address.
    if (address < ApplicationBase)
        return std::nullopt;
    // With blocks of 1 KiB, an address 0x450 above the base gives 1104 / 1024, block 1.
    const std::size_t block = (address - ApplicationBase) / BlockSize;
    return block < ReportBlocks ? std::optional(block) : std::nullopt;
}

// The record's fields as the page and the JSON show them: printable, unquoted.
QStringList ShownFields(const UpdateRecord& record) {
    QStringList fields = UpdateRecordFields(record);
    for (QString& f : fields)
        f = Printable(f);
    return fields;
}

QString Capitalised(const QString& text) {
    // Only the first character changes, so capitals further on stay as they are; an empty text
    // stays empty.
    return text.left(1).toUpper() + text.mid(1);
}

} // namespace

BlockMap BlockMapOf(const QByteArray& image, const RunOutcome& outcome) {
    BlockMap map{};
    // The run sends the blocks that hold data in order; the first one not
    // acknowledged is the one in flight when it ended, unless it was stopped
    // once that block was answered.
    const bool blockInFlightFailed = outcome.end == RunEnd::BlockRefused ||
                                     outcome.end == RunEnd::NoAnswer ||
                                     outcome.end == RunEnd::LineLost;
    // Counts only blocks that hold data, to match blocksWritten; blank ones take a place in the
    // map but not in this count. With data in blocks 0, 1 and 3, blocksWritten 2 and no answer,
    // blocks 0 and 1 are written, 2 is blank and 3 has failed.
    int dataBlocks = 0;
    for (std::size_t block = 0; block < ReportBlocks; ++block) {
        if (BlankInImage(image, block)) {
            map[block] = BlockState::Blank;
            continue;
        }
        if (dataBlocks < outcome.blocksWritten)
            map[block] = BlockState::Written;
        else if (dataBlocks == outcome.blocksWritten && blockInFlightFailed)
            map[block] = BlockState::Failed;
        else
            map[block] = BlockState::NotReached;
        ++dataBlocks;
    }
    using Kind = ReadBackResult::Kind;
    const ReadBackResult& readBack = outcome.readBack;
    // Comes last because it overrides the state given above: a block acknowledged as written, or
    // blank in the image, still fails if the unit read back otherwise. One address marks one
    // block, and an address outside the area leaves the map as it is.
    if (readBack.kind == Kind::Differs || readBack.kind == Kind::StaleBlank)
        if (const auto block = BlockAt(readBack.address))
            map[*block] = BlockState::Failed;
    return map;
}

QByteArray ReportJson(const UnitReport& report) {
    const QStringList columns = UpdateRecordColumns();
    const QStringList fields = ShownFields(report.record);
    QJsonObject record;
    // value(i) gives an empty text where the fields run short of the columns, where an index would
    // be out of range.
    for (int i = 0; i < columns.size(); ++i)
        record.insert(columns[i], fields.value(i));
    QString map;
    map.reserve(qsizetype(ReportBlocks));
    // The character's position is the block's number, so the order of report.blocks must be kept.
    for (const BlockState state : report.blocks)
        map += QLatin1Char(LookOf(state).symbol);
    QJsonObject counts;
    for (const StateLook& look : Looks)
        counts.insert(QLatin1String(look.name), CountOf(report.blocks, look.state));
    const QJsonObject blocks{{"map", map}, {"count", counts}, {"block bytes", int(BlockSize)}};
    const QJsonObject signature{{"name", ""}, {"date", ""}, {"signature", ""}};
    const QJsonObject object{{"record", record},
                             {"verified", report.verified},
                             {"blocks", blocks},
                             {"signature", signature}};
    // Compact form holds no line breaks, so the newline added here is the only one and ends the
    // object's line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray ReportPdf(const UnitReport& report) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // One unit of the painter is now one point, which the layout constants and font sizes count
    // on. A4 is then 595 wide, leaving 499 between the margins.
    writer.setResolution(PointsPerInch);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setTitle(QStringLiteral("Firmware update report"));
    writer.setCreator(QStringLiteral("f20-flash"));
    QPainter p(&writer);
    const qreal width = writer.width() - 2 * Margin;
    // The running top of the next item; each part of the page moves it down. No second page is
    // ever started, so whatever is added above pushes the signature lines towards the page's end.
    qreal y = Margin;

    // No ligatures: a reader that takes the page's text (a search, a copy)
    // finds "differs" and "verified" as they are spelled.
    QFont plain;
    plain.setStyleStrategy(QFont::PreferNoShaping);
    QFont title = plain;
    title.setPointSize(TitlePoints);
    title.setBold(true);
    QFont text = plain;
    text.setPointSize(TextPoints);
    QFont bold = text;
    bold.setBold(true);
    QFont small = text;
    small.setPointSize(SmallPoints);
    QFont fixed(QStringLiteral("monospace"));
    fixed.setStyleHint(QFont::Monospace);
    fixed.setStyleStrategy(QFont::PreferNoShaping);
    fixed.setPointSize(SmallPoints);

    // Draws one line of text and moves y below it. drawText wants the baseline, hence the ascent.
    // Text too long is cut with an ellipsis at the right margin: a value starting at x = 178 has
    // 499 - 178 + 48 = 369 points, ending at 547.
    const auto line = [&p, &y, width](const QFont& font, const QString& s, qreal x = Margin) {
        p.setFont(font);
        const QFontMetricsF m(font, p.device());
        p.drawText(QPointF(x, y + m.ascent()), m.elidedText(s, Qt::ElideRight, width - x + Margin));
        y += m.lineSpacing();
    };

    const UpdateRecord& r = report.record;
    line(title, QStringLiteral("F20/F22 firmware update report"));
    line(text, QStringLiteral("%1, unit %2 on %3")
                   .arg(r.time.toString(Qt::ISODate),
                        Printable(r.unitSerial.isEmpty() ? QStringLiteral("(serial not given)")
                                                         : r.unitSerial),
                        Printable(r.port)));
    y += TextPoints;

    // The record line's fields, one a row.
    const QStringList columns = UpdateRecordColumns();
    const QStringList fields = ShownFields(r);
    for (int i = 0; i < columns.size(); ++i) {
        const qreal top = y;
        line(bold, Capitalised(columns[i]));
        // Back to the row's top, so that the value lands beside its label and not under it.
        y = top;
        const bool digest = columns[i].endsWith(QStringLiteral("sha256"));
        line(digest ? fixed : text, fields.value(i), Margin + LabelWidth);
        // A digest in the smaller font may advance y by less than a text line; the row keeps at
        // least that height so that the next label does not run into this one.
        y = std::max(y, top + QFontMetricsF(text, p.device()).lineSpacing());
    }
    y += TextPoints;
    line(bold, QStringLiteral("Read-back: %1")
                   .arg(r.verify.isEmpty() ? QStringLiteral("not run") : Printable(r.verify)));
    // Taken from the report's own flag, not worked out from the record's text above, so whoever
    // fills the UnitReport has to keep the two in agreement.
    line(text, report.verified ? QStringLiteral("Written and verified: the unit reads back as "
                                                "the image.")
                               : QStringLiteral("Not verified."));
    y += TextPoints;

    // The map: a cell a block, a row a 32 KiB span, its address at the left.
    line(bold,
         QStringLiteral("Blocks of %1 bytes from %2").arg(BlockSize).arg(Hex32(ApplicationBase)));
    y += CellGap;
    const QFontMetricsF smallMetrics(small, p.device());
    p.setFont(small);
    for (int row = 0; row < MapRows; ++row) {
        // y stays put through the loop and each row is placed from it, 13 points apart; the whole
        // height is added once afterwards.
        const qreal top = y + row * (CellSize + CellGap);
        // Set anew for each row, as the cells of the row before leave the pen grey.
        p.setPen(Qt::black);
        p.drawText(QPointF(Margin, top + CellSize - 2),
                   Hex32(ApplicationBase + std::uint32_t(row * MapColumns * int(BlockSize))));
        for (int column = 0; column < MapColumns; ++column) {
            const StateLook& look = LookOf(report.blocks[std::size_t(row * MapColumns + column)]);
            const QRectF cell(Margin + AddressWidth + column * (CellSize + CellGap), top, CellSize,
                              CellSize);
            p.setPen(QPen(Qt::gray, 0.5));
            p.setBrush(look.fill);
            p.drawRect(cell);
        }
    }
    y += MapRows * (CellSize + CellGap) + CellGap;
    qreal x = Margin + AddressWidth;
    for (const StateLook& look : Looks) {
        p.setPen(QPen(Qt::gray, 0.5));
        p.setBrush(look.fill);
        p.drawRect(QRectF(x, y, CellSize, CellSize));
        p.setPen(Qt::black);
        const QString label = QStringLiteral("%1 %2")
                                  .arg(QLatin1String(look.name))
                                  .arg(CountOf(report.blocks, look.state));
        p.setFont(text);
        p.drawText(QPointF(x + CellSize + 4, y + CellSize - 2), label);
        // The next entry starts after this label's measured width, since the counts differ in
        // length.
        x += CellSize + 4 + QFontMetricsF(text, p.device()).horizontalAdvance(label) + 18;
    }
    y += CellSize + 3 * TextPoints;

    // Lines to sign by hand.
    p.setPen(Qt::black);
    const qreal third = width / 3;
    const QStringList signs = {QStringLiteral("Name"), QStringLiteral("Signature"),
                               QStringLiteral("Date")};
    y += 3 * TextPoints;
    for (int i = 0; i < signs.size(); ++i) {
        const qreal left = Margin + i * third;
        p.drawLine(QPointF(left, y), QPointF(left + third - 12, y));
        p.setFont(small);
        p.drawText(QPointF(left, y + smallMetrics.ascent() + 2), signs[i]);
    }
    // Ending the painter completes the document in the buffer, so it has to come before the bytes
    // are returned.
    p.end();
    return bytes;
}

// The time goes down to the second only, so two reports can come to the same name; WriteUnitReport
// settles that with a number.
QString ReportBaseName(const UpdateRecord& record) {
    return QStringLiteral("f20-report-%1-%2")
        .arg(record.time.toString(QStringLiteral("yyyyMMdd-HHmmss")),
             FileNamePart(record.unitSerial.isEmpty() ? record.port : record.unitSerial));
}

ReportWritten WriteUnitReport(const QString& dir, const UnitReport& report) {
    const QDir folder(dir);
    const QString base = ReportBaseName(report.record);
    QString stem = base;
    // A stem is free only if neither extension is taken: a lone .json left under the base name
    // moves both files to -2. The base and -2 to -99 make 99 names before it gives up.
    for (int n = 2; QFileInfo::exists(folder.filePath(stem + ".pdf")) ||
                    QFileInfo::exists(folder.filePath(stem + ".json"));
         ++n) {
        if (n > MaxNameTries)
            return {.pdf = {},
                    .json = {},
                    .failure = QStringLiteral("%1: every name is taken")
                                   .arg(QDir::toNativeSeparators(folder.filePath(base)))};
        stem = QStringLiteral("%1-%2").arg(base).arg(n);
    }
    const QString pdf = folder.filePath(stem + ".pdf");
    const QString json = folder.filePath(stem + ".json");
    // Made before any file is written, so a page that fails leaves nothing in the folder.
    const QByteArray page = ReportPdf(report);
    if (page.isEmpty())
        return {.pdf = {}, .json = {}, .failure = QStringLiteral("the page could not be made")};
    if (const FileAnswer written = ReplaceWhole(pdf, page); !written.Ok())
        return {.pdf = {},
                .json = {},
                .failure =
                    QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(pdf), written.error)};
    if (const FileAnswer written = ReplaceWhole(json, ReportJson(report)); !written.Ok()) {
        // Both or neither: a page without its data would be taken for the whole.
        QFile::remove(pdf);
        return {.pdf = {},
                .json = {},
                .failure =
                    QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(json), written.error)};
    }
    return {.pdf = pdf, .json = json, .failure = {}};
}
