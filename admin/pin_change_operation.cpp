// Change user PIN, unblock and change SO PIN: the PINs from the change-PIN dialog, a login with
// the first PIN, then C_SetPIN or C_InitPIN, and the result in one message.
#include <QStringList>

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

constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Holds the texts of one mode as pairs of a translation id and an English fallback.
struct ModeTexts {
    int prompt_id;
    const char* prompt;
    int first_line_id;
    const char* first_line;
    int warning_id;
    const char* warning;
    int locked_id;
    const char* locked;
    int prefix_id;
    const char* prefix;
};

// Row i serves mode i, so the rows must stay in mode order. The unblock and change-SO rows share
// the warning and locked texts because both first check the SO PIN.
const ModeTexts kModeTexts[] = {
    {30036, "Change user PIN of %s", 33021, "Incorrect old user PIN", 33056,
     "If user PIN is still incorrect, user will be locked", 33052, "User is locked", 33070,
     "Changing user PIN "},
    {30040, "Unlock %s", 33018, "Incorrect SO PIN", 33057,
     "If SO PIN is still incorrect, SO will be locked", 33053, "SO is locked", 33072, "Unlocking "},
    {30037, "Change SO PIN of %s", 33022, "Incorrect old SO PIN", 33057,
     "If SO PIN is still incorrect, SO will be locked", 33053, "SO is locked", 33074,
     "Changing SO PIN "},
};

QString Text(int id, const char* english) {
    return TranslateText(id, QString::fromLatin1(english));
}

}  // namespace

// Returns 1 once the change call has answered, even if the change failed, and reports success only
// through succeeded. Returns 0 on errors and wrong PINs. Returns -1 when the dialog answers with
// something other than OK or Cancel.
int ChangePin(TokenOperationHost& host, int mode, bool* succeeded) {
    if (succeeded) *succeeded = false;
    UserInterface& ui = host.ui();
    const QString caption = host.caption();
    const SelectedToken token = host.Selection();
    const QString error_text = Text(33003, "Error");
    if (token.state == SelectedToken::State::kNone) {
        TellToSelectAToken(host);
        return 0;
    }
    // The mode range is checked before it indexes kModeTexts.
    if (token.state == SelectedToken::State::kUnreadable || mode < 0 || mode > 2) {
        ui.ShowMessage(error_text, caption, kStyleError);
        return 0;
    }
    const ModeTexts& texts = kModeTexts[mode];
    const CK_SLOT_ID slot = token.slot;
    // The first PIN is the SO PIN for unblock and change SO PIN. It is the user PIN only when
    // changing the user PIN.
    const bool first_is_so = mode != kChangeUserPin;

    QString prompt = Text(texts.prompt_id, texts.prompt);
    prompt.replace(QStringLiteral("%s"), PinChangePromptLabel(token.text));
    const ProductProfile& profile = ProductProfile::Instance();
    PinPrompt request;
    request.kind = mode == kChangeUserPin    ? PinPrompt::Kind::kChangeUserPin
                   : mode == kUnblockUserPin ? PinPrompt::Kind::kUnblock
                                             : PinPrompt::Kind::kChangeSoPin;
    request.caption = caption;
    request.prompt = prompt;
    request.min_length = first_is_so ? profile.MinSoPinLength() : profile.MinUserPinLength();
    request.max_length = first_is_so ? profile.MaxSoPinLength() : profile.MaxUserPinLength();
    // The new PIN is the user PIN for change user PIN and unblock. For unblock, this means SO
    // limits for the first PIN and user limits for the new one.
    const bool new_is_user = mode != kChangeSoPin;
    request.new_min_length = new_is_user ? profile.MinUserPinLength() : profile.MinSoPinLength();
    request.new_max_length = new_is_user ? profile.MaxUserPinLength() : profile.MaxSoPinLength();
    Pkcs11Module& module = host.module();
    // The counter of the first PIN's user is read before the dialog, so the dialog can show tries
    // left.
    const TriesLeft before = ReadTriesLeft(module, slot, first_is_so);
    request.tries_left = before.known() ? before.count : -1;

    SecureBuffer first;
    SecureBuffer next;
    const int answer = ui.AskPinChange(request, first, next);
    if (answer != kIdOk) return answer == kIdCancel ? 0 : -1;

    SlotMonitor& monitor = host.monitor();
    (void)monitor.SelectSlot(slot);
    SlotEntry* entry = monitor.FindEntry(slot);
    CK_FUNCTION_LIST* f = module.functions;
    auto error = [&] {
        host.RefreshToken(slot);
        ui.ShowMessage(error_text, caption, kStyleError);
        return 0;
    };
    if (!entry) return error();
    // A token taken out while the dialog was open is named as such rather than as an error.
    CK_SLOT_INFO slot_info{};
    // A removal is reported only when C_GetSlotInfo succeeds and shows no token. If the call
    // itself fails, the operation goes on.
    if (f->C_GetSlotInfo(slot, &slot_info) == CKR_OK && !(slot_info.flags & CKF_TOKEN_PRESENT)) {
        ui.ShowMessage(Text(33047, "Token is removed.Please insert"), caption, kStyleInformation);
        return 0;
    }
    // The monitor's open session is reused. A new one is opened and recorded only when the entry
    // has none.
    CK_SESSION_HANDLE session = entry->session.load();
    if (session == 0) {
        if (f->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &session) != CKR_OK) {
            return error();
        }
        monitor.SetSession(entry, session, 2);
    }
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(session, &info) != CKR_OK) return error();
    // Any login state is ended first, so that the typed PIN is always checked by the login below
    // (a login that is already there would be accepted without it).
    if (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
        info.state == CKS_RW_SO_FUNCTIONS) {
        (void)f->C_Logout(session);
        monitor.MarkLoggedOut(entry, 0);
    }

    const std::chrono::milliseconds limit = host.CallLimit();
    const void* anchor = reinterpret_cast<const void*>(f->C_Login);
    auto run = [&](std::function<CK_RV()> call) {
        return RunBoundedCall(ui, limit, anchor, std::move(call));
    };
    const QString no_answer = Text(
        kTextNoAnswer, "The token did not answer. Please remove it, insert it again and retry");
    const CK_USER_TYPE first_user = first_is_so ? CKU_SO : CKU_USER;
    // The init-capture copies first rather than moving it, because first is needed again for
    // SetPin.
    const std::optional<CK_RV> login = run([f, session, first_user, pin = first] {
        return LoginWithPin(f, session, first_user, pin.view());
    });
    if (!login) {
        host.RefreshToken(slot);
        ui.ShowMessage(no_answer, caption, kStyleError);
        return 0;
    }
    // The failure message depends on the counter. An unreadable counter gives the error text, and
    // an unknown one gives the first line alone. Two or more adds the count. One adds two warning
    // lines, joined by CRLF. Zero gives the locked text.
    if (*login != CKR_OK) {
        const TriesLeft tries = ReadTriesLeft(module, slot, first_is_so, *login);
        const QString first_line = Text(texts.first_line_id, texts.first_line);
        QString message;
        if (tries.state == TriesLeft::State::kUnreadable) {
            message = error_text;
        } else if (!tries.known()) {
            message = first_line;
        } else if (tries.count >= 2) {
            QString chances = Text(33075, "You now have %d Chances");
            chances.replace(QStringLiteral("%d"), QString::number(tries.count));
            message = first_line + QStringLiteral("\r\n") + chances;
        } else if (tries.count == 1) {
            message = QStringList{first_line, Text(33038, "Now it's the last chance to try"),
                                  Text(texts.warning_id, texts.warning)}
                          .join(QStringLiteral("\r\n"));
        } else {
            message = Text(texts.locked_id, texts.locked);
        }
        host.RefreshToken(slot);
        ui.ShowMessage(message, caption, kStyleInformation);
        return 0;
    }

    monitor.MarkLoggedIn(entry, 0);
    std::optional<CK_RV> change;
    // Unblocking sets the user PIN with InitPin inside the SO login. The other modes call SetPin
    // with the old and the new PIN.
    if (mode == kUnblockUserPin) {
        change = run([f, session, pin = next] { return InitPin(f, session, pin.view()); });
    } else {
        change = run([f, session, old_pin = first, new_pin = next] {
            return SetPin(f, session, old_pin.view(), new_pin.view());
        });
        if (change && mode == kChangeSoPin) (void)f->C_Logout(session);
    }
    // When the change call does not answer, the entry is marked logged out without a C_Logout on
    // the session.
    if (!change) {
        monitor.MarkLoggedOut(entry, 0);
        host.RefreshToken(slot);
        ui.ShowMessage(no_answer, caption, kStyleError);
        return 0;
    }
    (void)f->C_Logout(session);
    monitor.MarkLoggedOut(entry, 0);

    const bool ok = *change == CKR_OK;
    QString result = Text(texts.prefix_id, texts.prefix) +
                     (ok ? Text(33000, "Succeeded!") : Text(33001, "Failed"));
    // Unblocking and changing the SO PIN leave nobody logged in, so the result asks the user to
    // log in again.
    if (ok && mode != kChangeUserPin) {
        result += QStringLiteral("\r\n") + Text(33013, "To continue,Please login again");
    }
    // After a user PIN change, the session logs in again with the new PIN. The entry is marked
    // only if that login succeeds, and its result is not shown.
    if (ok && mode == kChangeUserPin) {
        const std::optional<CK_RV> again = run(
            [f, session, pin = next] { return LoginWithPin(f, session, CKU_USER, pin.view()); });
        if (again && *again == CKR_OK) monitor.MarkLoggedIn(entry, 0);
    }
    // succeeded reflects only the change call, not the login that may follow it.
    if (succeeded) *succeeded = ok;
    host.RefreshToken(slot);
    ui.ShowMessage(result, caption, kStyleInformation);
    return 1;
}

}  // namespace tarnel
