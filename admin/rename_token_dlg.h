// CRenameTokenDlg: asks for a new token name. The name is kept within a maximum number of UTF-8
// bytes while it is typed (a character that does not fit is refused whole), and OK needs a name
// that is not empty and does not end with a blank.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnel {

class UserInterface;

class CRenameTokenDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kResourceId = 141;
    enum Control : int { kIdName = 1033, kIdPrompt = 1051 };

    CRenameTokenDlg(UserInterface& messages, QWidget* parent = nullptr);

    QString prompt;
    int max_length = -1;  // UTF-8 bytes; -1: no limit
    QString title;
    QString name;  // in: the current name; out: the new name after OK

    int exec() override;
    void accept() override;

    QLineEdit* edit() const { return edit_; }
    QPushButton* ok_button() const { return ok_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Prepare();
    void OnNameChanged(const QString& text);

    UserInterface& messages_;
    QLabel* prompt_label_ = nullptr;
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QString previous_;
    bool prepared_ = false;
    bool restoring_ = false;
};

}  // namespace tarnel
