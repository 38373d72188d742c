// The PIN strength rule of the change-PIN dialog: which kinds of characters a new PIN mixes
// (symbols, digits, upper and lower case letters) and how long it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel {

enum PinStrength : int { kPinWeak = -1, kPinMedium = 0, kPinStrong = 1 };

// -1 weak, 0 medium, 1 strong, for the first `length` characters of text. Characters outside
// printable ASCII belong to no class.
int EvaluatePinStrength(const std::uint8_t* text, int length);

}  // namespace tarnel
