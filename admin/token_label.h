// The token name as the PIN prompts show it: names longer than 16 characters are cut to 16 and
// marked with "...", and cut further so that the kept part holds no '.'.
#pragma once

#include <QString>

namespace tarnel {

// The login prompt's form: the name with one blank on each side, shortened as above.
QString LoginPromptLabel(const QString& name);
// The PIN-change prompts' form: the name without blanks, shortened as above.
QString PinChangePromptLabel(const QString& name);

}  // namespace tarnel
