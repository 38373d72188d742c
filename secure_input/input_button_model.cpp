// InputButtonModel: caret movement and editing of the PIN input button.
#include "secure_input/input_button_model.h"

#include <algorithm>

#include "secure_input/soft_keyboard_model.h"

namespace tarnel {

void InputButtonModel::SetLayout(int width, int height) {
    // A button lower than 13 pixels would give no cell at all; keep one pixel so that the
    // arithmetic below never divides by zero.
    cellWidth_ = std::max(1, height - 12);
    dotSize_ = std::max(0, height - 14);
    fontHeight_ = std::max(0, height - 10);
    visibleCells_ = std::max(0, (width - 4) / cellWidth_);
    caretColumn_ = std::min(caretColumn_, visibleCells_);
}

int InputButtonModel::visibleDots() const {
    return std::min(length(), visibleCells_);
}

void InputButtonModel::SetInputText(const QString& text, int caretPosition) {
    text_.Assign(text);
    if (maxLength_ > 0 && length() > maxLength_)
        text_.Truncate(static_cast<std::size_t>(maxLength_));
    SetCaret(caretPosition);
}

void InputButtonModel::SetCaret(int position) {
    if (text_.empty()) {
        caret_ = 0;
        caretColumn_ = 0;
        return;
    }
    if (position > 0) {
        caret_ = std::min(position, length());
        caretColumn_ = std::min(caret_, visibleCells_);
        return;
    }
    // Back to the first visible cell. The caret may belong to a longer text set earlier, so it
    // is kept inside the current one.
    caret_ = std::clamp(caret_ - caretColumn_, 0, length());
    caretColumn_ = 0;
}

void InputButtonModel::ClearInput() {
    text_.Wipe();
    caret_ = 0;
    caretColumn_ = 0;
}

void InputButtonModel::InputKey(int code, bool isKey) {
    if (!isKey) {
        if (maxLength_ > 0 && length() >= maxLength_) return;
        const auto ch = static_cast<char16_t>(code);
        if (text_.empty() || caret_ >= length()) {
            text_.Insert(text_.size(), ch);
            caret_ = length();
            caretColumn_ = std::min(length(), visibleCells_);
        } else {
            text_.Insert(static_cast<std::size_t>(caret_), ch);
            ++caret_;
            if (caretColumn_ < visibleCells_) ++caretColumn_;
        }
        caretShown_ = true;
        return;
    }
    switch (code) {
        case kVkBack:
            if (caret_ > 0) {
                text_.Erase(static_cast<std::size_t>(caret_ - 1), 1);
                --caret_;
                caretColumn_ = std::min(caret_, visibleCells_);
            } else {
                caretColumn_ = 0;
            }
            break;
        case kVkDelete:
            if (caret_ < length()) text_.Erase(static_cast<std::size_t>(caret_), 1);
            if (caret_ > length()) caret_ = length();
            break;
        case kVkHome:
            caret_ = 0;
            caretColumn_ = 0;
            break;
        case kVkEnd:
            caret_ = length();
            caretColumn_ = std::min(length(), visibleCells_);
            break;
        case kVkLeft:
            if (caret_ <= 0) {
                caret_ = 0;
                caretColumn_ = 0;
            } else {
                --caret_;
                if (--caretColumn_ < 0)
                    caretColumn_ = std::max(0, std::min(visibleCells_ - 1, length()));
            }
            break;
        case kVkRight:
            if (text_.empty()) {
                caret_ = 0;
                caretColumn_ = 0;
            } else if (++caret_ >= length()) {
                caret_ = length();
                caretColumn_ = std::min(length(), visibleCells_);
            } else if (caretColumn_ < visibleCells_) {
                ++caretColumn_;
            }
            break;
        default:  // Enter, Escape and anything else leave text and caret alone
            break;
    }
    caretShown_ = true;
}

void InputButtonModel::ClickAt(int x) {
    if (!text_.empty()) {
        if (x > length() * cellWidth_ + 2) {
            caret_ = length();
        } else {
            const int cell = std::max(0, x) / cellWidth_;
            const int rest = std::max(0, x) % cellWidth_;
            caret_ = cell + (rest > cellWidth_ / 2 ? 1 : 0);
            caret_ = std::min(caret_, visibleCells_);
        }
        // Narrow cells can round a click past the last character.
        caret_ = std::min(caret_, length());
        caretColumn_ = std::min(caret_, visibleCells_);
    }
    caretShown_ = true;
}

}  // namespace tarnel
