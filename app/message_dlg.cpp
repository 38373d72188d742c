// The manager's message box.
#include "app/message_dlg.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextOption>

#include "app/dialog_units.h"
#include "token/user_interface.h"
#include "config/language_manager.h"

namespace tarnel {

CMessageDlg::CMessageDlg(const QString& text, const QString& caption, std::uint32_t style,
                         QWidget* parent)
    : QDialog(parent), yes_no_((style & kMbYesNo) != 0) {
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(QStringLiteral("Dialog"));
    // Every geometry below is given in dialog units and scaled by this dialog's font, so the
    // layout grows with the font.
    setFixedSize(DialogUnitsToPixels(this, 0, 0, 277, 81).size());

    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().pixmap(32, 32));
    icon->setGeometry(DialogUnitsToPixels(this, 14, 13, 20, 20));

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    rule->setGeometry(DialogUnitsToPixels(this, 15, 54, 248, 2));

    text_ = new QPlainTextEdit(this);
    SetControlId(text_, kTextId);
    text_->setReadOnly(true);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setBackgroundVisible(false);
    text_->viewport()->setAutoFillBackground(false);
    text_->setGeometry(DialogUnitsToPixels(this, 44, 13, 214, 39));
    QTextOption option = text_->document()->defaultTextOption();
    option.setAlignment(Qt::AlignRight);
    text_->document()->setDefaultTextOption(option);

    first_ = new QPushButton(QStringLiteral("OK"), this);
    SetControlId(first_, 1);
    first_->setGeometry(DialogUnitsToPixels(this, 145, 59, 50, 14));
    second_ = new QPushButton(QStringLiteral("Cancel"), this);
    SetControlId(second_, 2);
    second_->setGeometry(DialogUnitsToPixels(this, 212, 59, 50, 14));

    // Translation runs before the caption, body and button texts are set, so those come from the
    // caller and the answer texts rather than from the dialog translation.
    TranslateDialog(this, kResourceId);
    setWindowTitle(caption);
    // Messages are written with "\r\n" line breaks; the edit control shows each as a new line.
    QString body = text;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text_->setPlainText(body);

    // In yes/no mode the first button returns kIdYes, while the second button, Escape and closing
    // return kIdNo. Otherwise only OK is shown; it returns kIdOk, and Escape or closing returns
    // kIdCancel.
    if (yes_no_) {
        first_->setText(TranslateText(30026, QStringLiteral("YES")));
        second_->setText(TranslateText(30027, QStringLiteral("NO")));
        connect(second_, &QPushButton::clicked, this, &CMessageDlg::reject);
        // No is the default answer of every question.
        second_->setDefault(true);
    } else {
        first_->setText(TranslateText(1, QStringLiteral("OK")));
        second_->hide();
        // The lone OK takes the hidden Cancel button's place at the right edge.
        first_->setGeometry(second_->geometry());
        first_->setDefault(true);
    }
    connect(first_, &QPushButton::clicked, this, &CMessageDlg::OnFirstButton);
}

void CMessageDlg::OnFirstButton() {
    done(yes_no_ ? kIdYes : kIdOk);
}

// Overridden so that Escape and the close button give the same code as the second button.
void CMessageDlg::reject() {
    done(yes_no_ ? kIdNo : kIdCancel);
}

// Runs after the base show, so the frame size includes the title bar. The window is centred
// horizontally and placed a third of the way down the screen.
void CMessageDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    const QSize size = frameGeometry().size();
    move(area.x() + (area.width() - size.width()) / 2,
         area.y() + (area.height() - size.height()) / 3);
}

// Returns kMessageFailed when no QApplication exists. Otherwise it returns the code passed to
// done, and the parent falls back to the active window, which may be null.
int ShowMessage(const QString& text, const QString& caption, std::uint32_t style, QWidget* parent) {
    if (!QApplication::instance()) return kMessageFailed;
    if (!parent) parent = QApplication::activeWindow();
    CMessageDlg dlg(text, caption, style, parent);
    return dlg.exec();
}

}  // namespace tarnel
