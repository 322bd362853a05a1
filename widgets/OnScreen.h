#pragma once
// Every window opens wholly inside the screen's available area (without the task bar): at the
// place its form gives where it fits, moved in by the least where it does not. A small screen
// or a large scaling leaves less room than the forms were laid out for: at 150 % a 1280×1024
// screen offers 853×683 device-independent pixels, and the main window at (533, 200) would reach
// past its right and bottom edges. Header-only, like MessageBoxes.h: the widget libraries that
// include it link Qt Widgets themselves.
#include <QEvent>
#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWidget>

// The top-left corner for a window whose frame is `frame`, asked for at `wanted`, inside `area`:
// `wanted` where the window fits there; otherwise moved left and up by the least that brings it
// inside. A window larger than the area keeps its top-left corner, and so its title bar, inside.
inline QPoint PlaceInside(const QRect& area, const QPoint& wanted, const QSize& frame) {
    const int x = qMin(wanted.x(), area.x() + area.width() - frame.width());
    const int y = qMin(wanted.y(), area.y() + area.height() - frame.height());
    return {qMax(x, area.x()), qMax(y, area.y())};
}

// Keeps a top-level window on screen: placed at `wanted` now and when first shown (its frame is
// known by then), and inside the screen at every later showing, where the user left it.
class KeepOnScreen : public QObject {
public:
    KeepOnScreen(QWidget* window, QPoint wanted) : QObject(window), window(window), wanted(wanted) {
        window->installEventFilter(this);
        Place(wanted);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window && event->type() == QEvent::Show) {
            Place(shown ? window->pos() : wanted);
            shown = true;
        }
        return false;
    }

private:
    void Place(QPoint at) {
        QScreen* screen = QGuiApplication::screenAt(at);
        if (!screen)
            screen = window->screen();
        if (!screen) {
            window->move(at);
            return;
        }
        window->move(PlaceInside(screen->availableGeometry(), at, window->frameGeometry().size()));
    }

    QWidget* window;
    QPoint wanted;
    bool shown = false;
};

// Called once, where the form's place is set.
inline void PlaceOnScreen(QWidget* window, QPoint wanted) {
    new KeepOnScreen(window, wanted);
}
