// The windows on a screen smaller than they were laid out for (Qt's offscreen
// screen, 800×600): each opens wholly inside the available area.
#include "GuiTestSupport.h"
#include "app/Unit1.h"
#include "app/Unit15.h"
#include "update/unit11.h"
#include "widgets/OnScreen.h"

#include <QApplication>
#include <QScreen>
#include <QtTest>

class TestOnScreen : public QObject, private WindowTest {
    Q_OBJECT

    static QRect Available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

private slots:
    void initTestCase() { UseFormFonts(); }
    void init() { StartTest(); }
    void cleanup() { EndTest(); }

    void placeInside_data() {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QPoint>("wanted");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QPoint>("placed");
        const QRect screen(0, 0, 853, 683); // 1280×1024 at 150 %
        const QSize main(436, 503);
        QTest::newRow("fits: where asked") << screen << QPoint(100, 50) << main << QPoint(100, 50);
        QTest::newRow("fits exactly to the edge")
            << screen << QPoint(417, 180) << main << QPoint(417, 180);
        QTest::newRow("past the right edge")
            << screen << QPoint(533, 50) << main << QPoint(417, 50);
        QTest::newRow("past the bottom") << screen << QPoint(50, 200) << main << QPoint(50, 180);
        QTest::newRow("past both") << screen << QPoint(533, 200) << main << QPoint(417, 180);
        QTest::newRow("left of the area") << screen << QPoint(-40, -5) << main << QPoint(0, 0);
        // A task bar on the left or at the top moves the area's corner.
        QTest::newRow("task bar at the top")
            << QRect(0, 40, 1280, 984) << QPoint(533, 0) << main << QPoint(533, 40);
        QTest::newRow("second screen to the right")
            << QRect(1920, 0, 1024, 768) << QPoint(2800, 100) << main << QPoint(2508, 100);
        // Larger than the area: the title bar stays reachable.
        QTest::newRow("larger than the area")
            << QRect(0, 0, 400, 300) << QPoint(200, 100) << main << QPoint(0, 0);
    }
    void placeInside() {
        QFETCH(QRect, area);
        QFETCH(QPoint, wanted);
        QFETCH(QSize, frame);
        QFETCH(QPoint, placed);
        QCOMPARE(PlaceInside(area, wanted, frame), placed);
    }

    // Each of the program's windows, shown on this screen, lies wholly inside
    // it: the main window (533, 200) and the update dialog (339, 246) reach
    // past 800×600 at their forms' places, the port setup (309, 237) too.
    void everyWindowOpensInside() {
        BoxCloser boxes;
        TForm1 main(Ini());
        TForm15 setup(main.Comm(), &main);
        TForm11 update(QCoreApplication::applicationFilePath(), main.Comm(), &main);
        const QList<QWidget*> windows = {&main, &setup, &update};
        for (QWidget* w : windows) {
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w));
            QVERIFY2(Available().contains(w->frameGeometry()),
                     qPrintable(w->objectName() + QString(" at %1,%2 %3x%4")
                                                      .arg(w->frameGeometry().x())
                                                      .arg(w->frameGeometry().y())
                                                      .arg(w->frameGeometry().width())
                                                      .arg(w->frameGeometry().height())));
            w->hide();
        }
        // Moved in by the least: the main window keeps its top where it fits.
        QCOMPARE(main.frameGeometry().right(), Available().right());
    }

    // Shown again after the user left it partly off the screen, a dialog comes
    // back inside, near where it was left.
    void shownAgainComesBackInside() {
        BoxCloser boxes;
        TForm1 main(Ini());
        TForm15 setup(main.Comm(), &main);
        setup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&setup));
        setup.hide();
        setup.move(Available().right() - 50, 20);
        setup.show();
        QVERIFY(Available().contains(setup.frameGeometry()));
        QCOMPARE(setup.y(), 20);
    }
};

QTEST_MAIN(TestOnScreen)
#include "tst_onscreen.moc"
