// The change-PIN dialog.
#include "admin/change_pin_dlg.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "admin/admin_texts.h"
#include "admin/pin_field.h"
#include "admin/pin_strength.h"
#include "admin/tries_left_label.h"
#include "app/dialog_units.h"
#include "token/user_interface.h"
#include "config/language_manager.h"
#include "secure_input/input_button.h"
#include "secure_input/sec_edit.h"
#include "secure_input/soft_keyboard_dlg.h"
#include "secure_input/strength_button.h"

namespace tarnel {

namespace {

constexpr int kTimerMs = 200;
// Exclamation icon, OK button.
constexpr std::uint32_t kStyleExclamation = 0x10030;

const int kEditIds[3] = {CChangePinDlg::kIdFirstEdit, CChangePinDlg::kIdNewEdit,
                         CChangePinDlg::kIdConfirmEdit};
const int kButtonIds[3] = {CChangePinDlg::kIdFirstButton, CChangePinDlg::kIdNewButton,
                           CChangePinDlg::kIdConfirmButton};

}  // namespace

CChangePinDlg::CChangePinDlg(UserInterface& messages, QWidget* parent)
    : QDialog(parent), messages_(messages) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(QStringLiteral("Change PIN"));
    auto place = [this](QWidget* w, int id, int x, int y, int width, int height) {
        SetControlId(w, id);
        w->setGeometry(DialogUnitsToPixels(this, x, y, width, height));
    };
    prompt_label_ = new QLabel(QStringLiteral("Change PIN"), this);
    prompt_label_->setWordWrap(true);
    place(prompt_label_, kIdPrompt, 10, 8, 196, 20);
    tries_label_ = new QLabel(this);
    place(tries_label_, kIdTriesLeft, 10, 28, 196, 10);
    const char* labels[3] = {"Old PIN:", "New PIN:", "Confirm:"};
    const int label_ids[3] = {kIdOldLabel, kIdNewLabel, kIdConfirmLabel};
    const char* button_texts[3] = {"Click here", "click here", "click here"};
    for (int i = 0; i < 3; ++i) {
        const int y = 42 + i * 18;
        place(new QLabel(QString::fromLatin1(labels[i]), this), label_ids[i], 10, y + 2, 54, 10);
        auto* edit = new CSecEdit(this);
        place(edit, kEditIds[i], 66, y, 100, 14);
        auto* button = new CInputButton(this);
        button->setText(QString::fromLatin1(button_texts[i]));
        place(button, kButtonIds[i], 66, y, 100, 14);
        button->hide();
        button->setFocusPolicy(Qt::StrongFocus);
        fields_[i] = std::make_unique<PinField>(edit, button);
        edit->installEventFilter(this);
        connect(edit, &CSecEdit::secEditChanged, this, [this, i] {
            UpdateOk();
            if (i == kNew) UpdateStrength();
        });
    }
    const char* strength_texts[3] = {"Low", "Mid", "High"};
    const int strength_ids[3] = {kIdLow, kIdMid, kIdHigh};
    for (int i = 0; i < 3; ++i) {
        auto* b = new CIntButton(this);
        b->setText(QString::fromLatin1(strength_texts[i]));
        place(b, strength_ids[i], 170, 56, 40, 26);
        b->setFocusPolicy(Qt::NoFocus);
        b->hide();
        strength_[i] = b;
    }
    intensity_check_ = new QCheckBox(QStringLiteral("Check Intensity"), this);
    place(intensity_check_, kIdCheckIntensity, 10, 98, 90, 10);
    soft_check_ = new QCheckBox(QStringLiteral("Enable soft keyboard"), this);
    place(soft_check_, kIdSoftKeyboard, 104, 98, 104, 10);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    place(ok_, 1, 100, 114, 50, 14);
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(cancel, 2, 156, 114, 50, 14);
    base_size_ = DialogUnitsToPixels(this, 0, 0, 216, 136).size();
    setFixedSize(base_size_);

    keyboard_ = new CSoftKeyboardDlg(this);
    keyboard_->hide();

    connect(ok_, &QPushButton::clicked, this, &CChangePinDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CChangePinDlg::reject);
    connect(intensity_check_, &QCheckBox::toggled, this, [this](bool on) {
        check_intensity = on;
        UpdateStrength();
    });
    connect(soft_check_, &QCheckBox::toggled, this, [this](bool on) {
        ApplySoftKeyboard(on);
        if (on) {
            keyboard_->Reset();
            keyboard_->SetUp();
            intensity_check_->setFocus();
        } else {
            fields_[active_ - kIdFirstButton]->edit()->setFocus();
        }
    });
    connect(keyboard_, &CSoftKeyboardDlg::keySent, this, [this] {
        UpdateOk();
        if (active_ == kIdNewButton) UpdateStrength();
    });
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CChangePinDlg::OnTimer);
}

CChangePinDlg::~CChangePinDlg() = default;

void CChangePinDlg::Prepare() {
    if (prepared_) return;
    prepared_ = true;
    TranslateDialog(this, kResourceId);
    auto* old_label = FindControl<QLabel>(this, kIdOldLabel);
    auto* new_label = FindControl<QLabel>(this, kIdNewLabel);
    if (new_is_user && first_is_so) {
        old_label->setText(TranslateText(30041, QStringLiteral("SO PIN:")));
        new_label->setText(TranslateText(30042, QStringLiteral("New user PIN:")));
    } else if (!new_is_user && first_is_so) {
        old_label->setText(TranslateText(30038, QStringLiteral("Old SO PIN:")));
        new_label->setText(TranslateText(30039, QStringLiteral("New SO PIN:")));
    }
    prompt_label_->setText(prompt);
    ShowTriesLeft(tries_label_, tries_left);
    if (!soft_keyboard_offered) {
        soft_check_->setEnabled(false);
        soft_check_->hide();
        soft_keyboard_on = false;
    }
    if (!intensity_offered) {
        intensity_check_->setEnabled(false);
        intensity_check_->hide();
        check_intensity = false;
    }
    if (first_min <= 0) first_min = 2;
    if (first_max < first_min) first_max = first_min + 1;
    if (new_min <= 0) new_min = 2;
    if (new_max < new_min) new_max = new_min + 1;
    fields_[kFirst]->SetMaxLength(first_max);
    fields_[kNew]->SetMaxLength(new_max);
    fields_[kConfirm]->SetMaxLength(new_max);
    for (int i = 0; i < 3; ++i) {
        strength_[i]->SetLanguageId(language_id);
        strength_[i]->hide();
    }
    strength_[0]->SetColor(QColor(0xFF, 0x00, 0x00));  // COLORREF 0x0000FF
    strength_[1]->SetColor(QColor(0xC0, 0xC0, 0x00));  // COLORREF 0x00C0C0
    strength_[2]->SetColor(QColor(0x00, 0xFF, 0x00));  // COLORREF 0x00FF00
    {
        const QSignalBlocker a(intensity_check_);
        const QSignalBlocker b(soft_check_);
        intensity_check_->setChecked(check_intensity);
        soft_check_->setChecked(soft_keyboard_on);
    }
    active_ = kIdFirstButton;
    ApplySoftKeyboard(soft_keyboard_on);
    if (!title.isEmpty()) setWindowTitle(title);
    for (auto& f : fields_) f->Clear();
    ok_->setEnabled(false);
    timer_->start(kTimerMs);
    if (soft_keyboard_on) {
        intensity_check_->setFocus();
    } else {
        fields_[kFirst]->edit()->setFocus();
    }
}

int CChangePinDlg::exec() {
    Prepare();
    const int result = QDialog::exec();
    timer_->stop();
    return result;
}

void CChangePinDlg::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

bool CChangePinDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        for (int i = 0; i < 3; ++i) {
            if (watched == fields_[i]->edit()) active_ = kButtonIds[i];
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CChangePinDlg::ApplySoftKeyboard(bool on) {
    soft_keyboard_on = on;
    // Hiding the focused edit moves the focus on to the next edit: the active field stays.
    const int active = active_;
    for (auto& f : fields_) f->SetSoftKeyboard(on);
    active_ = active;
    if (on) {
        const QSize kb = keyboard_->sizeHint();
        setFixedSize(std::max(base_size_.width(), kb.width()), base_size_.height() + kb.height());
        keyboard_->setGeometry(0, base_size_.height(), kb.width(), kb.height());
        keyboard_->show();
        SetActive(active_);
    } else {
        keyboard_->hide();
        setFixedSize(base_size_);
    }
    UpdateOk();
}

void CChangePinDlg::SetActive(int field) {
    if (field >= kIdFirstEdit && field <= kIdConfirmEdit) {
        field = field == kIdFirstEdit ? kIdFirstButton
                : field == kIdNewEdit ? kIdNewButton
                                      : kIdConfirmButton;
    }
    active_ = field;
    keyboard_->Attach(fields_[field - kIdFirstButton]->button());
}

void CChangePinDlg::UpdateOk() {
    const int first = fields_[kFirst]->Length();
    const int next = fields_[kNew]->Length();
    const int confirm = fields_[kConfirm]->Length();
    bool enabled;
    if (thread_mode) {
        enabled = first >= first_min && next >= new_min && confirm >= new_min &&
                  fields_[kNew]->Bytes() == fields_[kConfirm]->Bytes();
    } else {
        enabled = first > 0 && next > 0 && confirm > 0 && first >= first_min &&
                  first <= first_max && next >= new_min && next <= new_max && next == confirm;
    }
    ok_->setEnabled(enabled);
}

void CChangePinDlg::UpdateStrength() {
    for (CIntButton* b : strength_) b->hide();
    if (!check_intensity) return;
    const SecureBuffer pin = fields_[kNew]->Bytes();
    if (pin.empty()) return;
    const int strength = EvaluatePinStrength(pin.data(), static_cast<int>(pin.size()));
    strength_[strength + 1]->show();
}

void CChangePinDlg::OnTimer() {
    if (!soft_keyboard_on) return;
    QWidget* focus = focusWidget();
    for (int i = 0; i < 3; ++i) {
        if (focus == fields_[i]->button()) {
            intensity_check_->setFocus();
            SetActive(kButtonIds[i]);
        }
    }
    UpdateOk();
    if (check_intensity) UpdateStrength();
}

void CChangePinDlg::ShowLengthMessage(bool so, int min, int max) {
    const QString text =
        so ? TranslateText(33034, QStringLiteral("Please input %d - %d bytes SO PIN"))
           : TranslateText(33035, QStringLiteral("Please input %d - %d bytes user PIN"));
    messages_.ShowMessage(FillNumbers(text, {min, max}), title.isEmpty() ? windowTitle() : title,
                          kStyleInformation);
}

void CChangePinDlg::accept() {
    // Thread mode ends only through an enabled OK; otherwise OK (or Enter) checks the limits.
    if (thread_mode && !ok_->isEnabled()) return;
    SecureBuffer first = fields_[kFirst]->Bytes();
    SecureBuffer next = fields_[kNew]->Bytes();
    const SecureBuffer confirm = fields_[kConfirm]->Bytes();
    const int first_length = static_cast<int>(first.size());
    if (!thread_mode) {
        if (first_length < first_min || (soft_keyboard_on && first_length > first_max)) {
            ShowLengthMessage(first_is_so, first_min, first_max);
            if (!soft_keyboard_on) fields_[kFirst]->edit()->setFocus();
            return;
        }
        if (static_cast<int>(next.size()) < new_min) {
            ShowLengthMessage(!new_is_user, new_min, new_max);
            if (!soft_keyboard_on) fields_[kNew]->edit()->setFocus();
            return;
        }
    }
    if (!(next == confirm)) {
        fields_[kNew]->Clear();
        fields_[kConfirm]->Clear();
        for (CIntButton* b : strength_) b->hide();
        if (soft_keyboard_on) {
            SetActive(kIdNewButton);
        } else {
            fields_[kNew]->edit()->setFocus();
            ok_->setEnabled(false);
        }
        messages_.ShowMessage(
            thread_mode ? TranslateText(33014, QStringLiteral("The new PINs are not identical. "
                                                              "Please check."))
                        : TranslateText(33014, QStringLiteral("The new PINs are not identical. "
                                                              "Please check")),
            title.isEmpty() ? windowTitle() : title, kStyleExclamation);
        return;
    }
    first_pin_ = std::move(first);
    new_pin_ = std::move(next);
    for (auto& f : fields_) f->Clear();
    QDialog::accept();
}

}  // namespace tarnel
