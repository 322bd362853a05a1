#pragma once
// What the user sees, as lines of JSON in the logging category "f20.view", for harnesses that
// drive the program from outside and wait on what it shows instead of on time: windows shown
// and hidden, label texts, message-list lines, gauge values, buttons enabled and disabled.
// Off unless enabled, e.g. QT_LOGGING_RULES="f20.view.info=true"; each line then reads
// f20.view: {"window":"TForm11","label":"Label2","text":"DEMO0"}
#include <QLoggingCategory>

class QApplication;

Q_DECLARE_LOGGING_CATEGORY(ViewCategory)

// Watches every window of `app` when the category is enabled; otherwise does nothing.
void InstallViewLog(QApplication& app);
