// The tries-left line of the PIN dialogs.
#include "admin/tries_left_label.h"

#include <QLabel>

#include "admin/admin_texts.h"
#include "config/language_manager.h"

namespace tarnel {

void ShowTriesLeft(QLabel* label, int tries_left) {
    // A negative count means unknown; the line is hidden rather than showing a number.
    if (tries_left < 0) {
        label->hide();
        return;
    }
    QString text;
    if (tries_left == 0) {
        text = TranslateText(kTextPinLockedNow, QStringLiteral("No tries left: the PIN is locked"));
    } else if (tries_left == 1) {
        text = TranslateText(kTextLastTry,
                             QStringLiteral("Last try! A wrong PIN now locks the token"));
    } else {
        text = TranslateText(kTextTriesLeft, QStringLiteral("%d tries left"));
        text.replace(QStringLiteral("%d"), QString::number(tries_left));
    }
    label->setText(text);
    // Both the last try and the locked state are red and bold; the style is cleared otherwise, so
    // a label that was red before turns plain again.
    label->setStyleSheet(tries_left <= 1 ? QStringLiteral("color: #c00000; font-weight: bold;")
                                         : QString());
    // Needed because an earlier call with an unknown count may have hidden the line.
    label->show();
}

}  // namespace tarnel
