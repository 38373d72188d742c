// The certificate viewer: a non-modal window with the General, Details and Path tabs. Several can
// be open at once; each closes with its owner window.
#pragma once

#include <QDialog>
#include <cstdint>
#include <vector>

#include "cert/certificate_view_model.h"

class QListWidget;
class QPlainTextEdit;
class QTabWidget;
class QTreeWidget;

namespace tarnel {

class CertificateViewerDlg : public QDialog {
    Q_OBJECT

public:
    enum Tab { kGeneralTab = 0, kDetailsTab = 1, kPathTab = 2 };

    // model must have loaded a certificate.
    CertificateViewerDlg(CertificateViewModel model, const QString& title, QWidget* parent);

    // Opens a viewer for the certificate (non-modal, deleted when closed); null when the DER
    // does not decode. candidates are certificates from which the path is built.
    static CertificateViewerDlg* Open(const std::vector<std::uint8_t>& der,
                                      const std::vector<std::uint8_t>& friendly_name,
                                      const std::vector<std::vector<std::uint8_t>>& candidates,
                                      const QString& title, QWidget* parent);

    QTabWidget* tabs() const { return tabs_; }
    QTreeWidget* details() const { return details_; }
    QPlainTextEdit* value_pane() const { return value_; }
    QTreeWidget* path_tree() const { return path_; }
    const CertificateViewModel& model() const { return model_; }

private:
    QWidget* MakeGeneral();
    QWidget* MakeDetails();
    QWidget* MakePath();
    void ShowField(int index);

    CertificateViewModel model_;
    QTabWidget* tabs_ = nullptr;
    QTreeWidget* details_ = nullptr;
    QPlainTextEdit* value_ = nullptr;
    QTreeWidget* path_ = nullptr;
};

}  // namespace tarnel
