// CChangePinDlg: asks for a first PIN (the old PIN, or the SO PIN when unblocking), a new PIN and
// its confirmation, and can show how strong the new PIN is (Low, Mid, High). Each PIN is typed
// into a secure edit or, with the soft keyboard on, clicked into the input button of the field
// that was active. In thread mode (the one the PIN operations use) OK is enabled once the lengths
// reach their minimums and the new PIN equals its confirmation; otherwise OK checks the limits
// and names what is wrong.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <memory>

#include "admin/pin_dialog_parts.h"
#include "token/secure_buffer.h"

class QCheckBox;

namespace tarnel {

class CIntButton;
class PinField;
class UserInterface;

class CChangePinDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kResourceId = 140;
    enum Control : int {
        kIdFirstEdit = 1017,
        kIdNewEdit = 1029,
        kIdConfirmEdit = 1030,
        kIdOldLabel = 1046,
        kIdNewLabel = 1047,
        kIdConfirmLabel = 1048,
        kIdFirstButton = 1089,
        kIdNewButton = 1090,
        kIdConfirmButton = 1091,
        kIdLow = 1092,
        kIdMid = 1093,
        kIdHigh = 1094,
        kIdCheckIntensity = 1096,
        kIdSoftKeyboard = 1101,
        kIdPrompt = 1105,
    };

    explicit CChangePinDlg(UserInterface& messages, QWidget* parent = nullptr);
    ~CChangePinDlg() override;

    // Filled by the caller before the dialog is shown.
    bool thread_mode = true;
    int language_id = 0;
    QString title;
    QString prompt;
    bool first_is_so = false;
    bool new_is_user = true;
    int first_min = 0;
    int first_max = 0;
    int new_min = 0;
    int new_max = 0;
    bool soft_keyboard_on = false;
    bool soft_keyboard_offered = true;
    bool check_intensity = false;
    bool intensity_offered = true;
    int tries_left = -1;

    // After OK.
    SecureBuffer& first_pin() { return first_pin_; }
    SecureBuffer& new_pin() { return new_pin_; }

    int exec() override;

    // The field the soft keyboard types into: 1089, 1090 or 1091.
    int active_field() const { return active_; }
    CSoftKeyboardDlg* keyboard() const { return parts_.keyboard(); }

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum Field { kFirst = 0, kNew = 1, kConfirm = 2 };
    void Prepare();
    void ApplySoftKeyboard(bool on);
    void UpdateOk();
    void UpdateStrength();
    void SetActive(int field);
    void OnTimer();
    void ShowLengthMessage(bool so, int min, int max);

    UserInterface& messages_;
    PinDialogParts parts_;
    SecureBuffer first_pin_;
    SecureBuffer new_pin_;
    std::array<std::unique_ptr<PinField>, 3> fields_;
    std::array<CIntButton*, 3> strength_{};  // Low, Mid, High
    QCheckBox* intensity_check_ = nullptr;
    int active_ = kIdFirstButton;
};

}  // namespace tarnel
