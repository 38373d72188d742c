// The messages every token operation shares.
#include "admin/token_operation_host.h"

#include "config/language_manager.h"
#include "token/user_interface.h"

namespace tarnel {

void TellToSelectAToken(TokenOperationHost& host) {
    host.ui().ShowMessage(TranslateText(33027, QStringLiteral("Please select the token to use")),
                          host.caption(), kStyleInformation);
}

}  // namespace tarnel
