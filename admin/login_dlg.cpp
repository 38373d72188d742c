// The login dialog.
#include "admin/login_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "admin/admin_texts.h"
#include "admin/pin_field.h"
#include "config/language_manager.h"
#include "secure_input/input_button.h"
#include "secure_input/sec_edit.h"
#include "secure_input/soft_keyboard_dlg.h"
#include "token/user_interface.h"

namespace tarnel {

// The controls are created in tab order: prompt lines, label, edit, input button, check box, then
// OK and Cancel. The edit and the input button get the same rectangle, and the button starts
// hidden, so only one of the pair shows at a time.
CLoginDlg::CLoginDlg(UserInterface& messages, QWidget* parent)
    : QDialog(parent), messages_(messages), parts_(this, QStringLiteral("Login")) {
    parts_.AddTopLines(kIdPrompt, QString(), 36, 46);
    parts_.prompt_label()->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* user_label = new QLabel(QStringLiteral("user PIN:"), this);
    parts_.Place(user_label, kIdUserPinLabel, 10, 62, 50, 10);
    edit_ = new CSecEdit(this);
    parts_.Place(edit_, kIdEdit, 62, 60, 144, 14);
    button_ = new CInputButton(this);
    button_->setText(QStringLiteral("Click here"));
    parts_.Place(button_, kIdInputButton, 62, 60, 144, 14);
    button_->hide();
    parts_.AddSoftKeyboardCheck(kIdSoftKeyboard, QStringLiteral("Enable soft keypoard"), 10, 80,
                                130);
    // While the dialog is open, the shared timer calls OnTimer every 200 ms.
    parts_.AddButtons(96, 118, [this] { OnTimer(); });
    // The field is built only after both of its controls exist, because it switches text and
    // visibility between them.
    field_ = std::make_unique<PinField>(edit_, button_);

    connect(edit_, &CSecEdit::secEditChanged, this, [this] { UpdateOk(); });
    parts_.OnSoftKeyboardToggled([this](bool on) { ApplySoftKeyboard(on); }, parts_.ok(),
                                 [this]() -> QWidget* { return edit_; });
    // Keys sent by the soft keyboard change the input button, not the edit, so secEditChanged
    // never fires for them. OK is refreshed here instead.
    connect(parts_.keyboard(), &CSoftKeyboardDlg::keySent, this, [this] { UpdateOk(); });
}

CLoginDlg::~CLoginDlg() = default;

// BeginPrepare lets this run only once, whether exec or showEvent calls it first. Lengths the
// caller left unset are filled in. For example, min 0 and max 0 become 2 and 3, and min 4 with max
// 0 becomes 4 and 5.
void CLoginDlg::Prepare() {
    if (!parts_.BeginPrepare(kResourceId)) return;
    if (min_length <= 0) min_length = 2;
    if (max_length < min_length) max_length = min_length + 1;
    field_->SetMaxLength(max_length);
    parts_.keyboard()->Attach(button_);
    parts_.ShowPrompt(prompt, tries_left, soft_keyboard_offered, soft_keyboard_on);
    // This runs after ShowPrompt, which may clear soft_keyboard_on and sets the check box with its
    // signals blocked. This call is what actually switches the field.
    ApplySoftKeyboard(soft_keyboard_on);
    field_->Clear();
    // Start disables OK last, and the field is already empty, so OK stays off until enough
    // characters are typed.
    parts_.Start(title);
    (soft_keyboard_on ? static_cast<QWidget*>(parts_.ok()) : edit_)->setFocus();
}

// The timer is stopped only after the modal loop returns.
int CLoginDlg::exec() {
    Prepare();
    const int result = QDialog::exec();
    parts_.Stop();
    return result;
}

void CLoginDlg::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

void CLoginDlg::ApplySoftKeyboard(bool on) {
    soft_keyboard_on = on;
    field_->SetSoftKeyboard(on);
    parts_.ShowKeyboard(on);
    UpdateOk();
}

// Only the minimum is checked here. The field's maximum length stops input beyond max_length.
void CLoginDlg::UpdateOk() {
    parts_.ok()->setEnabled(field_->Length() >= min_length);
}

// While the soft keyboard is on, focus is moved off the input button to the check box. The OK
// state is also polled.
void CLoginDlg::OnTimer() {
    if (!soft_keyboard_on) return;
    if (focusWidget() == button_) parts_.soft_check()->setFocus();
    UpdateOk();
}

void CLoginDlg::accept() {
    // Thread mode ends only through an enabled OK; otherwise OK (or Enter) checks the limits.
    if (thread_mode && !parts_.ok()->isEnabled()) return;
    SecureBuffer pin = field_->Bytes();
    const int length = static_cast<int>(pin.size());
    // Outside thread mode, a PIN outside the limits leaves the dialog open. A message gives
    // min_length and max_length.
    if (!thread_mode && (length < min_length || length > max_length)) {
        const QString text =
            FillNumbers(TranslateText(33035, QStringLiteral("Please input %d - %d bytes user PIN")),
                        {min_length, max_length});
        messages_.ShowMessage(text, parts_.MessageTitle(title), kStyleInformation);
        return;
    }
    // The PIN is moved out and both controls are emptied before the dialog closes.
    pin_ = std::move(pin);
    field_->Clear();
    QDialog::accept();
}

}  // namespace tarnel
