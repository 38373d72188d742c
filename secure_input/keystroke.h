// Applying one keystroke of a secure edit to its sealed real text. The edit window (which shows
// only asterisks) has already processed the key; from the selection before the key and the window
// text length after it, the real text is edited so that both lengths agree again.
#pragma once

#include "secure_input/sealed_text.h"

namespace tarnel {

enum class KeystrokeKind { Insertion, Deletion, Backspace };

enum class KeystrokeResult {
    Applied,   // the real text changed and was sealed again; the owner posts its notification
    Ignored,   // not a printable character: nothing changed
    AtLimit,   // insertion at the length limit with no selection: nothing changed
    Diverged,  // the real text is shorter than the selection start: nothing changed
};

// Printable means a character code from 32 to 126.
constexpr bool IsPrintable(char16_t ch) {
    return ch >= 32 && ch <= 126;
}

// selStart/selEnd: the window selection before the key; windowLength: the window text length
// after it; maxLength: the edit's length limit (0 or less: none). ch is the typed character for
// an insertion and ignored for the other kinds. Leaves no plain copy behind on any path.
KeystrokeResult ApplyKeystroke(SealedText& text, KeystrokeKind kind, char16_t ch, int selStart,
                               int selEnd, int windowLength, int maxLength);

}  // namespace tarnel
