#pragma once
// The update's progress gauge: a maximum and a progress, shown as a bar with
// its percentage. A maximum of 0 shows 0% rather than a busy indicator.
#include <QProgressBar>

class TGauge : public QProgressBar {
    Q_OBJECT
public:
    explicit TGauge(QWidget* parent = nullptr) : QProgressBar(parent) { Show(); }

    void SetMaxValue(int value) {
        maxValue = value;
        Show();
    }
    void SetProgress(int value) {
        progress = value;
        Show();
    }
    int MaxValue() const { return maxValue; }
    int Progress() const { return progress; }

private:
    void Show() {
        setRange(0, maxValue > 0 ? maxValue : 1);
        setValue(maxValue > 0 ? progress : 0);
    }
    int maxValue = 100;
    int progress = 0;
};
