// The PIN strength rule.
#include "admin/pin_strength.h"

namespace tarnel {

namespace {

// Flag values, so a PIN's mix of character kinds is the OR of the classes of its characters.
enum CharClass : unsigned { kSymbol = 1, kDigit = 2, kUpper = 4, kLower = 8 };

unsigned ClassOf(std::uint8_t c) {
    // Symbols are the printable ASCII punctuation runs from the blank (32) to '~' (126) that lie
    // around the digits and letters; control codes, 127 and bytes above 127 fall through to class
    // 0 and add nothing to the mix.
    if ((c >= 32 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
        (c >= 123 && c <= 126)) {
        return kSymbol;
    }
    if (c >= '0' && c <= '9') return kDigit;
    if (c >= 'A' && c <= 'Z') return kUpper;
    if (c >= 'a' && c <= 'z') return kLower;
    return 0;
}

}  // namespace

int EvaluatePinStrength(const std::uint8_t* text, int length) {
    if (length <= 0 || !text) return kPinWeak;
    unsigned bits = 0;
    for (int i = 0; i < length; ++i) bits |= ClassOf(text[i]);
    // One to three characters are weak whatever their mix.
    if (length <= 3) return kPinWeak;
    // Example: "ab1!" (length 4) mixes symbol, digit and lower case and is strong, while "abCD"
    // (upper and lower) stays medium until it has 17 characters.
    switch (bits) {
        case kSymbol:
        case kDigit | kUpper:
        case kDigit | kLower:
        case kUpper | kLower:
            return length > 16 ? kPinStrong : kPinMedium;
        case kSymbol | kDigit:
        case kSymbol | kUpper:
        case kSymbol | kLower:
            return length > 8 ? kPinStrong : kPinMedium;
        case kSymbol | kUpper | kLower:
            return length > 4 ? kPinStrong : kPinMedium;
        case kSymbol | kDigit | kUpper:
        case kSymbol | kDigit | kLower:
        case kDigit | kUpper | kLower:
        case kSymbol | kDigit | kUpper | kLower:
            return kPinStrong;
        // Example: "123456789" is digits only and weak; the same kind of PIN with 17 digits is
        // medium.
        default:  // no class, or a single class of letters or digits
            return length <= 16 ? kPinWeak : kPinMedium;
    }
}

}  // namespace tarnel
