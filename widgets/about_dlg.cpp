// CAboutDlg: building, translating and showing the About box.
#include "widgets/about_dlg.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "config/language_manager.h"

namespace tarnel {
namespace {

// Tags the label with its control id in the "controlId" property, which is how Label finds it
// again; the dialog, as parent, owns the label.
QLabel* AddLabel(QWidget* dialog, int id, const QString& text) {
    auto* label = new QLabel(text, dialog);
    label->setProperty("controlId", id);
    return label;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Tarnel PKI Manager"));
    setModal(true);

    auto* icon = new QLabel(this);
    QIcon appIcon = QApplication::windowIcon();
    // Falls back to the style's information icon when the application has no window icon, so the
    // icon cell is never empty.
    if (appIcon.isNull()) appIcon = style()->standardIcon(QStyle::SP_MessageBoxInformation);
    icon->setPixmap(appIcon.pixmap(32, 32));

    QLabel* product = AddLabel(this, kProductLineId, QStringLiteral("Tarnel PKI Manger V1.0"));
    QLabel* notice = AddLabel(this, kNoticeLineId, QStringLiteral("Copyright (C) HDL."));
    QLabel* other = AddLabel(this, kStaticId, QStringLiteral("Static"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setProperty("controlId", kOkId);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    // The icon spans the three text rows in column 0, and OK sits at the top of column 2.
    layout->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    layout->addWidget(product, 0, 1);
    layout->addWidget(notice, 1, 1);
    layout->addWidget(other, 2, 1);
    layout->addWidget(ok, 0, 2, Qt::AlignTop);
    // SetFixedSize sizes the dialog to its layout's size hint and keeps the user from resizing it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Translation runs once every control exists; the notice line then gets the notice text
    // appended to its translated text.
    TranslateDialog(this, kDialogId);
    // The notice line is its own (translated) text followed directly by string 1059.
    notice->setText(notice->text() +
                    TranslateText(kNoticeTextId, QStringLiteral(" All rights reserved.")));
}

// Searches every QLabel descendant and returns the first whose id matches, or nullptr; kOkId
// belongs to a QPushButton, so it never matches here.
QLabel* CAboutDlg::Label(int controlId) const {
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->property("controlId").toInt() == controlId) return label;
    }
    return nullptr;
}

QString AboutMenuText() {
    return TranslateText(kAboutMenuTextId, QStringLiteral("&About Tarnel PKI Manager..."));
}

void ShowAboutBox(QWidget* parent) {
    // exec runs a local event loop until the user closes the box; the dialog lives on the stack
    // and is destroyed on return.
    CAboutDlg dialog(parent);
    dialog.exec();
}

}  // namespace tarnel
