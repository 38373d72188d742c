// Applying one keystroke of a secure edit to its sealed real text.
#include "secure_input/keystroke.h"

#include <algorithm>

namespace tarnel {

KeystrokeResult ApplyKeystroke(SealedText& text, KeystrokeKind kind, char16_t ch, int selStart,
                               int selEnd, int windowLength, int maxLength) {
    // Only insertions carry a character, so only they are checked for printability.
    if (kind == KeystrokeKind::Insertion && !IsPrintable(ch)) return KeystrokeResult::Ignored;
    if (selStart < 0 || selEnd < selStart || windowLength < 0) return KeystrokeResult::Ignored;

    // Every return from here on seals the text again first, so no plain copy remains.
    text.Unseal();
    SecureText16& real = text.plain();
    const std::size_t s = static_cast<std::size_t>(selStart);
    const std::size_t d = static_cast<std::size_t>(windowLength);
    if (real.size() < s) {
        text.Seal();
        return KeystrokeResult::Diverged;
    }
    // A selection end beyond the real text is clipped to its size, so the Erase calls stay in
    // range.
    std::size_t e = std::min(static_cast<std::size_t>(selEnd), real.size());

    switch (kind) {
        case KeystrokeKind::Insertion:
            // The limit only blocks a pure insertion; with a selection, the selected characters
            // are replaced.
            if (maxLength > 0 && real.size() >= static_cast<std::size_t>(maxLength) && s == e) {
                text.Seal();
                return KeystrokeResult::AtLimit;
            }
            real.Erase(s, e - s);
            // Inserts ch until the real text reaches the window length. Example: real length 3,
            // selection 1-2, window length 3: the erase leaves 2 characters and one ch is inserted
            // at position 1.
            for (std::size_t pos = s; real.size() < d; ++pos) real.Insert(pos, ch);
            break;
        case KeystrokeKind::Deletion:
            real.Erase(s, e - s);
            while (real.size() > d && s < real.size()) real.Erase(s, 1);
            break;
        case KeystrokeKind::Backspace: {
            real.Erase(s, e - s);
            std::size_t pos = s;
            // Removes characters before s, moving left, until the lengths agree or the start is
            // reached.
            while (real.size() > d && pos > 0) {
                real.Erase(pos - 1, 1);
                --pos;
            }
            break;
        }
    }
    text.Seal();
    return KeystrokeResult::Applied;
}

}  // namespace tarnel
