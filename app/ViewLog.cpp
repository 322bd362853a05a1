/*
 * Logs what the windows show by watching the events of the whole application. Showing a window
 * logs its labels, buttons, gauges and text lists as they stand; after that, labels are checked
 * when they paint, buttons when they are enabled or disabled, and gauges and lists through their
 * own change signals. What was last logged is remembered per widget, so that a repaint or an added
 * line does not repeat old text, and is dropped when the widget is destroyed.
 */
#include "app/ViewLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QSet>

#include <algorithm>

// Info messages are off unless a logging rule turns them on.
Q_LOGGING_CATEGORY(ViewCategory, "f20.view", QtWarningMsg)

namespace {

class ViewLog : public QObject {
public:
    using QObject::QObject;

protected:
    // Returns false on every path, so that each event still reaches its widget: the log watches
    // and never swallows.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget)
            return false;
        switch (event->type()) {
        case QEvent::Show:
            if (widget->isWindow())
                Shown(widget, true);
            break;
        case QEvent::Hide:
            if (widget->isWindow())
                Shown(widget, false);
            break;
        case QEvent::EnabledChange:
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                LogButton(button);
            break;
        case QEvent::Paint:
            // A label has no signal for a new text; what it paints is what the user sees.
            if (auto* label = qobject_cast<QLabel*>(widget))
                LogLabel(label);
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Adds the name of the window the widget is in, which for a window is its own. Without
    // noquote() the debug stream would put the JSON in quotes and escape those inside it.
    static void Emit(const QWidget* widget, QJsonObject fields) {
        fields.insert(QStringLiteral("window"), widget->window()->objectName());
        qCInfo(ViewCategory).noquote()
            << QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact));
    }

    void Shown(QWidget* window, bool shown) {
        Emit(window,
             {{QStringLiteral("shown"), shown}, {QStringLiteral("title"), window->windowTitle()}});
        if (!shown)
            return;
        // What the window shows as it appears, and from then on every change.
        for (auto* label : window->findChildren<QLabel*>())
            LogLabel(label);
        for (auto* button : window->findChildren<QAbstractButton*>())
            LogButton(button);
        for (auto* gauge : window->findChildren<QProgressBar*>())
            Follow(gauge);
        for (auto* list : window->findChildren<QPlainTextEdit*>())
            Follow(list);
    }

    void LogLabel(QLabel* label) {
        // Paint events come far more often than new texts, so a text equal to the last one logged
        // is passed over.
        const QString text = label->text();
        auto known = labels.find(label);
        if (known != labels.end() && *known == text)
            return;
        // Connected at the first text only. Removing the entry matters because a later label may
        // get the same address and would be taken for this one.
        if (known == labels.end())
            connect(label, &QObject::destroyed, this, [this, label] { labels.remove(label); });
        labels.insert(label, text);
        Emit(label,
             {{QStringLiteral("label"), label->objectName()}, {QStringLiteral("text"), text}});
    }

    static void LogButton(QAbstractButton* button) {
        Emit(button, {{QStringLiteral("button"), button->objectName()},
                      {QStringLiteral("text"), button->text()},
                      {QStringLiteral("enabled"), button->isEnabled()}});
    }

    static void LogGauge(QProgressBar* gauge) {
        Emit(gauge, {{QStringLiteral("gauge"), gauge->objectName()},
                     {QStringLiteral("value"), gauge->value()},
                     {QStringLiteral("maximum"), gauge->maximum()}});
    }

    void Follow(QProgressBar* gauge) {
        LogGauge(gauge);
        // A window shown again logs the current value again but must not connect twice, or each
        // change would give two lines.
        if (followed.contains(gauge))
            return;
        followed.insert(gauge);
        connect(gauge, &QProgressBar::valueChanged, this, [gauge] { LogGauge(gauge); });
        connect(gauge, &QObject::destroyed, this, [this, gauge] { followed.remove(gauge); });
    }

    // Lines added to a message list one by one; a list emptied (or rewritten) says so first.
    void ListChanged(QPlainTextEdit* list) {
        const QString text = list->toPlainText();
        // Splitting an empty text would give one empty line, not none.
        QStringList now = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
        QStringList& logged = lists[list];
        // The size is compared first, since std::equal would otherwise read past the end of a
        // shorter list. With "a", "b" logged, "a", "b", "c" extends it and logs just "c"; "a", "x"
        // does not, and logs the clearing, then "a" and "x".
        const bool extends =
            now.size() >= logged.size() && std::equal(logged.begin(), logged.end(), now.begin());
        if (!extends) {
            Emit(list,
                 {{QStringLiteral("list"), list->objectName()}, {QStringLiteral("cleared"), true}});
            logged.clear();
        }
        for (qsizetype i = logged.size(); i < now.size(); ++i)
            Emit(list,
                 {{QStringLiteral("list"), list->objectName()}, {QStringLiteral("line"), now[i]}});
        logged = std::move(now);
    }

    void Follow(QPlainTextEdit* list) {
        ListChanged(list);
        if (followed.contains(list))
            return;
        followed.insert(list);
        connect(list, &QPlainTextEdit::textChanged, this, [this, list] { ListChanged(list); });
        connect(list, &QObject::destroyed, this, [this, list] {
            followed.remove(list);
            lists.remove(list);
        });
    }

    // The keys of all three are used for lookup alone and never followed, so they can still be
    // removed while the widget is being destroyed.
    QHash<const QObject*, QString> labels;
    QHash<const QObject*, QStringList> lists;
    QSet<const QObject*> followed;
};

} // namespace

void InstallViewLog(QApplication& app) {
    // Asked once, here: a category enabled later installs nothing. The application owns the filter
    // and deletes it.
    if (ViewCategory().isInfoEnabled())
        app.installEventFilter(new ViewLog(&app));
}
