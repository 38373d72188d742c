// Slot-ID mapping for modules that number a reader 0. Inside the manager slot ID 0 means "no
// slot", so for such a module callers get forwarding tables that add 1 to every slot ID coming out
// of the module and subtract 1 from every slot ID going in; a token in the module's slot 0 then
// works like any other.
//
// The forwarding functions are plain C function pointers and cannot carry a context, so the real
// tables live in one process-wide record: one shifted module per process. The manager binds one
// module; a second shifted module is refused while the first is installed.
#pragma once

#include <p11-kit/pkcs11.h>

#include "token/vendor_extensions.h"

namespace tarnel {

class SlotIdMapping {
public:
    // True when the module's slot list contains slot 0 (the list is read with tokenPresent false).
    static bool ModuleUsesSlotZero(CK_FUNCTION_LIST* real);

    // Installs the forwarding tables over the real ones (real_extensions may be null). False when
    // another module's tables are installed.
    static bool Install(CK_FUNCTION_LIST* real, AuxFunctionList* real_extensions);
    // Removes the forwarding tables installed for `real`; nothing happens for any other list.
    static void Uninstall(CK_FUNCTION_LIST* real);

    // The forwarding tables; null when nothing is installed (extensions: also when the module
    // has no extension table).
    static CK_FUNCTION_LIST* Functions();
    static AuxFunctionList* Extensions();

    // Manager slot ID -> module slot ID and back. Manager slot 0 has no module slot.
    static CK_SLOT_ID ToManager(CK_SLOT_ID module_slot) { return module_slot + 1; }
    static bool ToModule(CK_SLOT_ID manager_slot, CK_SLOT_ID* module_slot) {
        if (manager_slot == 0) return false;
        *module_slot = manager_slot - 1;
        return true;
    }
};

}  // namespace tarnel
