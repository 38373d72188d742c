// Renaming a token: the new name from the rename dialog, the vendor label call, and the label read
// back, which alone decides whether the rename happened.
#include <QStandardItem>

#include "admin/required_login.h"
#include "admin/token_admin_operations.h"
#include "admin/token_admin_texts.h"
#include "admin/token_label.h"
#include "browser/token_text.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {

namespace {

constexpr int kLabelBytes = 32;

QString RenamePrefix() {
    return TranslateText(33071, QStringLiteral("Changind token name "));
}

}  // namespace

QByteArray Utf8Prefix(const QString& name, int max_bytes) {
    const QByteArray utf8 = name.toUtf8();
    if (max_bytes < 0 || utf8.size() <= max_bytes) return utf8;
    qsizetype end = max_bytes;
    // Back up over continuation bytes (10xxxxxx) so that no character is cut in half.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return utf8.left(end);
}

QByteArray PaddedTokenLabel(const QString& name) {
    QByteArray label = Utf8Prefix(name, kLabelBytes);
    label.append(kLabelBytes - label.size(), ' ');
    return label;
}

int RenameToken(TokenAdminHost& host) {
    UserInterface& ui = host.ui();
    const QString caption = host.caption();
    const SelectedToken token = host.Selection();
    if (token.state == SelectedToken::State::kNone) {
        TellToSelectAToken(host);
        return 0;
    }
    if (token.state == SelectedToken::State::kUnreadable) {
        ui.ShowMessage(RenamePrefix() + TranslateText(33003, QStringLiteral("Error")), caption,
                       kStyleInformation);
        return 0;
    }
    const CK_SLOT_ID slot = token.slot;
    SlotMonitor& monitor = host.monitor();
    const QString removed = TranslateText(33047, QStringLiteral("The token has been removed"));
    auto present_entry = [&]() -> SlotEntry* {
        SlotEntry* entry = monitor.SelectSlot(slot) == 0 ? monitor.FindEntry(slot) : nullptr;
        if (!entry || !entry->present.load()) return nullptr;
        CK_SLOT_INFO info{};
        if (host.module().functions->C_GetSlotInfo(slot, &info) != CKR_OK ||
            !(info.flags & CKF_TOKEN_PRESENT)) {
            return nullptr;
        }
        return entry;
    };

    // A module without the vendor table has no way to change a label short of erasing the token.
    if (!host.module().extensions || !host.module().extensions->E_SetTokenLabel) {
        ui.ShowMessage(
            RenamePrefix() + TranslateText(kTextRenameUnsupported,
                                           QStringLiteral("Failed\r\nThis token does not support "
                                                          "renaming: its module can only set a "
                                                          "name when the token is initialized")),
            caption, kStyleError);
        return 0;
    }

    if (host.policy().loginBeforeRename) {
        SlotEntry* entry = present_entry();
        if (!entry) {
            ui.ShowMessage(removed, caption, kStyleInformation);
            return 0;
        }
        const int checked =
            RunRequiredLogin(host, slot, entry, RequiredLoginMode::kCheckOnly, 5050);
        if (checked != 1) return checked;
    }

    QString prompt = TranslateText(30056, QStringLiteral("Change name of %s"));
    prompt.replace(QStringLiteral("%s"), PinChangePromptLabel(token.text));
    RenameRequest request{caption, prompt, token.text, kLabelBytes};
    QString name;
    const int answer = host.AskTokenName(request, &name);
    if (answer != kIdOk) return answer == kIdCancel ? 0 : -1;
    if (name == token.text) return 0;
    if (!present_entry()) {
        ui.ShowMessage(removed, caption, kStyleInformation);
        return 0;
    }

    // The dialog keeps the name within 32 bytes; a longer one from elsewhere is cut at a
    // character boundary rather than in the middle of one.
    const QByteArray utf8 = Utf8Prefix(name, kLabelBytes);
    (void)SetTokenLabel(host.module().extensions, slot, utf8.constData());

    CK_TOKEN_INFO info{};
    if (host.module().functions->C_GetTokenInfo(slot, &info) == CKR_OK) {
        const QString label = TokenLabelText(info.label);
        if (label != token.text) {
            if (QStandardItem* item = host.tree().FindTokenItem(slot)) item->setText(label);
            host.RefreshDetails();
            return 1;
        }
    }
    ui.ShowMessage(RenamePrefix() + TranslateText(33001, QStringLiteral("Failed")), caption,
                   kStyleError);
    return 0;
}

}  // namespace tarnel
