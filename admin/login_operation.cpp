// Login: a session on the selected token, the PIN from the login dialog, C_Login as the user, and
// the try-again questions by the tries left after a wrong PIN.
#include <QThread>

#include "admin/admin_texts.h"
#include "admin/bounded_call.h"
#include "admin/pin_operations.h"
#include "admin/token_label.h"
#include "admin/tries_left.h"
#include "config/language_manager.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"
#include "token/secure_buffer.h"
#include "token/slot_monitor.h"
#include "token/user_interface.h"
#include "token/vendor_calls.h"

namespace tarnel {

namespace {

// Yes/No with the exclamation icon and No as the default button.
constexpr std::uint32_t kStyleWarningQuestion = 0x134;
// Pause after the selection is read: the vendor library needs it before a new session.
constexpr unsigned long kSelectionPauseMs = 100;

// CKF_SERIAL_SESSION is required by C_OpenSession in PKCS#11. The session is also opened
// read/write.
constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

QString IncorrectUserPin() {
    return TranslateText(33017, QStringLiteral("Incorrect user PIN"));
}

}  // namespace

// Returns 1 when the user is logged in, including when already logged in. Returns 0 on removal,
// error, Cancel, lock or a declined retry. Returns -1 when the PIN dialog answers with something
// other than OK or Cancel.
int Login(TokenOperationHost& host, int mode) {
    UserInterface& ui = host.ui();
    const QString caption = host.caption();
    const SelectedToken token = host.Selection();
    if (token.state != SelectedToken::State::kToken) {
        TellToSelectAToken(host);
        return 0;
    }
    QThread::msleep(kSelectionPauseMs);

    const CK_SLOT_ID slot = token.slot;
    SlotMonitor& monitor = host.monitor();
    const QString removed = TranslateText(33047, QStringLiteral("Token is removed.Please insert"));
    // An entry is looked up only when SelectSlot returns 0. Otherwise the token is reported as
    // removed.
    SlotEntry* entry = monitor.SelectSlot(slot) == 0 ? monitor.FindEntry(slot) : nullptr;
    if (!entry || !entry->present.load()) {
        ui.ShowMessage(removed, caption, kStyleInformation);
        return 0;
    }

    QString prompt = TranslateText(
        30035, QStringLiteral("Login to %s.\r\n\r\nMore functions are available after logging in"));
    prompt.replace(QStringLiteral("%s"), LoginPromptLabel(token.text));

    Pkcs11Module& module = host.module();
    CK_FUNCTION_LIST* f = module.functions;
    // The token's view is refreshed before the error is shown. Returning 0 lets each failing step
    // write return error().
    auto error = [&] {
        host.RefreshToken(slot);
        ui.ShowMessage(TranslateText(33003, QStringLiteral("Error!")), caption, kStyleError);
        return 0;
    };
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &session) != CKR_OK) {
        return error();
    }
    // The session is stored in the monitor entry, and the PIN loop later checks that the entry
    // still holds it.
    monitor.SetSession(entry, session, 2);
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(session, &info) != CKR_OK) return error();
    switch (info.state) {
        case CKS_RO_USER_FUNCTIONS:
        case CKS_RW_USER_FUNCTIONS:
            // Already logged in (the login state belongs to every session of the program): the
            // entry and the buttons follow it.
            if (!entry->logged_in.load()) {
                monitor.MarkLoggedIn(entry, 0);
                host.RefreshToken(slot);
            }
            return 1;
        // PKCS#11 refuses a user login while the SO is logged in, so the SO is logged out first.
        case CKS_RW_SO_FUNCTIONS:
            (void)f->C_Logout(session);
            monitor.MarkLoggedOut(entry, 0);
            break;
        default:
            break;
    }

    const ProductProfile& profile = ProductProfile::Instance();
    // Any nonzero mode reads the SO counter instead of the user counter.
    const bool so_counter = mode != 0;
    // The counter is read once before the first prompt, then read again after each failed login
    // with that login's return value.
    TriesLeft tries = ReadTriesLeft(module, slot, so_counter);
    for (;;) {
        PinPrompt request;
        request.kind = PinPrompt::Kind::kUserLogin;
        request.caption = caption;
        request.prompt = prompt;
        request.min_length = profile.MinUserPinLength();
        request.max_length = profile.MaxUserPinLength();
        // When the count is not known, -1 is passed.
        request.tries_left = tries.known() ? tries.count : -1;
        SecureBuffer pin;
        const int answer = ui.AskPin(request, pin);
        if (answer != kIdOk) return answer == kIdCancel ? 0 : -1;

        // The token may have been removed, or the monitor may have dropped the session, while the
        // dialog was open. Both are checked before the PIN is used.
        CK_SLOT_INFO slot_info{};
        if (f->C_GetSlotInfo(slot, &slot_info) != CKR_OK ||
            !(slot_info.flags & CKF_TOKEN_PRESENT) || entry->session.load() == 0) {
            ui.ShowMessage(removed, caption, kStyleInformation);
            return 0;
        }

        ui.BeginWait(TranslateText(33005, QStringLiteral("Logging in.Please wait...")));
        // The PIN is moved into the call so it lives as long as the call does. An empty result
        // means no answer came within CallLimit.
        const std::optional<CK_RV> rv =
            RunBoundedCall(ui, host.CallLimit(), reinterpret_cast<const void*>(f->C_Login),
                           [f, session, pin = std::move(pin)] {
                               return LoginWithPin(f, session, CKU_USER, pin.view());
                           });
        ui.EndWait();
        if (!rv) {
            ui.ShowMessage(TranslateText(kTextNoAnswer,
                                         QStringLiteral("The token did not answer. Please "
                                                        "remove it, insert it again and retry")),
                           caption, kStyleError);
            return 0;
        }
        if (*rv == CKR_OK) {
            monitor.MarkLoggedIn(entry, 0);
            host.RefreshToken(slot);
            return 1;
        }

        // The counter decides the question. A count of 3 asks "You now have 3 Chances". A count of
        // 1 warns with No as the default. A count of 0 reports the lock and returns without
        // asking. An unreadable counter ends with "Fail".
        tries = ReadTriesLeft(module, slot, so_counter, *rv);
        int answer_again = kIdNo;
        switch (tries.state) {
            case TriesLeft::State::kUnreadable:
                ui.ShowMessage(TranslateText(33001, QStringLiteral("Fail")), caption, kStyleError);
                return 0;
            case TriesLeft::State::kUnknown:
                answer_again =
                    ui.ShowMessage(IncorrectUserPin() + QStringLiteral("\r\n") +
                                       TranslateText(kTextTryAgain, QStringLiteral("Try again?")),
                                   caption, kStyleQuestion);
                break;
            case TriesLeft::State::kKnown:
                if (tries.count >= 2) {
                    QString again =
                        TranslateText(33012, QStringLiteral("Try again? You now have %d Chances"));
                    again.replace(QStringLiteral("%d"), QString::number(tries.count));
                    answer_again =
                        ui.ShowMessage(IncorrectUserPin() + QStringLiteral("\r\n") + again, caption,
                                       kStyleQuestion);
                } else if (tries.count == 1) {
                    answer_again = ui.ShowMessage(
                        IncorrectUserPin() + QStringLiteral("\r\n") +
                            TranslateText(33019, QStringLiteral("Now it's the last chance to "
                                                                "try.\r\nIf the user PIN is still "
                                                                "incorrect, the token will be "
                                                                "locked")),
                        caption, kStyleWarningQuestion);
                } else {
                    ui.ShowMessage(TranslateText(33046, QStringLiteral("User has been locked")),
                                   caption, kStyleInformation);
                    return 0;
                }
                break;
        }
        // Only Yes loops back to the PIN dialog. Any other answer returns 0.
        if (answer_again != kIdYes) return 0;
    }
}

}  // namespace tarnel
