// CTokenManagerApp: start-up of the manager. Handles the command line, keeps one manager per user
// session (a second one ends silently; "-t" asks the running one to close), prepares the
// language, and runs the main window modally; the program ends when the window closes.
#pragma once

#include <QStringList>

namespace tarnel {

class FontConfigWarmUp;

class CTokenManagerApp {
public:
    // fonts, when given, is loading the font configuration; the start waits for it before the
    // first window.
    explicit CTokenManagerApp(FontConfigWarmUp* fonts = nullptr) : fonts_(fonts) {}

    // Runs the manager with the given arguments (program path first) inside an existing
    // QApplication; returns the process exit code.
    int Run(const QStringList& arguments);

private:
    void WaitForFonts();

    FontConfigWarmUp* fonts_;
};

}  // namespace tarnel
