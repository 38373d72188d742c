// The certificate viewer window.
#include "cert/certificate_viewer_dlg.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "cert/text_helpers.h"

namespace tarnel {

CertificateViewerDlg::CertificateViewerDlg(CertificateViewModel model, const QString& title,
                                           QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    // An empty title falls back to Certificate. The dialog is non-modal, so several viewers can
    // stay open beside their owner.
    setWindowTitle(title.isEmpty() ? QStringLiteral("Certificate") : title);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    // The tabs are added in the order of the Tab enum, so kGeneralTab, kDetailsTab and kPathTab
    // index them directly.
    tabs_->addTab(MakeGeneral(), QStringLiteral("General"));
    tabs_->addTab(MakeDetails(), QStringLiteral("Details"));
    tabs_->addTab(MakePath(), QStringLiteral("Certification Path"));
    layout->addWidget(tabs_);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
    resize(660, 580);
}

CertificateViewerDlg* CertificateViewerDlg::Open(
    const std::vector<std::uint8_t>& der, const std::vector<std::uint8_t>& friendly_name,
    const std::vector<std::vector<std::uint8_t>>& candidates, const QString& title,
    QWidget* parent) {
    CertificateViewModel model;
    // A certificate that does not decode gives null and no window. Otherwise the path is built
    // before the dialog copies the model.
    if (!model.Load(der, friendly_name)) return nullptr;
    model.BuildPath(candidates);
    auto* dlg = new CertificateViewerDlg(std::move(model), title, parent);
    // The dialog deletes itself once it is closed, so the returned pointer must not be kept past
    // that.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->show();
    return dlg;
}

QWidget* CertificateViewerDlg::MakeGeneral() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* heading = new QLabel(QStringLiteral("<b>Certificate Information</b>"), page);
    layout->addWidget(heading);
    QString status;
    // Validity outranks purposes: either date problem replaces the purposes heading with the same
    // warning, though the purposes list is still shown below it.
    if (model_.expired) {
        status = QStringLiteral("This certificate has expired or is not yet valid.");
    } else if (model_.not_yet_valid) {
        status = QStringLiteral("This certificate has expired or is not yet valid.");
    } else {
        status = QStringLiteral("This certificate is intended for the following purpose(s):");
    }
    layout->addWidget(new QLabel(status, page));
    auto* purposes = new QLabel(
        QStringLiteral("  \u2022 ") + model_.purposes.join(QStringLiteral("\n  \u2022 ")), page);
    layout->addWidget(purposes);
    auto* line = new QFrame(page);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    auto* form = new QFormLayout;
    // Each value label wraps its words and can be selected, so long names can be copied.
    auto bold = [page](const QString& text) {
        auto* l = new QLabel(text, page);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->setWordWrap(true);
        return l;
    };
    form->addRow(QStringLiteral("Issued to:"), bold(model_.issued_to));
    form->addRow(QStringLiteral("Issued by:"), bold(model_.issued_by));
    form->addRow(QStringLiteral("Valid from:"),
                 bold(model_.valid_from + QStringLiteral("  to  ") + model_.valid_to));
    // The friendly name row appears only when the vendor block held a name.
    if (!model_.friendly_name.isEmpty())
        form->addRow(QStringLiteral("Friendly name:"), bold(model_.friendly_name));
    layout->addLayout(form);
    layout->addStretch();
    return page;
}

QWidget* CertificateViewerDlg::MakeDetails() {
    auto* splitter = new QSplitter(Qt::Vertical);
    details_ = new QTreeWidget(splitter);
    details_->setColumnCount(2);
    details_->setHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
    details_->setRootIsDecorated(false);
    details_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    for (const CertificateField& f : model_.fields)
        details_->addTopLevelItem(new QTreeWidgetItem(QStringList{f.name, f.value}));
    // value_ must exist before the current item is set below, because that change calls ShowField,
    // which writes into it.
    value_ = new QPlainTextEdit(splitter);
    value_->setReadOnly(true);
    value_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    value_->setLineWrapMode(QPlainTextEdit::NoWrap);
    connect(details_, &QTreeWidget::currentItemChanged, this,
            [this] { ShowField(details_->indexOfTopLevelItem(details_->currentItem())); });
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    // Selecting the first row fires currentItemChanged, so the first field is already shown when
    // the tab opens.
    if (details_->topLevelItemCount() > 0) details_->setCurrentItem(details_->topLevelItem(0));
    return splitter;
}

void CertificateViewerDlg::ShowField(int index) {
    // The index is -1 when no item is current, and then the pane is cleared.
    if (index < 0 || index >= static_cast<int>(model_.fields.size())) {
        value_->clear();
        return;
    }
    // The rows of the tree are in the same order as fields, so a row index addresses its field
    // directly.
    const CertificateField& f = model_.fields[static_cast<std::size_t>(index)];
    // The raw bytes as a hex dump, then the decoded text.
    QString text;
    if (!f.raw.isEmpty()) {
        text = FormatHexDump(reinterpret_cast<const std::uint8_t*>(f.raw.constData()),
                             static_cast<std::size_t>(f.raw.size()), 1, 16);
        // Windows line ends in the dump are folded to single newlines, and one newline separates
        // the dump from the decoded text. A field without raw bytes shows only its decoded text.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text += QLatin1Char('\n');
    }
    text += f.decoded;
    value_->setPlainText(text);
}

QWidget* CertificateViewerDlg::MakePath() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Certification path"), page));
    path_ = new QTreeWidget(page);
    path_->setHeaderHidden(true);
    QTreeWidgetItem* parent = nullptr;
    // Each entry becomes the child of the previous one, so the root sits at the top and the
    // certificate is the deepest item.
    for (const CertificatePathEntry& e : model_.path) {
        auto* item = parent ? new QTreeWidgetItem(parent, QStringList{e.name})
                            : new QTreeWidgetItem(path_, QStringList{e.name});
        parent = item;
    }
    path_->expandAll();
    // The last item, the certificate itself, is selected.
    if (parent) path_->setCurrentItem(parent);
    layout->addWidget(path_);
    layout->addWidget(new QLabel(QStringLiteral("Certificate status:"), page));
    QString status;
    // Validity is reported before path completeness, so an expired certificate never reads as
    // missing its issuer.
    if (model_.expired || model_.not_yet_valid) {
        status = QStringLiteral("This certificate has expired or is not yet valid.");
    } else if (!model_.path_complete) {
        status = QStringLiteral("The issuer of this certificate could not be found.");
    } else {
        status = QStringLiteral("This certificate is OK.");
    }
    auto* box = new QPlainTextEdit(status, page);
    box->setReadOnly(true);
    box->setMaximumHeight(60);
    layout->addWidget(box);
    return page;
}

}  // namespace tarnel
