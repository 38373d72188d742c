// Export and viewing of a token's certificate.
#include "cert/cert_export.h"

#include <QFileInfo>
#include <QSaveFile>
#include <vector>

#include "cert/cert_operation_host.h"
#include "config/language_manager.h"
#include "token/pkcs11_guards.h"
#include "token/user_interface.h"

namespace tarnel {

namespace {

QString Text(int id, const char* english) {
    return TranslateText(id, QString::fromLatin1(english));
}

// Kinds 4, 7 and 8 are the three certificate images of TreeImage, the same set IsCertificateKind
// accepts.
bool IsCertificate(int kind) {
    return kind == 4 || kind == 7 || kind == 8;
}

// The friendly-name block: the name's bytes cut to 32 or padded with zero bytes.
constexpr std::size_t kFriendlyNameBlock = 32;

}  // namespace

// The checks run in a fixed order: an absent or unreadable selection gives -1, a non-certificate
// item gives 0, and token slot 0 gives -1. Only then is CKA_VALUE read. A read that succeeds but
// yields no bytes counts as an error, so an empty file is never written.
int ExportCertificate(CertOperationHost& host) {
    UserInterface& ui = host.ui();
    const QString title = host.title();
    const QString exporting = Text(33069, "Exporting ");
    const CertSelection sel = host.Selection();
    if (!sel.present || !sel.readable) {
        ui.ShowMessage(exporting + Text(33003, "Error"), title, kStyleInformation);
        return -1;
    }
    if (!IsCertificate(sel.kind)) {
        ui.ShowMessage(Text(33036, "Please select the certificate to export"), title,
                       kStyleInformation);
        return 0;
    }
    if (sel.token_slot == 0) {
        ui.ShowMessage(Text(33003, "Error"), title, kStyleInformation);
        return -1;
    }
    host.SelectToken(sel.token_slot);
    std::vector<std::uint8_t> der;
    const CK_SESSION_HANDLE session = host.Session(sel.token_slot);
    if (!session ||
        ReadAttribute(host.functions(), session, sel.object, CKA_VALUE, &der) != CKR_OK ||
        der.empty()) {
        ui.ShowMessage(Text(33003, "Error"), title, kStyleError);
        return -1;
    }

    QString path = ui.ChooseFile(title, QStringLiteral("certificate files(*.cer)"), /*save=*/true);
    if (path.isEmpty()) return 0;
    // A name without a suffix gets ".cer", so "mycert" becomes "mycert.cer", while "mycert.der"
    // keeps its own suffix. The existence check below runs on the final name.
    if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".cer");
    if (QFileInfo::exists(path)) {
        const QString question = QStringLiteral("%1 already exists.\r\nDo you want to replace it?")
                                     .arg(QFileInfo(path).fileName());
        // Any answer but Yes cancels with 0, so nothing is written.
        if (ui.ShowMessage(question, title, kStyleQuestionForeground) != kIdYes) return 0;
    }
    // Written to a temporary file beside the target and renamed over it: an interrupted export
    // never leaves a truncated certificate behind.
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        written = file.write(reinterpret_cast<const char*>(der.data()),
                             static_cast<qint64>(der.size())) == static_cast<qint64>(der.size());
        // After a short write, cancelWriting discards the temporary file and written becomes
        // false. The target is replaced only by a successful commit.
        written = written ? file.commit() : (file.cancelWriting(), false);
    }
    if (!written) {
        ui.ShowMessage(exporting + Text(33003, "Error"), title, kStyleError);
        return -1;
    }
    ui.ShowMessage(exporting + Text(33000, "Success"), title, kStyleInformation);
    return 1;
}

// Unlike ExportCertificate, this returns 0 even after errors. Only an unreadable selection gives
// 254.
int ViewCertificate(CertOperationHost& host) {
    UserInterface& ui = host.ui();
    const QString title = host.title();
    const CertSelection sel = host.Selection();
    if (!sel.present) {
        ui.ShowMessage(Text(33027, "Please select the token to use"), title, kStyleInformation);
        return 0;
    }
    if (!sel.readable) {
        ui.ShowMessage(Text(33003, "Error"), title, kStyleInformation);
        return 254;
    }
    if (!IsCertificate(sel.kind)) {
        ui.ShowMessage(Text(33031, "Please select the certificate to browse"), title,
                       kStyleInformation);
        return 0;
    }
    if (sel.token_slot == 0) {
        ui.ShowMessage(Text(33003, "Error"), title, kStyleInformation);
        return 0;
    }
    host.SelectToken(sel.token_slot);
    const CK_SESSION_HANDLE session = host.Session(sel.token_slot);
    std::vector<std::uint8_t> der;
    if (!session ||
        ReadAttribute(host.functions(), session, sel.object, CKA_VALUE, &der) != CKR_OK ||
        der.empty()) {
        ui.ShowMessage(Text(33003, "Error"), title, kStyleError);
        return 0;
    }
    // Modules without the vendor attribute (SoftHSM2, OpenSC) simply have no friendly name.
    std::vector<std::uint8_t> name;
    // A failed friendly-name read is not an error: the name is cleared and the viewer still opens.
    if (ReadAttribute(host.functions(), session, sel.object, TARNEL_CKA_FRIENDLY_NAME, &name) !=
        CKR_OK) {
        name.clear();
    }
    // A 10-byte name gets 22 zero bytes to fill the 32-byte block, and a 40-byte name keeps its
    // first 32. An empty name stays empty, so the viewer gets no block at all.
    if (!name.empty()) name.resize(kFriendlyNameBlock, 0);
    host.ShowCertificate(der, name);
    return 0;
}

}  // namespace tarnel
