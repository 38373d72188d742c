// CImportCertDlg (dialog 138): the certificate file, its password, which certificates of a PFX
// are written, the container (new or existing) and the key usage of an import.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "cert/cert_operation_host.h"

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tarnel {

class CSecEdit;
class UserInterface;

class CImportCertDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kResourceId = 138;
    static constexpr int kIdPath = 1019;
    static constexpr int kIdBrowse = 1020;
    static constexpr int kIdPassword = 1021;
    static constexpr int kIdAllCertificates = 1119;
    static constexpr int kIdUserCertificates = 1120;
    static constexpr int kIdNewContainer = 1022;
    static constexpr int kIdExistingContainer = 1023;
    static constexpr int kIdContainerName = 1082;
    static constexpr int kIdContainerList = 1024;
    static constexpr int kIdKeyExchange = 1026;
    static constexpr int kIdSignature = 1025;
    static constexpr int kMaxPassword = 32;
    static constexpr int kMaxContainerName = 36;

    // state carries the dialog's start values in and, after OK, the user's choices out.
    // Messages go through ui.
    CImportCertDlg(ImportDialogState& state, UserInterface& ui, QWidget* parent = nullptr);
    ~CImportCertDlg() override;

    // Replaces the file chooser of Browse (tests); it returns the chosen path or nothing.
    void SetFileChooser(std::function<QString()> chooser) { chooser_ = std::move(chooser); }

    // The remembered container mode and key spec live as long as the process.
    static void ForgetRemembered();

    void OnBrowse();
    void OnNewContainer();
    void OnExistingContainer();
    void OnContainerListClosed();
    void OnKeySpec();
    void OnContainerNameChanged();
    void OnOK();

public slots:
    void reject() override;  // Cancel, Esc and the close box: IDCANCEL

private:
    void OnInitDialog();
    void CreateControls();
    void SetMode(int mode);
    void UpdateOk();
    void Uncheck(QRadioButton* radio);

    ImportDialogState& state_;
    UserInterface& ui_;
    std::function<QString()> chooser_;
    QString previous_path_;
    int mode_ = 0;
    QString last_name_;

    QLineEdit* path_ = nullptr;
    QPushButton* browse_ = nullptr;
    CSecEdit* password_ = nullptr;
    QRadioButton* all_ = nullptr;
    QRadioButton* user_only_ = nullptr;
    QRadioButton* new_ = nullptr;
    QRadioButton* existing_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* list_ = nullptr;
    QRadioButton* exchange_ = nullptr;
    QRadioButton* signature_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tarnel
