// The wait window.
#include "app/wait_dlg.h"

#include <QCoreApplication>
#include <QLabel>

#include "app/dialog_units.h"

namespace tarnel {

CWaitDlg::CWaitDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setFixedSize(DialogUnitsToPixels(this, 0, 0, 194, 56).size());
    label_ = new QLabel(this);
    SetControlId(label_, kTextId);
    label_->setAlignment(Qt::AlignCenter);
    label_->setGeometry(DialogUnitsToPixels(this, 10, 20, 177, 17));
}

void CWaitDlg::ShowText(const QString& text) {
    label_->setText(text);
    if (QWidget* owner = parentWidget()) {
        const QRect r = owner->frameGeometry();
        move(r.x() + (r.width() - width()) / 2, r.y() + (r.height() - height()) / 2);
    }
    show();
    raise();
    // Let the window system map the window, then paint synchronously. User input waits until
    // the operation is over; the main window holds back slot events while the wait window is up.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    repaint();
    if (QWidget* owner = parentWidget()) owner->repaint();
}

QString CWaitDlg::text() const {
    return label_->text();
}

}  // namespace tarnel
