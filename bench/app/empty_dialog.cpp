// The yardstick of the start-up benchmark: an empty Qt dialog that, like the manager's
// --screenshot, saves itself as a PNG once it has painted and then ends. With --label it holds
// one line of text, so that its first frame also pays for starting the font system.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {

class SaveOnFirstPaint : public QObject {
public:
    SaveOnFirstPaint(QDialog& dialog, QString file) : dialog_(dialog), file_(std::move(file)) {
        dialog_.installEventFilter(this);
    }
    bool saved = false;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == &dialog_ && e->type() == QEvent::Paint && !scheduled_) {
            scheduled_ = true;
            QTimer::singleShot(0, this, [this] {
                // Taken the way the manager's --screenshot takes its frame.
                QPixmap frame;
                QWindow* handle = dialog_.windowHandle();
                if (handle && handle->screen() &&
                    QGuiApplication::platformName() == QLatin1String("offscreen"))
                    frame = handle->screen()->grabWindow(dialog_.winId());
                if (frame.isNull()) frame = dialog_.grab();
                saved = frame.save(file_, "PNG");
                dialog_.done(0);
            });
        }
        return false;
    }

private:
    QDialog& dialog_;
    QString file_;
    bool scheduled_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    QDialog dialog;
    dialog.resize(555, 425);
    if (argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("--label")) {
        new QLabel(QStringLiteral("Tarnel PKI Manager"), &dialog);
    }
    SaveOnFirstPaint taker(dialog, QString::fromLocal8Bit(argv[1]));
    dialog.exec();
    return taker.saved ? 0 : 1;
}
