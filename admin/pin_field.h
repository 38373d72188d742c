// One PIN field of a PIN dialog: a secure edit for the physical keyboard and, in the same place,
// an input button for the soft keyboard. The PIN leaves the field only as a wiped byte buffer;
// switching between the two carries the text and the caret over.
#pragma once

#include "token/secure_buffer.h"

namespace tarnel {

class CInputButton;
class CSecEdit;

class PinField {
public:
    PinField(CSecEdit* edit, CInputButton* button);

    CSecEdit* edit() const { return edit_; }
    CInputButton* button() const { return button_; }

    void SetMaxLength(int length);
    // Shows the input button (true) or the edit, moving the text and the caret into it.
    void SetSoftKeyboard(bool on);
    bool soft_keyboard() const { return soft_; }

    int Length() const;
    SecureBuffer Bytes() const;
    // Caret position in the visible control.
    int Caret() const;
    // Empties both controls (the edit posts its change notification).
    void Clear();

private:
    CSecEdit* edit_;
    CInputButton* button_;
    bool soft_ = false;
};

}  // namespace tarnel
