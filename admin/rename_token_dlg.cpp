// The rename dialog.
#include "admin/rename_token_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "admin/token_admin_operations.h"
#include "admin/token_admin_texts.h"
#include "app/dialog_units.h"
#include "token/user_interface.h"
#include "config/language_manager.h"

namespace tarnel {

namespace {

bool EndsWithBlank(const QString& text) {
    return !text.isEmpty() && text.back() == QLatin1Char(' ');
}

}  // namespace

CRenameTokenDlg::CRenameTokenDlg(UserInterface& messages, QWidget* parent)
    : QDialog(parent), messages_(messages) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(QStringLiteral("Change Token Name"));
    // Sets the control id and converts the dialog-unit rectangle to pixels, so the layout follows
    // the dialog's font.
    auto place = [this](QWidget* w, int id, int x, int y, int width, int height) {
        SetControlId(w, id);
        w->setGeometry(DialogUnitsToPixels(this, x, y, width, height));
    };
    prompt_label_ = new QLabel(QStringLiteral("Change Token Name"), this);
    prompt_label_->setWordWrap(true);
    prompt_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(prompt_label_, kIdPrompt, 10, 8, 196, 40);
    edit_ = new QLineEdit(this);
    place(edit_, kIdName, 10, 52, 196, 14);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    place(ok_, 1, 100, 76, 50, 14);
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(cancel, 2, 156, 76, 50, 14);
    setFixedSize(DialogUnitsToPixels(this, 0, 0, 216, 98).size());
    connect(ok_, &QPushButton::clicked, this, &CRenameTokenDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CRenameTokenDlg::reject);
    connect(edit_, &QLineEdit::textChanged, this, &CRenameTokenDlg::OnNameChanged);
}

// Runs once, on exec or on the first show, whichever comes first, because the caller sets prompt,
// title, max_length and name between construction and then.
void CRenameTokenDlg::Prepare() {
    if (prepared_) return;
    prepared_ = true;
    TranslateDialog(this, kResourceId);
    QString text = prompt;
    if (!text.isEmpty()) text += QStringLiteral("\r\n");
    // The hint always comes last, with an empty line between it and the prompt when there is one.
    text += QStringLiteral("\r\n") +
            TranslateText(1049, QStringLiteral("(Not full blanks or end with blank)"));
    prompt_label_->setText(text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    if (!title.isEmpty()) setWindowTitle(title);
    if (max_length > 0) {
        // The edit counts characters; the byte limit is kept while typing.
        name = QString::fromUtf8(Utf8Prefix(name, max_length));
        edit_->setMaxLength(max_length);
    }
    {
        // Blocked so that setText does not run OnNameChanged before previous_ holds the name; the
        // explicit call below then sets the OK button.
        const QSignalBlocker block(edit_);
        edit_->setText(name);
    }
    previous_ = name;
    OnNameChanged(name);
    edit_->selectAll();
    edit_->setFocus();
}

int CRenameTokenDlg::exec() {
    Prepare();
    return QDialog::exec();
}

void CRenameTokenDlg::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

void CRenameTokenDlg::OnNameChanged(const QString& text) {
    if (restoring_) return;
    // Example: with a limit of 32 and 31 ASCII bytes typed, a 'é' (2 bytes) makes 33, so the
    // 31-byte text comes back with the caret at min(32, 31) = 31.
    if (max_length > 0 && text.toUtf8().size() > max_length) {
        // The change does not fit: the text before it comes back, the caret at the limit.
        restoring_ = true;
        edit_->setText(previous_);
        edit_->setCursorPosition(std::min<int>(max_length, static_cast<int>(previous_.size())));
        restoring_ = false;
    } else {
        previous_ = text;
    }
    name = edit_->text();
    ok_->setEnabled(!name.isEmpty() && !EndsWithBlank(name));
}

void CRenameTokenDlg::accept() {
    name = edit_->text();
    // OK is already disabled for an empty name or a trailing blank, but a name made only of
    // whitespace still gets here; the message is shown and the dialog stays open.
    if (name.trimmed().isEmpty() || name.count(QLatin1Char(' ')) == name.size()) {
        messages_.ShowMessage(TranslateText(kTextVisibleCharacters,
                                            QStringLiteral("Please input VISIBLE characters")),
                              windowTitle(), kStyleInformation);
        return;
    }
    QDialog::accept();
}

}  // namespace tarnel
