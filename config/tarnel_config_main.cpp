// Entry point of tarnel-config.
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "config/config_tool.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList args = app.arguments();
    // The program name is dropped so the tool sees only its arguments.
    args.removeFirst();
    const int status = tarnel::RunConfigTool(args, out, err);
    out.flush();
    err.flush();
    // Both streams are flushed first; the tool's status becomes the exit code.
    return status;
}
