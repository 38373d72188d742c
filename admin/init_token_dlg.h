// CInitTokenDlg: the parameters of a token initialization: token name, SO PIN and user PIN (each
// confirmed), the attempts allowed for each PIN, and the idle time-out or a global key. OK is
// enabled only while every value is valid, and asks before the erasure. On a standard module the
// values it cannot take are shown disabled with a note.
#pragma once

#include <QDialog>
#include <QString>

#include "token/secure_buffer.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnel {

class CLabelCtrl;
class CSecEdit;
class UserInterface;

class CInitTokenDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kResourceId = 170;
    enum Control : int {
        kIdName = 1000,
        kIdSoPin = 1001,
        kIdUserPin = 1002,
        kIdSoAttempts = 1003,
        kIdUserAttempts = 1004,
        kIdSoConfirm = 1007,
        kIdUserConfirm = 1008,
        kIdTimeout = 1009,
        kIdTimeoutLabel = 1091,
        kIdSoConfirmLabel = 1118,
        kIdUserConfirmLabel = 1119,
        kIdGlobalKey = 1121,
        kIdGlobalKeyCheck = 1122,
        kIdHint = 1123,
        kIdStandardNote = 1124,
    };
    static constexpr int kMaxAttempts = 10;
    static constexpr int kMaxTimeout = 600;
    static constexpr int kMaxNameBytes = 32;

    CInitTokenDlg(UserInterface& messages, QWidget* parent = nullptr);

    bool show_timeout = true;
    int so_attempts = 10;
    int user_attempts = 10;
    int third_attempts = 10;
    int timeout = 0;  // minutes
    QString title;
    int user_min = 4, user_max = 16;
    int so_min = 4, so_max = 16;
    QString name;
    bool standard_module = false;

    int exec() override;
    void accept() override;

    // Results after OK.
    SecureBuffer& user_pin() { return user_pin_; }
    SecureBuffer& so_pin() { return so_pin_; }
    SecureBuffer& global_key() { return global_key_; }

    // The validity rule that enables OK.
    bool Valid() const;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Prepare();
    void Update();

    UserInterface& messages_;
    QLineEdit* name_edit_ = nullptr;
    CSecEdit* so_pin_edit_ = nullptr;
    CSecEdit* so_confirm_edit_ = nullptr;
    CSecEdit* user_pin_edit_ = nullptr;
    CSecEdit* user_confirm_edit_ = nullptr;
    QLineEdit* so_attempts_edit_ = nullptr;
    QLineEdit* user_attempts_edit_ = nullptr;
    QLineEdit* timeout_edit_ = nullptr;
    QLabel* timeout_label_ = nullptr;
    CSecEdit* global_key_edit_ = nullptr;
    QCheckBox* global_key_check_ = nullptr;
    CLabelCtrl* hint_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* ok_ = nullptr;
    SecureBuffer user_pin_;
    SecureBuffer so_pin_;
    SecureBuffer global_key_;
    bool prepared_ = false;
};

}  // namespace tarnel
