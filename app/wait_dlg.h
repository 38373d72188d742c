// CWaitDlg: a caption-less window with one centred line of text, shown over the main window while
// a long token operation blocks the user-interface thread.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace tarnel {

class CWaitDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kResourceId = 146;
    static constexpr int kTextId = 1040;

    explicit CWaitDlg(QWidget* parent);

    // Shows the window with the text, centred over its parent, and paints it (and the parent)
    // before returning: no event loop runs during the operation that follows.
    void ShowText(const QString& text);
    QString text() const;

private:
    QLabel* label_ = nullptr;
};

}  // namespace tarnel
