// The manager's command line: "-t" asks a running manager to close; the options below extend it
// for real modules, scripting and documentation.
#pragma once

#include <QString>
#include <QStringList>

namespace tarnel {

struct CommandLine {
    bool close_request = false;  // "-t": ask the running manager to close, then end
    bool list = false;           // --list: print the token tree and end
    bool help = false;           // --help
    bool list_modules = false;   // --modules: list the modules registered with p11-kit and end
    QString module_path;         // --module PATH|NAME: any PKCS#11 module instead of the profile's
    QString screenshot_file;     // --screenshot FILE: save the painted main window as PNG, end
    QString error;               // not empty when an option lacks its value
};

// `arguments` includes the program path first. "-t" is recognised only as a whole,
// case-sensitive argument; other unknown arguments are ignored and start-up proceeds.
CommandLine ParseCommandLine(const QStringList& arguments);

// Usage text for --help.
QString CommandLineUsage();

}  // namespace tarnel
