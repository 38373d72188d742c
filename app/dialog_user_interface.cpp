// The running manager's user interface.
#include "app/dialog_user_interface.h"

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
    if (!pin_dialog_) return kIdCancel;
    return pin_dialog_(prompt, pin);
}

QString DialogUserInterface::ChooseFile(const QString& caption, const QString& filter, bool save) {
    // The export asks before it replaces a file, through this interface.
    return save ? QFileDialog::getSaveFileName(parent_, caption, QString(), filter, nullptr,
                                               QFileDialog::DontConfirmOverwrite)
                : QFileDialog::getOpenFileName(parent_, caption, QString(), filter);
}

void DialogUserInterface::BeginWait(const QString& text) {
    if (!wait_) wait_ = std::make_unique<CWaitDlg>(parent_);
    wait_->ShowText(text);
}

void DialogUserInterface::EndWait() {
    if (!wait_) return;
    wait_->hide();
    wait_.reset();
    if (wait_ended_) wait_ended_();
}

}  // namespace tarnel
