// The running manager's user interface.
#include "app/dialog_user_interface.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>

#include "app/message_dlg.h"
#include "app/wait_dlg.h"

namespace tarnel {

DialogUserInterface::DialogUserInterface(QWidget* parent) : parent_(parent) {}

DialogUserInterface::~DialogUserInterface() = default;

int DialogUserInterface::ShowMessage(const QString& text, const QString& caption,
                                     std::uint32_t style) {
    return tarnel::ShowMessage(text, caption, style, parent_);
}

int DialogUserInterface::AskPin(const PinPrompt& prompt, SecureBuffer& pin) {
    // Without an installed dialog the PIN buffer is left untouched.
    if (!pin_dialog_) return kIdCancel;
    return pin_dialog_(prompt, pin);
}

int DialogUserInterface::AskPinChange(const PinPrompt& prompt, SecureBuffer& first,
                                      SecureBuffer& new_pin) {
    if (!pin_change_dialog_) return kIdCancel;
    return pin_change_dialog_(prompt, first, new_pin);
}

// Polls the call in 20 ms slices, handling events for up to 10 ms between them. The loop stops
// when the call finishes, the wait window is rejected, or the limit passes. It returns false on
// give-up or time-out without stopping the call itself.
bool DialogUserInterface::WaitForCall(const std::function<bool(std::chrono::milliseconds)>& wait,
                                      std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kSlice(20);
    bool gave_up = false;
    QPointer<CWaitDlg> window = wait_.get();
    QMetaObject::Connection escape;
    if (window) {
        // Modal while the call runs: the windows keep painting, but no other operation starts.
        window->hide();
        window->setWindowModality(Qt::ApplicationModal);
        window->show();
        window->activateWindow();
        // The slot writes a local through a reference, so the connection is cut before the
        // function returns.
        escape = QObject::connect(window, &QDialog::rejected, [&gave_up] { gave_up = true; });
    }
    QElapsedTimer clock;
    clock.start();
    bool finished = false;
    while (!(finished = wait(kSlice))) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (gave_up || clock.elapsed() >= limit.count()) break;
    }
    // If the wait window was destroyed while events were processed, the QPointer is null and the
    // connection went with the window.
    if (window) QObject::disconnect(escape);
    return finished;
}

QString DialogUserInterface::ChooseFile(const QString& caption, const QString& filter, bool save) {
    // The export asks before it replaces a file, through this interface.
    return save ? QFileDialog::getSaveFileName(parent_, caption, QString(), filter, nullptr,
                                               QFileDialog::DontConfirmOverwrite)
                : QFileDialog::getOpenFileName(parent_, caption, QString(), filter);
}

// The window is made on the first call only, and later calls just replace its text.
void DialogUserInterface::BeginWait(const QString& text) {
    if (!wait_) wait_ = std::make_unique<CWaitDlg>(parent_);
    wait_->ShowText(text);
}

// Destroying the window means the next BeginWait builds a fresh one. When no wait is running, the
// ended handler is not called.
void DialogUserInterface::EndWait() {
    if (!wait_) return;
    wait_->hide();
    wait_.reset();
    if (wait_ended_) wait_ended_();
}

}  // namespace tarnel
