#include "GuiTestSupport.h"
#include "PortHolder.h"
#include "Pty.h"
#include "app/Unit1.h"
#include "app/Unit15.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "link/PortNames.h"
#include "widgets/MessageBoxes.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

namespace {

// The pseudo-terminals this process holds open: a port that was closed and
// opened again elsewhere shows up here, whatever the program's flags say.
QStringList OpenTerminals() {
    QStringList found;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.startsWith(QLatin1String("/dev/pts/")))
            found << target;
    }
    found.sort();
    return found;
}

// Clicks item n ("COMn") the way the user does, on its indicator.
void Pick(TForm15& dialog, int n) {
    QAbstractButton* item = dialog.Items().button(n - 1);
    QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(6, item->height() / 2));
}

// Ends a modal showing that the test's own steps failed to end, so that a
// fault fails the test instead of hanging it. A dialog already hidden does not
// leave its loop when done() is called again, so it is shown first.
void EndAfter(QDialog& d, int ms) {
    QTimer::singleShot(ms, &d, [&d] {
        if (!d.isVisible())
            d.show();
        d.done(-1);
    });
}

QByteArray PortsLine(int n, const QString& device) {
    return QStringLiteral("COM%1=%2\n").arg(n).arg(device).toLocal8Bit();
}

} // namespace

class TestPortDialog : public QObject, private WindowTest {
    Q_OBJECT
    QString Missing() const { return dir.filePath("no-such-device"); }

private slots:
    void initTestCase() { UseFormFonts(); }
    void init() { StartTest(); }
    void cleanup() { EndTest(); }

    void dialogAsDesigned() {
        BoxCloser boxes;
        QVERIFY(WriteFile(Ini(), "[Ports]\n" + PortsLine(1, Missing())));
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        QVERIFY(!d.isVisible());
        QCOMPARE(d.windowTitle(), QString("Serial port setup"));
        // The form's controls where the form puts them; the list of devices
        // beside them widens the dialog.
        QCOMPARE(d.pos(), QPoint(309, 237));
        QCOMPARE(d.height(), 294);
        auto* list = d.findChild<QTreeWidget*>("DeviceList");
        QVERIFY(list);
        QCOMPARE(list->geometry(), QRect(200, 8, 380, 278));
        QCOMPARE(d.width(), list->geometry().right() + 9);
        QCOMPARE(d.font().family(), QString("MS Sans Serif"));
        QCOMPARE(d.font().pointSize(), 8);

        auto* prompt = d.findChild<QLabel*>("Label1");
        QVERIFY(prompt);
        QCOMPARE(prompt->text(), QString("Select the serial communications port that you will be "
                                         "using to connect to the radio device"));
        QVERIFY(prompt->wordWrap());
        QCOMPARE(prompt->geometry(), QRect(8, 8, 177, 49));

        auto* group = d.findChild<QGroupBox*>("RadioGroup2");
        QVERIFY(group);
        QCOMPARE(group->title(), QString("COM port number"));
        QCOMPARE(group->geometry(), QRect(8, 64, 185, 129));
        QCOMPARE(d.Items().buttons().size(), 16);
        QVERIFY(d.Items().exclusive());
        QCOMPARE(d.findChildren<QRadioButton*>().size(), 16);
        // Two columns filled top to bottom: COM1-COM8 left, COM9-COM16 right.
        const auto item = [&](int i) { return d.Items().button(i); };
        for (int i = 0; i < 16; ++i) {
            QCOMPARE(item(i)->text(), QString("COM%1").arg(i + 1));
            QCOMPARE(item(i)->parentWidget(), group);
            QVERIFY2(group->rect().contains(item(i)->geometry()), qPrintable(item(i)->text()));
            QCOMPARE(item(i)->x(), item(i < 8 ? 0 : 8)->x());
            if (i % 8 != 0)
                QVERIFY(item(i)->y() >= item(i - 1)->geometry().bottom());
        }
        for (int i = 0; i < 8; ++i)
            QCOMPARE(item(i + 8)->y(), item(i)->y());
        QVERIFY(item(8)->x() > item(0)->geometry().right());

        const auto pushButtons = d.findChildren<QPushButton*>();
        QCOMPARE(pushButtons.size(), 1);
        QPushButton* ok = pushButtons.first();
        QCOMPARE(ok->text(), QString("OK"));
        QVERIFY(ok->isDefault());
        QVERIFY(!ok->icon().isNull());
        QCOMPARE(ok->geometry(), QRect(64, 200, 75, 25));
    }

    void everyWayOfClosingEndsWithOk_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("OK button") << 0;
        QTest::newRow("Enter") << 1;
        QTest::newRow("title bar") << 2;
        QTest::newRow("Escape") << 3;
    }
    void everyWayOfClosingEndsWithOk() {
        QFETCH(int, how);
        BoxCloser boxes;
        QVERIFY(WriteFile(Ini(), "[Ports]\n" + PortsLine(1, Missing())));
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        w.show();
        boxes.seen.clear();
        int result = -1;
        QTimer::singleShot(0, &d, [&] {
            switch (how) {
            case 0:
                QTest::mouseClick(d.findChild<QPushButton*>("BitBtn1"), Qt::LeftButton);
                break;
            case 1:
                QTest::keyClick(&d, Qt::Key_Return);
                break;
            case 2:
                d.close();
                break;
            default:
                QTest::keyClick(&d, Qt::Key_Escape);
            }
        });
        EndAfter(d, 3000);
        result = d.exec();
        QCOMPARE(result, int(QDialog::Accepted));
        QVERIFY(!d.isVisible());
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(PortIndex, std::uint8_t(0));
    }

    // The selection the dialog makes when shown is its own, not the user's: the
    // port is neither closed nor opened again, and clicking the item that is
    // already selected changes nothing either.
    void showingAndRepickingKeepThePort_data() {
        QTest::addColumn<QByteArray>("commsPort");
        QTest::addColumn<int>("openedAs"); // COMn the program opened at start
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("shown"); // the item shown selected
        QTest::newRow("open port") << QByteArray("2") << 3 << true << 3;
        QTest::newRow("port that failed to open") << QByteArray("5") << 6 << false << 6;
        QTest::newRow("index 44 shows COM16, keeps COM45") << QByteArray("300") << 45 << true << 16;
    }
    void showingAndRepickingKeepThePort() {
        QFETCH(QByteArray, commsPort);
        QFETCH(int, openedAs);
        QFETCH(bool, reachable);
        QFETCH(int, shown);
        Pty first, other;
        QVERIFY(first.IsValid() && other.IsValid());
        QVERIFY(WriteFile(Ini(), "[Setup]\nCommsPort=" + commsPort + "\n[Ports]\n" +
                                     PortsLine(openedAs, reachable ? first.Path() : Missing())));
        BoxCloser boxes;
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        w.show();
        QCOMPARE(w.Comm().DeviceName(), QString("COM%1").arg(openedAs));
        QCOMPARE(w.PortOpen(), reachable);
        boxes.seen.clear();
        const std::uint8_t index = PortIndex;
        const QStringList held = OpenTerminals();
        QCOMPARE(held.contains(first.Path()), reachable);

        // Any port opened from now on would be the other terminal.
        QMap<QString, QString> elsewhere;
        for (int n = 1; n <= 45; ++n)
            elsewhere.insert(QStringLiteral("COM%1").arg(n), other.Path());
        w.Comm().SetPortMap(elsewhere);

        for (int showing = 0; showing < 2; ++showing) {
            d.show();
            QCOMPARE(d.Items().checkedId(), shown - 1);
            Pick(d, shown);
            QCOMPARE(d.Items().checkedId(), shown - 1);
            QTest::qWait(50);
            QVERIFY(boxes.seen.isEmpty());
            QCOMPARE(w.PortOpen(), reachable);
            QCOMPARE(PortIndex, index);
            QCOMPARE(w.Comm().DeviceName(), QString("COM%1").arg(openedAs));
            QCOMPARE(OpenTerminals(), held);
            d.accept();
        }
        if (reachable) {
            first.Write(StatusFrame());
            QTRY_COMPARE_WITH_TIMEOUT(w.StatusText(), QString("Device Online"), 3000);
        }
    }

    // From the menu, as the program wires it: the old port is closed, the new
    // one opened, its frames reach the decoder and the pick is saved at exit.
    void pickFromTheMenuSwitchesThePort() {
        Pty first, chosen;
        QVERIFY(first.IsValid() && chosen.IsValid());
        const QByteArray ports =
            "[Ports]\n" + PortsLine(1, first.Path()) + PortsLine(3, chosen.Path());
        QVERIFY(WriteFile(Ini(), "[Setup]\nCommsPort=0\n" + ports));
        BoxCloser boxes;
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        connect(&w, &TForm1::SetupRequested, &d, [&d] { d.exec(); });
        w.show();
        QVERIFY(w.PortOpen());
        QVERIFY(OpenTerminals().contains(first.Path()));

        QTimer::singleShot(0, &d, [&] {
            QVERIFY(d.isModal());
            Pick(d, 3);
            QTest::keyClick(&d, Qt::Key_Return);
        });
        EndAfter(d, 3000);
        QAction* setup = w.menuBar()->actions().value(0);
        QCOMPARE(setup->text(), QString("&Setup"));
        setup->trigger();

        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(w.PortOpen());
        QCOMPARE(PortIndex, std::uint8_t(2));
        QCOMPARE(w.Comm().DeviceName(), QString("COM3"));
        QCOMPARE(OpenTerminals(), QStringList{chosen.Path()});

        first.Write(StatusFrame()); // no longer listened to
        QTest::qWait(200);
        QCOMPARE(w.StatusText(), QString("Device Offline"));
        chosen.Write(StatusFrame());
        QTRY_COMPARE_WITH_TIMEOUT(w.StatusText(), QString("Device Online"), 3000);

        QVERIFY(w.close());
        QCOMPARE(ReadFile(Ini()), "[Setup]\nCommsPort=2\n" + ports);
    }

    // A port that cannot be opened is reported with its number and still
    // becomes the chosen port, saved at exit.
    void pickUnavailablePort_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<bool>("held");
        QTest::newRow("no device") << 12 << false;
        QTest::newRow("held by another program") << 5 << true;
    }
    void pickUnavailablePort() {
        QFETCH(int, n);
        QFETCH(bool, held);
        Pty first, wanted;
        QVERIFY(first.IsValid() && wanted.IsValid());
        const QByteArray ports = "[Ports]\n" + PortsLine(1, first.Path()) +
                                 PortsLine(n, held ? wanted.Path() : Missing());
        QVERIFY(WriteFile(Ini(), "[Setup]\nCommsPort=0\n" + ports));
        std::optional<PortHolder> holder;
        if (held) {
            holder.emplace(wanted.Path());
            QVERIFY(holder->Holding());
        }
        BoxCloser boxes;
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        w.show();
        QVERIFY(w.PortOpen());
        d.show();
        Pick(d, n);

        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].text,
                 QString("The selected port COM%1 is not available, please choose another if "
                         "possible or free this port if it is in use by another application.")
                     .arg(n));
        QCOMPARE(boxes.seen[0].title, ApplicationTitle);
        QCOMPARE(d.Items().checkedId(), n - 1);
        QVERIFY(!w.PortOpen());
        QCOMPARE(PortIndex, std::uint8_t(n - 1));
        QVERIFY(OpenTerminals().isEmpty()); // the old port was let go first

        // Shown again, the failed pick is what the dialog shows, without a new attempt.
        d.accept();
        d.show();
        QCOMPARE(d.Items().checkedId(), n - 1);
        QCOMPARE(boxes.seen.size(), 1);
        d.accept();

        QVERIFY(w.close());
        QCOMPARE(ReadFile(Ini()), "[Setup]\nCommsPort=" + QByteArray::number(n - 1) + "\n" + ports);
    }

    // A port above COM16 is picked from the list beneath the sixteen: it is
    // kept in the first free slot, opened at once through it, and written as
    // that slot's line of section [Ports] when the program closes, so that
    // CommsPort stays one of the sixteen.
    void portAboveSixteenKeptInFreeSlot() {
        Pty high;
        QVERIFY(high.IsValid());
        QVERIFY(WriteFile(Ini(), "[Setup]\nCommsPort=4\n[Ports]\nCOM1=" + Missing().toLocal8Bit() +
                                     "\nCOM23=" + high.Path().toLocal8Bit() + "\n"));
        BoxCloser boxes;
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        connect(&d, &TForm15::PortKept, &w, &TForm1::KeepPortLine);
        d.show();
        auto* more = d.findChild<QComboBox*>("MorePorts");
        QVERIFY(more);
        QCOMPARE(more->geometry(), QRect(8, 252, 185, 22));
        QCOMPARE(more->count(), 1);
        QCOMPARE(more->itemText(0), QString("COM23"));
        // The box shows what is there before it is opened; showing is no pick.
        QCOMPARE(more->currentIndex(), -1);
        QCOMPARE(more->placeholderText(), QString("COM23"));
        QVERIFY(!w.PortOpen());
        auto* list = d.findChild<QTreeWidget*>("DeviceList");
        QCOMPARE(list->topLevelItemCount(), 17);
        QCOMPARE(list->topLevelItem(16)->text(1), high.Path());
        QCOMPARE(list->topLevelItem(1)->text(1), QString("no device present"));
        boxes.seen.clear();

        emit more->activated(0);
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(w.PortOpen());
        QCOMPARE(PortIndex, std::uint8_t(1)); // COM1 is named in [Ports]: COM2 is the free slot
        QCOMPARE(d.Items().checkedId(), 1);
        QCOMPARE(w.Comm().DevicePath(), high.Path());
        QCOMPARE(OpenTerminals(), QStringList{high.Path()});
        // The list and the box follow the pick at once: COM2 reaches the device,
        // which is no longer offered apart.
        QCOMPARE(list->topLevelItem(1)->text(1), high.Path());
        QCOMPARE(list->topLevelItemCount(), 16);
        QCOMPARE(d.Items().button(1)->toolTip(), "COM2: " + high.Path());
        QCOMPARE(more->count(), 0);
        QCOMPARE(more->currentIndex(), -1);
        QCOMPARE(more->placeholderText(), QString("none present"));
        QVERIFY(!more->isEnabled());
        d.accept();
        d.show();
        QCOMPARE(more->count(), 0);
        QVERIFY(!more->isEnabled());
        d.accept();

        QVERIFY(w.close());
        const TIniFile ini(Ini());
        QCOMPARE(ini.ReadInteger("Setup", "CommsPort", -1), 1);
        QCOMPARE(ini.ReadString("Ports", "COM2", ""), high.Path());
        QCOMPARE(ini.ReadString("Ports", "COM23", ""), high.Path());
        QCOMPARE(ini.ReadString("Ports", "COM1", ""), Missing());
    }

    // Every action by keyboard: the arrow keys pick among the sixteen, Alt+P
    // reaches the ports above COM16 and the arrow keys pick one there, Return
    // closes the dialog. A screen reader hears each control by name.
    void keyboardReachesEveryAction() {
        Pty second, high;
        QVERIFY(second.IsValid() && high.IsValid());
        QVERIFY(WriteFile(Ini(), "[Setup]\nCommsPort=0\n[Ports]\n" + PortsLine(1, Missing()) +
                                     PortsLine(2, second.Path()) + PortsLine(23, high.Path())));
        BoxCloser boxes;
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        w.show();
        boxes.seen.clear();
        QTimer::singleShot(0, &d, [&] {
            QApplication::setActiveWindow(&d);
            QVERIFY(QTest::qWaitForWindowActive(&d));
            QCOMPARE(QApplication::focusWidget(), d.Items().button(0));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
            QCOMPARE(d.Items().checkedId(), 1);
            QCOMPARE(w.Comm().DevicePath(), second.Path());
            QVERIFY(w.PortOpen());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_P, Qt::AltModifier);
            auto* more = d.findChild<QComboBox*>("MorePorts");
            QCOMPARE(QApplication::focusWidget(), more);
            QTest::keyClick(more, Qt::Key_Down);
            QCOMPARE(d.Items().checkedId(), 2); // COM1 and COM2 are named: COM3 is free
            QCOMPARE(w.Comm().DevicePath(), high.Path());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        });
        EndAfter(d, 5000);
        QCOMPARE(d.exec(), int(QDialog::Accepted));
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(PortIndex, std::uint8_t(2));

        const auto said = [](QWidget* widget, QAccessible::Text which) {
            return QAccessible::queryAccessibleInterface(widget)->text(which);
        };
        const QList<std::pair<const char*, QString>> names = {
            {"Label1", "Select the serial communications port that you will be using to connect "
                       "to the radio device"},
            {"RadioGroup2", "COM port number"},
            {"RadioButton12", "COM12"},
            {"DeviceList", "Devices"},
            {"MorePorts", "Ports above COM16"},
            {"BitBtn1", "OK"}};
        for (const auto& [object, name] : names) {
            auto* widget = d.findChild<QWidget*>(object);
            QVERIFY2(widget, object);
            QCOMPARE(said(widget, QAccessible::Name), name);
        }
        for (const char* object : {"RadioGroup2", "DeviceList", "MorePorts", "BitBtn1"})
            QVERIFY2(!said(d.findChild<QWidget*>(object), QAccessible::Description).isEmpty(),
                     object);
    }

    // With all sixteen slots named in [Ports] nothing is changed and the
    // user is told how to free one.
    void portAboveSixteenWithoutFreeSlot() {
        Pty high;
        QVERIFY(high.IsValid());
        QByteArray ports = "[Ports]\nCOM40=" + high.Path().toLocal8Bit() + "\n";
        for (int n = 1; n <= 16; ++n)
            ports += PortsLine(n, Missing());
        QVERIFY(WriteFile(Ini(), ports));
        BoxCloser boxes;
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        d.show();
        auto* more = d.findChild<QComboBox*>("MorePorts");
        QCOMPARE(more->count(), 1);
        boxes.seen.clear();
        emit more->activated(0);
        QCOMPARE(boxes.seen.size(), 1);
        QVERIFY(boxes.seen[0].text.contains("COM1 to COM16 are all taken"));
        QVERIFY(boxes.seen[0].text.contains("COM40"));
        QCOMPARE(PortIndex, std::uint8_t(0));
        QCOMPARE(w.Comm().DevicePath(), Missing());
        QVERIFY(OpenTerminals().isEmpty());
        d.accept();
    }

    // The items keep their COM names; the list beside them and the tooltips
    // tell which device each reaches, with what the system knows of it.
    void devicesNamedForEachPort() {
        Pty pty;
        QVERIFY(pty.IsValid());
        QVERIFY(WriteFile(Ini(), "[Ports]\nCOM1=" + Missing().toLocal8Bit() + "\ncom3=" +
                                     pty.Path().toLocal8Bit() + "\nCOM7=/dev/ttyF20-none\n"));
        // Two ports present, listed out of COM order; neither is opened here.
        SetSerialDeviceScan([] { return QStringList{"/dev/ttyS0", "/dev/ttyUSB3"}; });
        BoxCloser boxes;
        TForm1 w(Ini());
        TForm15 d(w.Comm(), &w);
        d.show();
        const auto tip = [&](int n) { return d.Items().button(n - 1)->toolTip(); };
        auto* list = d.findChild<QTreeWidget*>("DeviceList");
        const auto row = [&](int n) {
            QStringList cells;
            for (int c = 0; c < 4; ++c)
                cells << list->topLevelItem(n - 1)->text(c);
            return cells;
        };
        QCOMPARE(list->topLevelItemCount(), 16);
        const QString shots = qEnvironmentVariable("F20_BUILD_DIR") + "/tests/screenshots";
        QDir().mkpath(shots);
        d.grab().save(shots + "/port-dialog.png");
        QCOMPARE(list->headerItem()->text(1), QString("Device"));
        QCOMPARE(tip(1), "COM1: " + Missing());
        QCOMPARE(row(1), QStringList({"COM1", Missing(), "", ""}));
        QCOMPARE(tip(3), "COM3: " + pty.Path());
        QCOMPARE(row(3), QStringList({"COM3", pty.Path(), "", ""}));
        QCOMPARE(tip(7), QString("COM7: /dev/ttyF20-none"));
        // Unmapped numbers reach the serial ports present, in COM order, with
        // the adapter's description and serial number where the system has them.
        const QStringList present = PresentSerialDevices();
        QCOMPARE(present, QStringList({"/dev/ttyUSB3", "/dev/ttyS0"}));
        QCOMPARE(tip(2), QString("COM2: /dev/ttyS0"));
        const auto details = PresentDeviceDetails();
        for (int n : {2, 4, 5, 6, 8, 16}) {
            const QString expected = n <= present.size() ? present[n - 1] : "no device present";
            QCOMPARE(tip(n), QString("COM%1: %2").arg(n).arg(expected));
            const DeviceDetails about = details.value(expected);
            QCOMPARE(row(n), QStringList({QString("COM%1").arg(n), expected, about.description,
                                          about.serialNumber}));
        }
        if (present.size() < 16)
            QCOMPARE(tip(16), QString("COM16: no device present"));
        d.accept();

        // Worked out again on every showing.
        w.Comm().SetPortMap({{"COM16", "/dev/ttyF20-late"}});
        d.show();
        QCOMPARE(tip(16), QString("COM16: /dev/ttyF20-late"));
        QCOMPARE(row(16).mid(0, 2), QStringList({"COM16", "/dev/ttyF20-late"}));
        QCOMPARE(tip(3),
                 present.size() >= 3 ? "COM3: " + present[2] : QString("COM3: no device present"));
        for (int n = 1; n <= 16; ++n)
            QCOMPARE(d.Items().button(n - 1)->text(), QString("COM%1").arg(n));
    }
};

QTEST_MAIN(TestPortDialog)
#include "tst_portdialog.moc"
