// InputButtonModel: the text, caret and visible-cell logic of the PIN input button, which collects
// a PIN from the soft keyboard and shows one dot per character. No drawing here; CInputButton
// paints it.
#pragma once

#include <QString>

#include "secure_input/secure_text.h"

namespace tarnel {

class InputButtonModel {
public:
    // Layout derived from the button size: cell width h - 12, dot size h - 14, font height h - 10,
    // visible cells (width - 4) / (h - 12).
    void SetLayout(int width, int height);

    void SetMaxLength(int maxLength) { maxLength_ = maxLength; }
    int maxLength() const { return maxLength_; }

    // Replaces the text (cut to the length limit) and places the caret as SetCaret does.
    void SetInputText(const QString& text, int caretPosition);
    // Empty text: caret and column 0. A positive position: caret there (at most the end), column
    // min(caret, visible cells). Zero or less: the caret moves back to the first visible cell.
    void SetCaret(int position);
    void ClearInput();
    // A character (isKey false) or an editing key code (isKey true) from the soft keyboard.
    void InputKey(int code, bool isKey);
    // The caret position for a click x pixels from the button's left edge.
    void ClickAt(int x);

    // The entered text, for the owner that submits the PIN. It is handed out only as a wiped
    // byte buffer: a QString copy would leave the PIN behind in freed memory.
    SecureBuffer GetInputTextBytes() const { return text_.ToBytes(); }
    int length() const { return static_cast<int>(text_.size()); }
    int caret() const { return caret_; }
    int caretColumn() const { return caretColumn_; }
    bool caretShown() const { return caretShown_; }
    void SetCaretShown(bool shown) { caretShown_ = shown; }

    int visibleCells() const { return visibleCells_; }
    int cellWidth() const { return cellWidth_; }
    int dotSize() const { return dotSize_; }
    int fontHeight() const { return fontHeight_; }
    int visibleDots() const;

private:
    SecureText16 text_;
    int caret_ = 0;
    int caretColumn_ = 0;
    int maxLength_ = 0;
    bool caretShown_ = false;
    int visibleCells_ = 0;
    int cellWidth_ = 1;
    int dotSize_ = 0;
    int fontHeight_ = 0;
};

}  // namespace tarnel
