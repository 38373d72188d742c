// Token initialization: the parameters from the initialization dialog, then the vendor
// initialization call with its record or, on a standard module, C_InitToken followed by C_InitPIN
// in an SO session. Afterwards the token has no session and no login, and the tree shows it anew
// (a standard module may move it to another slot).
#include <QStandardItem>
#include <algorithm>
#include <cstring>
#include <vector>

#include "admin/token_admin_operations.h"
#include "admin/token_admin_texts.h"
#include "browser/token_text.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "token/pin_encoding.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {

namespace {

constexpr std::uint32_t kNoTimeoutCardVersion = 0x00030001;
constexpr std::chrono::milliseconds kSettlePause{500};
constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

QString InitPrefix() {
    return TranslateText(33073, QStringLiteral("Initializing "));
}

// 6 when the token lists the vendor mechanism 0x80000024 but not 0x8000002B, else 10.
int ThirdAttemptsValue(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
    CK_ULONG count = 0;
    if (f->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0 || count > 4096) {
        return 10;
    }
    std::vector<CK_MECHANISM_TYPE> list(count);
    if (f->C_GetMechanismList(slot, list.data(), &count) != CKR_OK) return 10;
    list.resize(std::min<std::size_t>(count, list.size()));
    const auto has = [&](CK_MECHANISM_TYPE m) {
        return std::find(list.begin(), list.end(), m) != list.end();
    };
    return !has(TARNEL_CKM_VENDOR_2B) && has(TARNEL_CKM_VENDOR_24) ? 6 : 10;
}

// Tokens the rule "only one token present" counts: every token of the tree that is initialized,
// and the selected one. A standard module such as SoftHSM2 always offers one empty slot for a
// new token; that slot holds no data and does not count.
int CountTokens(TokenAdminHost& host, CK_SLOT_ID selected) {
    QStandardItem* root = host.tree().root();
    if (!root) return 0;
    int count = 0;
    for (int i = 0; i < root->rowCount(); ++i) {
        const auto value = ReadTokenTreeItem(root->child(i));
        if (!value) continue;
        CK_TOKEN_INFO info{};
        if (value->parameter == selected ||
            (host.module().functions->C_GetTokenInfo(value->parameter, &info) == CKR_OK &&
             (info.flags & CKF_TOKEN_INITIALIZED))) {
            ++count;
        }
    }
    return count;
}

// Present tokens as the module lists them now (initialized ones, and `selected`).
int CountPresentTokens(CK_FUNCTION_LIST* f, CK_SLOT_ID selected) {
    CK_SLOT_ID ids[64] = {};
    CK_ULONG n = 64;
    if (f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return -1;
    int count = 0;
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(n, 64); ++i) {
        CK_TOKEN_INFO info{};
        if (ids[i] == selected ||
            (f->C_GetTokenInfo(ids[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))) {
            ++count;
        }
    }
    return count;
}

// A NUL-terminated copy of a secret, for the record.
SecureBuffer Terminated(const SecureBuffer& secret) {
    SecureBuffer out(secret.data(), secret.size());
    out.push_back(0);
    return out;
}

// Where the token answers after a standard C_InitToken: its slot, unless the module moved it
// (SoftHSM2 gives an initialized token a new slot ID); then the slot that was not there before and
// holds an initialized token with the new label.
CK_SLOT_ID FindInitializedSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID old_slot, const QByteArray& label,
                               const std::vector<CK_SLOT_ID>& before) {
    auto matches = [&](CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        return f->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) &&
               std::memcmp(info.label, label.constData(), sizeof(info.label)) == 0;
    };
    // The slot list is read first, size query included: SoftHSM2 renumbers its slots when it is
    // asked for the list's size.
    CK_ULONG n = 0;
    (void)f->C_GetSlotList(CK_TRUE, nullptr, &n);
    CK_SLOT_ID ids[64] = {};
    n = 64;
    if (f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return old_slot;
    n = std::min<CK_ULONG>(n, 64);
    if (std::find(ids, ids + n, old_slot) != ids + n && matches(old_slot)) return old_slot;
    CK_SLOT_ID fallback = old_slot;
    for (CK_ULONG i = 0; i < n; ++i) {
        if (!matches(ids[i])) continue;
        if (std::find(before.begin(), before.end(), ids[i]) == before.end()) return ids[i];
        if (fallback == old_slot) fallback = ids[i];
    }
    return fallback;
}

std::vector<CK_SLOT_ID> SlotList(CK_FUNCTION_LIST* f) {
    CK_SLOT_ID ids[64] = {};
    CK_ULONG n = 64;
    if (f->C_GetSlotList(CK_FALSE, ids, &n) != CKR_OK) return {};
    return std::vector<CK_SLOT_ID>(ids, ids + std::min<CK_ULONG>(n, 64));
}

CK_RV Utf8Call(const SecureBuffer& ansi, SecureBuffer* utf8) {
    auto converted = AnsiPinToUtf8(ansi.view());
    if (!converted) return CKR_ARGUMENTS_BAD;
    *utf8 = std::move(*converted);
    return CKR_OK;
}

// C_InitToken (label, SO PIN), then the new SO PIN and the user PIN in an SO session. A token that
// is already initialized takes C_InitToken only with its current SO PIN, asked for here.
CK_RV InitStandardToken(TokenAdminHost& host, CK_SLOT_ID slot, bool initialized,
                        const InitTokenAnswer& answer, const QByteArray& label,
                        CK_SLOT_ID* new_slot) {
    CK_FUNCTION_LIST* f = host.module().functions;
    SecureBuffer current;
    if (initialized) {
        PinPrompt prompt;
        prompt.kind = PinPrompt::Kind::kSoLogin;
        prompt.caption = host.caption();
        prompt.prompt =
            TranslateText(kTextCurrentSoPin, QStringLiteral("The current SO PIN of the token:"));
        prompt.min_length = 1;
        prompt.max_length = 255;
        if (host.AskCurrentSoPin(prompt, current) != kIdOk) return CKR_CANCEL;
    } else {
        current = SecureBuffer(answer.so_pin.data(), answer.so_pin.size());
    }
    SecureBuffer current_utf8;
    if (Utf8Call(current, &current_utf8) != CKR_OK) return CKR_ARGUMENTS_BAD;
    const std::vector<CK_SLOT_ID> before = SlotList(f);
    CK_UTF8CHAR label_field[32];
    std::memcpy(label_field, label.constData(), sizeof(label_field));
    CK_RV rv = f->C_InitToken(slot, current_utf8.empty() ? nullptr : current_utf8.data(),
                              current_utf8.size(), label_field);
    if (rv != CKR_OK) return rv;
    *new_slot = FindInitializedSlot(f, slot, label, before);

    CK_SESSION_HANDLE session = 0;
    rv = f->C_OpenSession(*new_slot, kSessionFlags, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    rv = LoginWithPin(f, session, CKU_SO, current.view());
    if (rv == CKR_OK && current.view() != answer.so_pin.view()) {
        rv = SetPin(f, session, current.view(), answer.so_pin.view());
    }
    if (rv == CKR_OK) rv = InitPin(f, session, answer.user_pin.view());
    (void)f->C_Logout(session);
    (void)f->C_CloseSession(session);
    return rv;
}

void ShowTwice(UserInterface& ui, const QString& text, const QString& caption,
               std::uint32_t style) {
    if (ui.ShowMessage(text, caption, style) == 0) ui.ShowMessage(text, caption, style);
}

}  // namespace

int InitializeToken(TokenAdminHost& host, AdminOutcome* outcome) {
    UserInterface& ui = host.ui();
    const QString caption = host.caption();
    const QString error = TranslateText(33003, QStringLiteral("Error"));
    const QString keep_one = TranslateText(
        33081, QStringLiteral("Please keep the token to be initialized and remove all others"));
    const SelectedToken token = host.Selection();
    if (token.state == SelectedToken::State::kNone) {
        TellToSelectAToken(host);
        return 0;
    }
    if (token.state == SelectedToken::State::kUnreadable) {
        ui.ShowMessage(InitPrefix() + error, caption, kStyleInformation);
        return 0;
    }
    const CK_SLOT_ID slot = token.slot;
    if (CountTokens(host, slot) > 1) {
        ui.ShowMessage(keep_one, caption, kStyleInformation);
        return 0;
    }
    SlotMonitor& monitor = host.monitor();
    (void)monitor.SelectSlot(slot);
    SlotEntry* entry = monitor.FindEntry(slot);

    Pkcs11Module& module = host.module();
    CK_FUNCTION_LIST* f = module.functions;
    const AuxFunctionList* x = module.extensions;
    const bool standard = !x || !x->E_InitToken;
    CK_TOKEN_INFO info{};
    if (!f || f->C_GetTokenInfo(slot, &info) != CKR_OK) {
        ui.ShowMessage(error, caption, kStyleError);
        return 0;
    }

    const ProductProfile& profile = ProductProfile::Instance();
    std::uint32_t timeout_ms = 0;
    if (standard || GetTokenTimeout(module, slot, &timeout_ms) != CKR_OK) {
        timeout_ms = profile.DefaultTokenTimeoutMs();
    }
    InitTokenRequest request;
    request.caption = caption;
    request.name = token.text;
    request.timeout_minutes = static_cast<int>(timeout_ms / 60000);
    request.show_timeout = !entry || entry->card_version.load() != kNoTimeoutCardVersion;
    request.standard_module = standard;
    request.user_min = static_cast<int>(profile.MinUserPinLength());
    request.user_max = static_cast<int>(profile.MaxUserPinLength());
    request.so_min = static_cast<int>(profile.MinSoPinLength());
    request.so_max = static_cast<int>(profile.MaxSoPinLength());
    const int third = standard ? 10 : ThirdAttemptsValue(f, slot);

    InitTokenAnswer answer;
    const int result = host.AskInitToken(request, &answer);
    if (result != kIdOk) return result == kIdCancel ? 0 : -1;

    // Another token may have been inserted while the dialog was open.
    if (CountPresentTokens(f, slot) > 1) {
        ui.ShowMessage(keep_one, caption, kStyleInformation);
        return 0;
    }

    const QByteArray label = PaddedTokenLabel(answer.name);
    ui.BeginWait(TranslateText(33008, QStringLiteral("Initializing...DO NOT remove the token!")));
    (void)f->C_CloseAllSessions(slot);
    if (entry) {
        monitor.ClearSession(entry);
        monitor.MarkLoggedOut(entry, 0);
    }
    host.SetBusy(true);
    CK_RV rv = CKR_OK;
    CK_SLOT_ID new_slot = slot;
    if (standard) {
        rv = InitStandardToken(host, slot, (info.flags & CKF_TOKEN_INITIALIZED) != 0, answer, label,
                               &new_slot);
    } else {
        QByteArray label_field = label;
        label_field.append('\0');
        const SecureBuffer so_pin = Terminated(answer.so_pin);
        const SecureBuffer user_pin = Terminated(answer.user_pin);
        TarnelInitTokenRecord record{};
        record.version = 1;
        record.label = label_field.constData();
        record.so_pin = so_pin.chars();
        record.user_pin = user_pin.chars();
        record.so_pin_attempts = static_cast<std::uint8_t>(answer.so_attempts);
        record.user_pin_attempts = static_cast<std::uint8_t>(answer.user_attempts);
        record.third_attempts = static_cast<std::uint8_t>(third);
        record.timeout_ms = static_cast<std::uint32_t>(answer.timeout_minutes) * 60000u;
        if (!answer.global_key.empty()) {
            record.global_key_length = static_cast<std::uint32_t>(answer.global_key.size());
            record.global_key = answer.global_key.chars();
        }
        rv = InitTokenEx(module, slot, &record);
    }
    host.Pause(kSettlePause);
    host.SetBusy(false);
    ui.EndWait();

    if (entry) {
        monitor.ClearSession(entry);
        monitor.MarkLoggedOut(entry, 0);
    }
    if (new_slot != slot) {
        host.FollowSlotChange(new_slot);
    } else {
        host.RefreshToken(slot);
    }
    host.RefreshDetails();
    if (outcome) outcome->succeeded = rv == CKR_OK;
    if (rv != CKR_OK) {
        ShowTwice(ui, InitPrefix() + TranslateText(33001, QStringLiteral("Failed!")), caption,
                  kStyleError);
    } else {
        ShowTwice(ui,
                  InitPrefix() + TranslateText(33000, QStringLiteral("Success!")) +
                      QStringLiteral("\r\n") +
                      TranslateText(33013, QStringLiteral("To continue,Please login again")),
                  caption, kStyleInformation);
    }
    return 1;
}

}  // namespace tarnel
