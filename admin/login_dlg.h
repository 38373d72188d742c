// CLoginDlg: asks for the user PIN. The PIN is typed into a secure edit or, with the soft
// keyboard switched on, clicked into an input button; OK is enabled once the minimum length is
// reached. In thread mode (the one the login operation uses) OK ends the dialog at once; otherwise
// OK checks the length limits and keeps the dialog open with a message.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "admin/pin_dialog_parts.h"
#include "token/secure_buffer.h"

namespace tarnel {

class CInputButton;
class CSecEdit;
class PinField;
class UserInterface;

class CLoginDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kResourceId = 136;
    enum Control : int {
        kIdEdit = 1017,
        kIdUserPinLabel = 1041,
        kIdPrompt = 1052,
        kIdInputButton = 1088,
        kIdSoftKeyboard = 1103,
    };

    // Messages of the dialog (the length check on OK) go through messages.
    explicit CLoginDlg(UserInterface& messages, QWidget* parent = nullptr);
    ~CLoginDlg() override;

    // Filled by the caller before the dialog is shown.
    bool thread_mode = true;
    QString title;
    QString prompt;
    int min_length = 0;
    int max_length = 0;
    bool soft_keyboard_on = false;
    bool soft_keyboard_offered = true;  // the policy lets the user switch the soft keyboard on
    int tries_left = -1;

    // After OK: the PIN (ANSI code page bytes).
    SecureBuffer& pin() { return pin_; }

    int exec() override;

    // The keyboard (tests click it).
    CSoftKeyboardDlg* keyboard() const { return parts_.keyboard(); }

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Prepare();
    void ApplySoftKeyboard(bool on);
    void UpdateOk();
    void OnTimer();

    UserInterface& messages_;
    PinDialogParts parts_;
    SecureBuffer pin_;
    std::unique_ptr<PinField> field_;
    CSecEdit* edit_ = nullptr;
    CInputButton* button_ = nullptr;
};

}  // namespace tarnel
