// The line of the PIN dialogs that tells how many tries the PIN has left before the user types:
// plain while several are left, a red warning on the last one and when none is left, hidden when
// the token does not tell.
#pragma once

class QLabel;

namespace tarnel {

// Control id of the line (no id of the older dialog templates uses it).
inline constexpr int kIdTriesLeft = 1201;

void ShowTriesLeft(QLabel* label, int tries_left);

}  // namespace tarnel
