// The user interface of the running manager: messages through CMessageDlg, the wait window
// through CWaitDlg, file choice through the standard file dialog. PIN entry is handed to the PIN
// dialog installed by the login and PIN operations.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "token/user_interface.h"

class QWidget;

namespace tarnel {

class CWaitDlg;

class DialogUserInterface : public UserInterface {
public:
    using PinDialog = std::function<int(const PinPrompt&, SecureBuffer&)>;
    using PinChangeDialog = std::function<int(const PinPrompt&, SecureBuffer&, SecureBuffer&)>;

    explicit DialogUserInterface(QWidget* parent);
    ~DialogUserInterface() override;

    int ShowMessage(const QString& text, const QString& caption, std::uint32_t style) override;
    int AskPin(const PinPrompt& prompt, SecureBuffer& pin) override;
    int AskPinChange(const PinPrompt& prompt, SecureBuffer& first, SecureBuffer& new_pin) override;
    // Keeps the windows painted while the call runs; the wait window (when shown) blocks input
    // to the others, and Escape on it gives up the wait.
    bool WaitForCall(const std::function<bool(std::chrono::milliseconds)>& wait,
                     std::chrono::milliseconds limit) override;
    QString ChooseFile(const QString& caption, const QString& filter, bool save) override;
    void BeginWait(const QString& text) override;
    void EndWait() override;

    // Installs the dialog that asks for PINs; without one AskPin answers kIdCancel.
    void SetPinDialog(PinDialog dialog) { pin_dialog_ = std::move(dialog); }
    // Installs the dialog that asks for a PIN change; without one AskPinChange answers kIdCancel.
    void SetPinChangeDialog(PinChangeDialog dialog) { pin_change_dialog_ = std::move(dialog); }

    CWaitDlg* wait_dialog() const { return wait_.get(); }
    // True between BeginWait and EndWait.
    bool waiting() const { return wait_ != nullptr; }
    // Called after EndWait has hidden the wait window.
    void SetWaitEndedHandler(std::function<void()> handler) { wait_ended_ = std::move(handler); }

private:
    QWidget* parent_;
    PinDialog pin_dialog_;
    PinChangeDialog pin_change_dialog_;
    std::function<void()> wait_ended_;
    std::unique_ptr<CWaitDlg> wait_;
};

}  // namespace tarnel
