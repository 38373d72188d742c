// CMessageDlg: the manager's own message box. A read-only text, one or two translated buttons,
// always on top, horizontally centred on the screen with its top at a third of the free height.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

class QPlainTextEdit;
class QPushButton;

namespace tarnel {

class CMessageDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kResourceId = 178;
    static constexpr int kTextId = 1124;

    CMessageDlg(const QString& text, const QString& caption, std::uint32_t style,
                QWidget* parent = nullptr);

    bool yes_no() const { return yes_no_; }

public slots:
    void reject() override;  // Esc and the close box: IDNO or IDCANCEL

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnFirstButton();

    bool yes_no_;
    QPlainTextEdit* text_ = nullptr;
    QPushButton* first_ = nullptr;
    QPushButton* second_ = nullptr;
};

// Runs a CMessageDlg modally: kIdYes/kIdNo with kMbYesNo in the style, else kIdOk/kIdCancel; the
// result with which another party ended the dialog (0 when closed by the manager), or
// kMessageFailed when no dialog could be shown.
int ShowMessage(const QString& text, const QString& caption, std::uint32_t style,
                QWidget* parent = nullptr);

}  // namespace tarnel
