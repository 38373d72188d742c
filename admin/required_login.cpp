// The PIN check before renaming and deletion.
#include "admin/required_login.h"

#include "admin/token_admin_host.h"
#include "admin/tries_left.h"
#include "token/product_profile.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {

namespace {

// C_OpenSession needs the serial flag; the read-write flag lets the same session serve the
// deletion that keeps its login.
constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Reads the user PIN's counters (so is false) with the failed login's result, so a CKR_PIN_LOCKED
// answer counts as locked.
void ShowWrongPin(TokenAdminHost& host, CK_SLOT_ID slot, CK_RV login_result) {
    UserInterface& ui = host.ui();
    const TriesLeft tries = ReadTriesLeft(host.module(), slot, false, login_result);
    if (tries.state == TriesLeft::State::kUnreadable) {
        ui.ShowMessage(TranslateText(33003, QStringLiteral("Error")), host.caption(),
                       kStyleInformation);
        return;
    }
    QString text =
        TranslateText(33017, QStringLiteral("Incorrect user PIN")) + QStringLiteral("\r\n");
    if (tries.known() && tries.count == 1) {
        text += TranslateText(33038, QStringLiteral("Now it's the last chance to try"));
    } else if (tries.known()) {
        QString chances = TranslateText(33075, QStringLiteral("You now have %d Chances"));
        chances.replace(QStringLiteral("%d"), QString::number(tries.count));
        text += chances;
    } else {
        // The token does not tell its counters: no number rather than a wrong one.
        text.chop(2);
    }
    text +=
        QStringLiteral("\r\n") +
        TranslateText(33056, QStringLiteral("If user PIN is still incorrect, user will be locked"));
    ui.ShowMessage(text, host.caption(), kStyleInformation);
}

}  // namespace

int RunRequiredLogin(TokenAdminHost& host, CK_SLOT_ID slot, SlotEntry* entry,
                     RequiredLoginMode mode, int prompt_id) {
    UserInterface& ui = host.ui();
    const ProductProfile& profile = ProductProfile::Instance();
    PinPrompt prompt;
    prompt.kind = PinPrompt::Kind::kUserLogin;
    prompt.caption = host.caption();
    prompt.prompt = TranslateText(prompt_id, QStringLiteral("Please login the token first"));
    prompt.min_length = profile.MinUserPinLength();
    prompt.max_length = profile.MaxUserPinLength();
    SecureBuffer pin;
    bool soft_keyboard = host.policy().softKeyboardOffered;
    const int answer = host.AskLoginFirst(prompt, pin, &soft_keyboard);
    if (answer != kIdOk) return answer == kIdCancel ? 0 : -1;
    // Only the check before renaming stores the dialog's soft-keyboard choice back into the
    // policy.
    if (mode == RequiredLoginMode::kCheckOnly) host.policy().softKeyboardOffered = soft_keyboard;

    CK_FUNCTION_LIST* f = host.module().functions;
    SlotMonitor& monitor = host.monitor();
    // The entry's session is used when it has one, so that a login already made there is tested
    // and kept; otherwise a session is opened for this check.
    CK_SESSION_HANDLE session = entry ? entry->session.load() : 0;
    bool opened = false;
    if (session == 0) {
        if (f->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &session) != CKR_OK ||
            session == 0) {
            ui.ShowMessage(TranslateText(33003, QStringLiteral("Error")), host.caption(),
                           kStyleError);
            return 0;
        }
        opened = true;
        // Deletion works on the entry's session: it keeps the one it logged in.
        if (mode == RequiredLoginMode::kKeepLogin && entry) {
            // The new session is handed to the entry, and clearing opened keeps it from being
            // closed below.
            monitor.SetSession(entry, session, 2);
            opened = false;
        }
    }
    // Read before the login, so that the check can tell whether the login it ends is its own.
    const bool was_logged_in = entry && entry->logged_in.load();
    const CK_RV rv = LoginWithPin(f, session, CKU_USER, pin.view());
    if (mode == RequiredLoginMode::kCheckOnly) {
        // The logout also runs after a failed login; a login the token already had is left in
        // place.
        if (!was_logged_in) {
            (void)f->C_Logout(session);
            if (entry) monitor.MarkLoggedOut(entry, 0);
        }
        if (opened) (void)f->C_CloseSession(session);
    } else if (rv == CKR_OK && entry) {
        monitor.MarkLoggedIn(entry, 0);
    }
    // A wrong PIN is reported here in both modes, with the tries left.
    if (rv == CKR_OK) return 1;
    ShowWrongPin(host, slot, rv);
    return 0;
}

}  // namespace tarnel
