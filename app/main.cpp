// Entry point of the manager.
#include <QApplication>

#include "app/token_manager_app.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    return tarnel::CTokenManagerApp().Run(QApplication::arguments());
}
