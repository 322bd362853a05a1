// Loaded into the updater with LD_PRELOAD by the packer tests, which cannot see
// an offscreen window from outside: once the update dialog exists (it is
// created hidden at start-up), prints the text of each of its labels on
// standard output, "label: TEXT" a line, and ends the program at once; with
// F20_SHOW_LABELS_CLOSE set, it raises SIGTERM instead, which closes the main
// window as a logout would, the settings written on the way.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int PollMs = 50;
constexpr int GiveUpAfterPolls = 400;

void Look(int polls) {
    for (QWidget* widget : QApplication::allWidgets()) {
        const auto* caption = qobject_cast<QLabel*>(widget);
        if (!caption || !caption->text().startsWith("This program contains software version"))
            continue;
        for (const QLabel* label : caption->window()->findChildren<QLabel*>())
            std::printf("label: %s\n", label->text().toUtf8().constData());
        std::fflush(stdout);
        if (qEnvironmentVariableIsSet("F20_SHOW_LABELS_CLOSE")) {
            std::raise(SIGTERM);
            return;
        }
        std::_Exit(0);
    }
    if (polls >= GiveUpAfterPolls) {
        std::fputs("ShowLabels: no update dialog appeared\n", stderr);
        std::_Exit(3);
    }
    QTimer::singleShot(PollMs, [polls] { Look(polls + 1); });
}

void Start() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QTimer::singleShot(0, [] { Look(0); });
}
} // namespace

Q_COREAPP_STARTUP_FUNCTION(Start)
