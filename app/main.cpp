// Entry point of the manager.
#include <QApplication>
#include <QDialog>
#include <QStringList>
#include <QTimer>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QDialog window;
    window.setWindowTitle(QStringLiteral("Tarnel PKI Manager"));
    window.resize(640, 480);
    window.show();
    if (app.arguments().contains(QStringLiteral("--exit-after-start"))) {
        QTimer::singleShot(0, &app, &QApplication::quit);
    }
    return app.exec();
}
