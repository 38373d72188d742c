// A PIN field: secure edit and input button.
#include "admin/pin_field.h"

#include <QString>

#include "secure_input/input_button.h"
#include "secure_input/sec_edit.h"

namespace tarnel {

namespace {

// The input button's text, handed out as a wiped buffer.
SecureBuffer ButtonBytes(const CInputButton& button) { return button.GetInputTextBytes(); }

// The controls take text to set only as a QString: it is built from the bytes, handed over and
// overwritten before it is released.
template <typename Setter>
void WithText(const SecureBuffer& bytes, Setter set) {
    QString text(static_cast<qsizetype>(bytes.size()), QChar(0));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[static_cast<qsizetype>(i)] = QChar(static_cast<char16_t>(bytes.data()[i]));
    }
    set(text);
    text.fill(QChar(0));
}

}  // namespace

PinField::PinField(CSecEdit* edit, CInputButton* button) : edit_(edit), button_(button) {}

void PinField::SetMaxLength(int length) {
    edit_->setMaxLength(length);
    button_->SetMaxLength(length);
}

void PinField::SetSoftKeyboard(bool on) {
    if (on == soft_) {
        edit_->setVisible(!on);
        button_->setVisible(on);
        return;
    }
    if (on) {
        const int caret =
            edit_->hasSelectedText() ? edit_->selectionEnd() : edit_->cursorPosition();
        const SecureBuffer bytes = edit_->GetTextBytes();
        WithText(bytes, [&](const QString& text) { button_->SetInputText(text, caret); });
        button_->SetCaret(caret);
    } else {
        const int caret = button_->model().caret();
        const SecureBuffer bytes = ButtonBytes(*button_);
        WithText(bytes, [&](const QString& text) { edit_->SetText(text); });
        edit_->setSelection(caret, 0);
        edit_->setCursorPosition(caret);
    }
    soft_ = on;
    edit_->setVisible(!on);
    button_->setVisible(on);
}

int PinField::Length() const {
    return soft_ ? button_->model().length() : edit_->GetTextLength();
}

SecureBuffer PinField::Bytes() const {
    return soft_ ? ButtonBytes(*button_) : edit_->GetTextBytes();
}

int PinField::Caret() const {
    return soft_ ? button_->model().caret() : edit_->cursorPosition();
}

void PinField::Clear() {
    edit_->Clear();
    button_->ClearInput();
}

}  // namespace tarnel
