// Texts of the token administration that have no number of their own in the program's older
// language files; each is translated like every other text.
#pragma once

#include <QString>
#include <initializer_list>

namespace tarnel {

// Replaces each "%d" of text in turn with the next number.
inline QString FillNumbers(QString text, std::initializer_list<int> numbers) {
    qsizetype from = 0;
    for (int n : numbers) {
        const qsizetype at = text.indexOf(QStringLiteral("%d"), from);
        if (at < 0) break;
        const QString value = QString::number(n);
        text.replace(at, 2, value);
        from = at + value.size();
    }
    return text;
}

enum AdminTextId : int {
    kTextTryAgain = 34120,      // "Try again?" (the token does not tell its tries left)
    kTextNoAnswer = 34121,      // the token did not answer a PIN call in time
    kTextTriesLeft = 34122,     // "%d tries left" shown in the PIN dialogs
    kTextLastTry = 34123,       // warning in the PIN dialogs on the last try
    kTextPinLockedNow = 34124,  // the PIN dialogs when no try is left
};

}  // namespace tarnel
