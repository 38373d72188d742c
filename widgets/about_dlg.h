// CAboutDlg: the About box (dialog 100) with the product line, the notice line and the OK button,
// translated on opening; ShowAboutBox runs it modally.
#pragma once

#include <QDialog>

class QLabel;

namespace tarnel {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 100;
    static constexpr int kProductLineId = 1057;
    static constexpr int kNoticeLineId = 1058;
    static constexpr int kNoticeTextId = 1059;
    static constexpr int kStaticId = 1064;
    static constexpr int kOkId = 1;

    explicit CAboutDlg(QWidget* parent = nullptr);

    // The labels by control id (for the owner and for tests).
    QLabel* Label(int controlId) const;
};

// Text id and English text of the main window's menu entry that opens the About box.
inline constexpr int kAboutMenuTextId = 101;
QString AboutMenuText();

// Opens the About box modally over parent; returns when the user closes it.
void ShowAboutBox(QWidget* parent);

}  // namespace tarnel
