// CTokenManagerApp: start-up of the manager. Handles the command line, keeps one manager per user
// session (a second one ends silently; "-t" asks the running one to close), prepares the
// language, and runs the main window modally; the program ends when the window closes.
#pragma once

#include <QStringList>

namespace tarnel {

class CTokenManagerApp {
public:
    // Runs the manager with the given arguments (program path first) inside an existing
    // QApplication; returns the process exit code.
    int Run(const QStringList& arguments);
};

}  // namespace tarnel
