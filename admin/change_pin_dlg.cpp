// The change-PIN dialog.
#include "admin/change_pin_dlg.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>

#include "admin/admin_texts.h"
#include "admin/pin_field.h"
#include "admin/pin_strength.h"
#include "app/dialog_units.h"
#include "config/language_manager.h"
#include "secure_input/input_button.h"
#include "secure_input/sec_edit.h"
#include "secure_input/soft_keyboard_dlg.h"
#include "secure_input/strength_button.h"
#include "token/user_interface.h"

namespace tarnel {

namespace {

// Exclamation icon, OK button.
constexpr std::uint32_t kStyleExclamation = 0x10030;

// Parallel to kButtonIds and indexed by kFirst, kNew and kConfirm, so entry i of each table
// belongs to the same field.
const int kEditIds[3] = {CChangePinDlg::kIdFirstEdit, CChangePinDlg::kIdNewEdit,
                         CChangePinDlg::kIdConfirmEdit};
const int kButtonIds[3] = {CChangePinDlg::kIdFirstButton, CChangePinDlg::kIdNewButton,
                           CChangePinDlg::kIdConfirmButton};

}  // namespace

// Each row puts a secure edit and an input button at the same place (66, y, 100, 14), with the
// button hidden at first, and a PinField holds the pair. The rows start at y = 42, 60 and 78.
CChangePinDlg::CChangePinDlg(UserInterface& messages, QWidget* parent)
    : QDialog(parent), messages_(messages), parts_(this, QStringLiteral("Change PIN")) {
    parts_.AddTopLines(kIdPrompt, QStringLiteral("Change PIN"), 20, 28);
    const char* labels[3] = {"Old PIN:", "New PIN:", "Confirm:"};
    const int label_ids[3] = {kIdOldLabel, kIdNewLabel, kIdConfirmLabel};
    const char* button_texts[3] = {"Click here", "click here", "click here"};
    for (int i = 0; i < 3; ++i) {
        const int y = 42 + i * 18;
        parts_.Place(new QLabel(QString::fromLatin1(labels[i]), this), label_ids[i], 10, y + 2, 54,
                     10);
        auto* edit = new CSecEdit(this);
        parts_.Place(edit, kEditIds[i], 66, y, 100, 14);
        auto* button = new CInputButton(this);
        button->setText(QString::fromLatin1(button_texts[i]));
        parts_.Place(button, kButtonIds[i], 66, y, 100, 14);
        button->hide();
        button->setFocusPolicy(Qt::StrongFocus);
        fields_[i] = std::make_unique<PinField>(edit, button);
        edit->installEventFilter(this);
        // i is captured by value. Every change rechecks OK, but only a change in the new PIN's
        // field redraws the strength.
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
        // All three strength buttons share one place, so UpdateStrength shows at most one of them.
        parts_.Place(b, strength_ids[i], 170, 56, 40, 26);
        b->setFocusPolicy(Qt::NoFocus);
        b->hide();
        strength_[i] = b;
    }
    intensity_check_ = new QCheckBox(QStringLiteral("Check Intensity"), this);
    parts_.Place(intensity_check_, kIdCheckIntensity, 10, 98, 90, 10);
    parts_.AddSoftKeyboardCheck(kIdSoftKeyboard, QStringLiteral("Enable soft keyboard"), 104, 98,
                                104);
    parts_.AddButtons(114, 136, [this] { OnTimer(); });

    connect(intensity_check_, &QCheckBox::toggled, this, [this](bool on) {
        check_intensity = on;
        UpdateStrength();
    });
    // The last callback returns the edit of the active field: active_ - kIdFirstButton turns 1089,
    // 1090 or 1091 into index 0, 1 or 2.
    parts_.OnSoftKeyboardToggled(
        [this](bool on) { ApplySoftKeyboard(on); }, intensity_check_,
        [this]() -> QWidget* { return fields_[active_ - kIdFirstButton]->edit(); });
    // Keys from the soft keyboard recheck OK, and redraw the strength when the new PIN's button is
    // the active one.
    connect(parts_.keyboard(), &CSoftKeyboardDlg::keySent, this, [this] {
        UpdateOk();
        if (active_ == kIdNewButton) UpdateStrength();
    });
}

CChangePinDlg::~CChangePinDlg() = default;

// Prepare runs from both exec and showEvent. It does nothing more when BeginPrepare returns false.
void CChangePinDlg::Prepare() {
    if (!parts_.BeginPrepare(kResourceId)) return;
    auto* old_label = FindControl<QLabel>(this, kIdOldLabel);
    auto* new_label = FindControl<QLabel>(this, kIdNewLabel);
    // The labels change only when the first PIN is the SO PIN; otherwise they keep the texts set
    // in the constructor.
    if (new_is_user && first_is_so) {
        old_label->setText(TranslateText(30041, QStringLiteral("SO PIN:")));
        new_label->setText(TranslateText(30042, QStringLiteral("New user PIN:")));
    } else if (!new_is_user && first_is_so) {
        old_label->setText(TranslateText(30038, QStringLiteral("Old SO PIN:")));
        new_label->setText(TranslateText(30039, QStringLiteral("New SO PIN:")));
    }
    parts_.ShowPrompt(prompt, tries_left, soft_keyboard_offered, soft_keyboard_on);
    if (!intensity_offered) {
        intensity_check_->setEnabled(false);
        intensity_check_->hide();
        check_intensity = false;
    }
    // The limits are made usable: min 0 and max 0 become 2 and 3, while min 4 and max 8 stay as
    // they are. The confirmation takes the new PIN's maximum.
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
        const QSignalBlocker block(intensity_check_);
        intensity_check_->setChecked(check_intensity);
    }
    // Resetting to the first field comes before ApplySoftKeyboard, so with the soft keyboard on,
    // the keyboard attaches to the first PIN's button.
    active_ = kIdFirstButton;
    ApplySoftKeyboard(soft_keyboard_on);
    for (auto& f : fields_) f->Clear();
    parts_.Start(title);
    // With the soft keyboard on, focus rests on the check box, the same place OnTimer moves it to.
    if (soft_keyboard_on) {
        intensity_check_->setFocus();
    } else {
        fields_[kFirst]->edit()->setFocus();
    }
}

int CChangePinDlg::exec() {
    Prepare();
    const int result = QDialog::exec();
    // parts_.Stop runs only once the dialog has closed, whatever the result.
    parts_.Stop();
    return result;
}

void CChangePinDlg::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

// When an edit gains focus, its field becomes the active one (stored as that field's button id).
// The event still goes on to QDialog.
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
    parts_.ShowKeyboard(on);
    // The keyboard is attached again only when it is on, to the field that was active before the
    // change.
    if (on) SetActive(active_);
    UpdateOk();
}

// Takes either an edit id or a button id and maps edits to their buttons: kIdNewEdit (1029)
// becomes 1090, which is index 1. Any id outside these six would index past fields_.
void CChangePinDlg::SetActive(int field) {
    if (field >= kIdFirstEdit && field <= kIdConfirmEdit) {
        field = field == kIdFirstEdit ? kIdFirstButton
                : field == kIdNewEdit ? kIdNewButton
                                      : kIdConfirmButton;
    }
    active_ = field;
    parts_.keyboard()->Attach(fields_[field - kIdFirstButton]->button());
}

void CChangePinDlg::UpdateOk() {
    const int first = fields_[kFirst]->Length();
    const int next = fields_[kNew]->Length();
    const int confirm = fields_[kConfirm]->Length();
    bool enabled;
    // In thread mode OK needs the minimum lengths and the same bytes in the new PIN and its
    // confirmation. Otherwise the lengths must lie within both limits and only the two new lengths
    // must match. With new_min 4 and new_max 8, "1234" against "5678" enables OK only outside
    // thread mode, and accept then catches the mismatch.
    if (thread_mode) {
        enabled = first >= first_min && next >= new_min && confirm >= new_min &&
                  fields_[kNew]->Bytes() == fields_[kConfirm]->Bytes();
    } else {
        enabled = first > 0 && next > 0 && confirm > 0 && first >= first_min &&
                  first <= first_max && next >= new_min && next <= new_max && next == confirm;
    }
    parts_.ok()->setEnabled(enabled);
}

void CChangePinDlg::UpdateStrength() {
    for (CIntButton* b : strength_) b->hide();
    if (!check_intensity) return;
    const SecureBuffer pin = fields_[kNew]->Bytes();
    if (pin.empty()) return;
    // The score plus one picks the button, so -1 shows Low, 0 Mid and 1 High.
    const int strength = EvaluatePinStrength(pin.data(), static_cast<int>(pin.size()));
    strength_[strength + 1]->show();
}

// Only with the soft keyboard on: when a field's input button holds the focus, that field becomes
// the keyboard's target and the focus moves to the check box. OK and the strength are then
// refreshed.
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
    // FillNumbers fills the minimum first, then the maximum; with 4 and 8 the SO text reads
    // "Please input 4 - 8 bytes SO PIN".
    messages_.ShowMessage(FillNumbers(text, {min, max}), parts_.MessageTitle(title),
                          kStyleInformation);
}

void CChangePinDlg::accept() {
    // Thread mode ends only through an enabled OK; otherwise OK (or Enter) checks the limits.
    if (thread_mode && !parts_.ok()->isEnabled()) return;
    SecureBuffer first = fields_[kFirst]->Bytes();
    SecureBuffer next = fields_[kNew]->Bytes();
    const SecureBuffer confirm = fields_[kConfirm]->Bytes();
    const int first_length = static_cast<int>(first.size());
    // Outside thread mode, the first PIN's maximum is checked here only with the soft keyboard on,
    // and the new PIN is checked only against its minimum.
    if (!thread_mode) {
        if (first_length < first_min || (soft_keyboard_on && first_length > first_max)) {
            ShowLengthMessage(first_is_so, first_min, first_max);
            if (!soft_keyboard_on) fields_[kFirst]->edit()->setFocus();
            return;
        }
        if (static_cast<int>(next.size()) < new_min) {
            // The new PIN counts as an SO PIN when new_is_user is false, which picks the SO
            // wording.
            ShowLengthMessage(!new_is_user, new_min, new_max);
            if (!soft_keyboard_on) fields_[kNew]->edit()->setFocus();
            return;
        }
    }
    // On a mismatch both new fields are cleared, the strength is hidden and input goes back to the
    // new PIN. OK is disabled here only without the soft keyboard; with it, UpdateOk decides on
    // the next refresh.
    if (!(next == confirm)) {
        fields_[kNew]->Clear();
        fields_[kConfirm]->Clear();
        for (CIntButton* b : strength_) b->hide();
        if (soft_keyboard_on) {
            SetActive(kIdNewButton);
        } else {
            fields_[kNew]->edit()->setFocus();
            parts_.ok()->setEnabled(false);
        }
        messages_.ShowMessage(
            thread_mode ? TranslateText(33014, QStringLiteral("The new PINs are not identical. "
                                                              "Please check."))
                        : TranslateText(33014, QStringLiteral("The new PINs are not identical. "
                                                              "Please check")),
            parts_.MessageTitle(title), kStyleExclamation);
        return;
    }
    // The PINs move into the members that first_pin() and new_pin() hand out, and only then are
    // the fields cleared.
    first_pin_ = std::move(first);
    new_pin_ = std::move(next);
    for (auto& f : fields_) f->Clear();
    QDialog::accept();
}

}  // namespace tarnel
