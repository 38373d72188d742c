// The login dialog.
#include "admin/login_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "admin/admin_texts.h"
#include "admin/pin_field.h"
#include "admin/tries_left_label.h"
#include "app/dialog_units.h"
#include "token/user_interface.h"
#include "config/language_manager.h"
#include "secure_input/input_button.h"
#include "secure_input/sec_edit.h"
#include "secure_input/soft_keyboard_dlg.h"

namespace tarnel {

namespace {
constexpr int kTimerMs = 200;
}  // namespace

CLoginDlg::CLoginDlg(UserInterface& messages, QWidget* parent)
    : QDialog(parent), messages_(messages) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(QStringLiteral("Login"));
    auto place = [this](QWidget* w, int id, int x, int y, int width, int height) {
        SetControlId(w, id);
        w->setGeometry(DialogUnitsToPixels(this, x, y, width, height));
    };
    prompt_label_ = new QLabel(this);
    prompt_label_->setWordWrap(true);
    prompt_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(prompt_label_, kIdPrompt, 10, 8, 196, 36);
    tries_label_ = new QLabel(this);
    place(tries_label_, kIdTriesLeft, 10, 46, 196, 10);
    auto* user_label = new QLabel(QStringLiteral("user PIN:"), this);
    place(user_label, kIdUserPinLabel, 10, 62, 50, 10);
    edit_ = new CSecEdit(this);
    place(edit_, kIdEdit, 62, 60, 144, 14);
    button_ = new CInputButton(this);
    button_->setText(QStringLiteral("Click here"));
    place(button_, kIdInputButton, 62, 60, 144, 14);
    button_->hide();
    soft_check_ = new QCheckBox(QStringLiteral("Enable soft keypoard"), this);
    place(soft_check_, kIdSoftKeyboard, 10, 80, 130, 10);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    place(ok_, 1, 100, 96, 50, 14);
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(cancel, 2, 156, 96, 50, 14);
    base_size_ = DialogUnitsToPixels(this, 0, 0, 216, 118).size();
    setFixedSize(base_size_);

    keyboard_ = new CSoftKeyboardDlg(this);
    keyboard_->hide();
    field_ = std::make_unique<PinField>(edit_, button_);

    connect(ok_, &QPushButton::clicked, this, &CLoginDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CLoginDlg::reject);
    connect(edit_, &CSecEdit::secEditChanged, this, [this] { UpdateOk(); });
    connect(soft_check_, &QCheckBox::toggled, this, [this](bool on) {
        ApplySoftKeyboard(on);
        if (on) {
            keyboard_->Reset();
            keyboard_->SetUp();
            ok_->setFocus();
        } else {
            edit_->setFocus();
        }
    });
    connect(keyboard_, &CSoftKeyboardDlg::keySent, this, [this] { UpdateOk(); });
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CLoginDlg::OnTimer);
}

CLoginDlg::~CLoginDlg() = default;

void CLoginDlg::Prepare() {
    if (prepared_) return;
    prepared_ = true;
    TranslateDialog(this, kResourceId);
    if (min_length <= 0) min_length = 2;
    if (max_length < min_length) max_length = min_length + 1;
    field_->SetMaxLength(max_length);
    keyboard_->Attach(button_);
    prompt_label_->setText(prompt);
    ShowTriesLeft(tries_label_, tries_left);
    if (!soft_keyboard_offered) {
        soft_check_->setEnabled(false);
        soft_check_->hide();
        soft_keyboard_on = false;
    }
    {
        const QSignalBlocker block(soft_check_);
        soft_check_->setChecked(soft_keyboard_on);
    }
    ApplySoftKeyboard(soft_keyboard_on);
    if (!title.isEmpty()) setWindowTitle(title);
    field_->Clear();
    ok_->setEnabled(false);
    timer_->start(kTimerMs);
    (soft_keyboard_on ? static_cast<QWidget*>(ok_) : edit_)->setFocus();
}

int CLoginDlg::exec() {
    Prepare();
    const int result = QDialog::exec();
    timer_->stop();
    return result;
}

void CLoginDlg::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

void CLoginDlg::ApplySoftKeyboard(bool on) {
    soft_keyboard_on = on;
    field_->SetSoftKeyboard(on);
    if (on) {
        const QSize kb = keyboard_->sizeHint();
        setFixedSize(std::max(base_size_.width(), kb.width()), base_size_.height() + kb.height());
        keyboard_->setGeometry(0, base_size_.height(), kb.width(), kb.height());
        keyboard_->show();
    } else {
        keyboard_->hide();
        setFixedSize(base_size_);
    }
    UpdateOk();
}

void CLoginDlg::UpdateOk() {
    ok_->setEnabled(field_->Length() >= min_length);
}

void CLoginDlg::OnTimer() {
    if (!soft_keyboard_on) return;
    if (focusWidget() == button_) soft_check_->setFocus();
    UpdateOk();
}

void CLoginDlg::accept() {
    // Thread mode ends only through an enabled OK; otherwise OK (or Enter) checks the limits.
    if (thread_mode && !ok_->isEnabled()) return;
    SecureBuffer pin = field_->Bytes();
    const int length = static_cast<int>(pin.size());
    if (!thread_mode && (length < min_length || length > max_length)) {
        const QString text =
            FillNumbers(TranslateText(33035, QStringLiteral("Please input %d - %d bytes user PIN")),
                        {min_length, max_length});
        messages_.ShowMessage(text, title.isEmpty() ? windowTitle() : title, kStyleInformation);
        return;
    }
    pin_ = std::move(pin);
    field_->Clear();
    QDialog::accept();
}

}  // namespace tarnel
