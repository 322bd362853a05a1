// f20-flash --report's files as they go into the folder: a name already taken
// gets the next free one and nothing there is overwritten; the page and its
// data go in both or neither, whichever step of either fails.
#include "FaultFiles.h"
#include "flash/UnitReport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

namespace {

UnitReport Report() {
    UnitReport report;
    UpdateRecord& r = report.record;
    r.time = QDateTime(QDate(2026, 1, 1), QTime(14, 30, 5));
    r.port = "COM1";
    r.device = "/dev/ttyUSB0";
    r.unitApplication = "DEMO1";
    r.unitVersion = "1.0.00";
    r.writtenApplication = "DEMO2";
    r.writtenVersion = "2.0.01";
    r.result = "New Firmware is loaded.";
    r.blocksWritten = 22;
    r.unitSerial = "SN123";
    return report;
}

const QString Stem = "f20-report-20260101-143005-SN123";

QStringList Files(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

class TestUnitReport : public QObject {
    Q_OBJECT

private slots:
    // What is in the folder before (name, with its bytes), and the name the
    // new pair then takes.
    void nameTaken_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("taken");
        QTest::newRow("free") << QStringList() << Stem;
        QTest::newRow("both taken") << QStringList{Stem + ".pdf", Stem + ".json"} << Stem + "-2";
        // Half a pair is a name taken all the same: the other half would be
        // taken for its partner.
        QTest::newRow("the page's taken") << QStringList{Stem + ".pdf"} << Stem + "-2";
        QTest::newRow("the data's taken") << QStringList{Stem + ".json"} << Stem + "-2";
        QTest::newRow("-2 taken too")
            << QStringList{Stem + ".pdf", Stem + ".json", Stem + "-2.json"} << Stem + "-3";
    }
    void nameTaken() {
        QFETCH(QStringList, before);
        QFETCH(QString, taken);
        QTemporaryDir dir;
        const QString d = dir.path();
        for (const QString& name : before) {
            QFile file(d + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(name.toUtf8()), name.toUtf8().size());
        }
        const ReportWritten written = WriteUnitReport(d, Report());
        QCOMPARE(written.failure, QString());
        QCOMPARE(written.pdf, d + "/" + taken + ".pdf");
        QCOMPARE(written.json, d + "/" + taken + ".json");
        QVERIFY(ReadWhole(written.pdf).startsWith("%PDF-"));
        QVERIFY(ReadWhole(written.json).startsWith("{"));
        // Nothing that was there is overwritten.
        for (const QString& name : before)
            QCOMPARE(ReadWhole(d + "/" + name), name.toUtf8());
        QStringList expected = before;
        expected << taken + ".pdf" << taken + ".json";
        expected.sort();
        QCOMPARE(Files(d), expected);
    }

    // One step of writing the page (written first) or its data fails as a
    // full disk makes it fail: neither file is left, nor a half-written one,
    // and the failure names the file and the system's reason.
    void bothOrNeither_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("step");
        for (const char* step : {"create", "write", "short write", "sync", "close", "rename"})
            QTest::addRow("the data: %s", step) << ".json" << step;
        for (const char* step : {"write", "rename"})
            QTest::addRow("the page: %s", step) << ".pdf" << step;
    }
    void bothOrNeither() {
        QFETCH(QString, file);
        QFETCH(QString, step);
        QTemporaryDir dir;
        const QString d = dir.path();
        ReportWritten written;
        {
            FaultyFiles faults(step, ENOSPC);
            faults.onlyFor = file;
            written = WriteUnitReport(d, Report());
        }
        QCOMPARE(written.failure, d + "/" + Stem + file + ": " + SystemText(ENOSPC));
        QCOMPARE(written.pdf, QString());
        QCOMPARE(Files(d), QStringList());
        // Once the disk has room again the same name is free.
        written = WriteUnitReport(d, Report());
        QCOMPARE(written.failure, QString());
        QCOMPARE(written.pdf, d + "/" + Stem + ".pdf");
    }

private:
    static QByteArray ReadWhole(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

QTEST_MAIN(TestUnitReport)
#include "tst_unitreport.moc"
