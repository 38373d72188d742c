// secure-input-demo: shows a dialog with a secure edit, an input button, the soft keyboard and the
// three strength buttons. With a file name argument it renders the dialog into that PNG file
// instead (works offscreen: QT_QPA_PLATFORM=offscreen).
#include <QApplication>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>

#include "secure_input/input_button.h"
#include "secure_input/sec_edit.h"
#include "secure_input/soft_keyboard_dlg.h"
#include "secure_input/strength_button.h"

using namespace tarnel;

// With a file name argument main renders the dialog into that PNG and returns 0, or 1 when saving
// fails; without one it shows the dialog and runs the event loop.
int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("PIN entry"));

    auto* edit = new CSecEditCtrl(&dialog);
    // ControlId reads this dynamic property, and secEditChanged carries it to the owner.
    edit->setProperty("controlId", 1001);
    // The limit is set before SetText because SetText cuts its text to the limit; with 16, "1234"
    // stays whole and the window shows four password characters.
    edit->SetLimitText(16);
    edit->SetText(QStringLiteral("1234"));

    auto* input = new CInputButtonCtrl(&dialog);
    input->setProperty("controlId", 1002);
    input->setFixedHeight(24);
    input->SetMaxLength(16);
    input->SetInputText(QStringLiteral("123456"), 6);
    input->BlinkCaret();

    // The clock always returns the same value, so the keyboard model sees one fixed time.
    auto* keyboard = new CSoftKeyboardDlg(&dialog, [] { return std::int64_t{1765500000}; });
    keyboard->setFixedSize(keyboard->sizeHint());
    // After Attach, each key click is first passed to input's InputKey and then emitted as
    // keySent.
    keyboard->Attach(input);

    auto* strength = new QHBoxLayout;
    strength->addWidget(new QLabel(QStringLiteral("PIN strength:"), &dialog));
    const struct {
        const char* caption;
        QColor color;
    } steps[] = {{"Low", QColor(0xD0, 0x30, 0x30)},
                 {"Mid", QColor(0xE0, 0xA0, 0x20)},
                 {"High", QColor(0x30, 0xA0, 0x40)}};
    // Each strength step becomes a fixed 48 by 48 button with its caption and color, in Low, Mid,
    // High order.
    for (const auto& step : steps) {
        auto* button = new CIntButton(&dialog);
        button->setText(QString::fromLatin1(step.caption));
        button->SetColor(step.color);
        button->setFixedSize(48, 48);
        strength->addWidget(button);
    }
    strength->addStretch();

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("PIN (keyboard):"), edit);
    form->addRow(QStringLiteral("PIN (soft keyboard):"), input);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(form);
    layout->addWidget(keyboard);
    layout->addLayout(strength);

    if (argc > 1) {
        // The dialog is never shown on this path, so adjustSize applies the layout's size before
        // grab renders it.
        dialog.adjustSize();
        if (!dialog.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
        return 0;
    }
    dialog.show();
    return app.exec();
}
