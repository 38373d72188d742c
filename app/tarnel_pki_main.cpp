// Entry point of tarnel-pki.
#include <QCoreApplication>

#include "app/pki_command.h"

// Runs the tarnel-pki command with the arguments after the program path, and returns its result as
// the exit code.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    return tarnel::RunTarnelPki(QCoreApplication::arguments().mid(1));
}
