// Forwarding tables that shift slot IDs by one between a module that numbers a reader 0 and the
// manager. Functions taking a slot ID subtract 1 on the way in (manager slot 0 is refused as an
// invalid slot); functions handing slot IDs out add 1 on the way out.
#include "token/slot_id_mapping.h"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnel {

namespace {

// The real tables of the one shifted module, set at load and cleared at unload. The forwarding
// tables below are rebuilt only while nothing is installed.
std::atomic<CK_FUNCTION_LIST*> g_real{nullptr};
std::atomic<AuxFunctionList*> g_real_extensions{nullptr};
CK_FUNCTION_LIST g_forward{};
AuxFunctionList g_forward_extensions{};
std::mutex g_install_mutex;

template <typename Table>
Table* RealTable() {
    if constexpr (std::is_same_v<Table, CK_FUNCTION_LIST>) {
        return g_real.load(std::memory_order_acquire);
    } else {
        return g_real_extensions.load(std::memory_order_acquire);
    }
}

// A forwarder for a function whose first argument is a slot ID going into the module.
template <typename Table, auto Member,
          typename Fn = std::remove_cvref_t<decltype(std::declval<Table&>().*Member)>>
struct SlotIn;

template <typename Table, auto Member, typename... Args>
struct SlotIn<Table, Member, CK_RV (*)(CK_SLOT_ID, Args...)> {
    static CK_RV Call(CK_SLOT_ID slot, Args... args) {
        Table* real = RealTable<Table>();
        if (!real) return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_SLOT_ID module_slot = 0;
        if (!SlotIdMapping::ToModule(slot, &module_slot)) return CKR_SLOT_ID_INVALID;
        return (real->*Member)(module_slot, args...);
    }
};

// Sets the forwarder for Member when the real table has the function; a missing function stays
// missing.
template <typename Table, auto Member>
void ForwardSlotIn(const Table& real, Table& forward) {
    if (real.*Member) forward.*Member = &SlotIn<Table, Member>::Call;
}

CK_RV ForwardGetFunctionList(CK_FUNCTION_LIST** list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!g_real.load(std::memory_order_acquire)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *list = &g_forward;
    return CKR_OK;
}

CK_RV ForwardGetSlotList(CK_BBOOL token_present, CK_SLOT_ID* slot_ids, CK_ULONG* count) {
    CK_FUNCTION_LIST* real = g_real.load(std::memory_order_acquire);
    if (!real) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = real->C_GetSlotList(token_present, slot_ids, count);
    if (rv == CKR_OK && slot_ids && count) {
        for (CK_ULONG i = 0; i < *count; ++i) slot_ids[i] = SlotIdMapping::ToManager(slot_ids[i]);
    }
    return rv;
}

CK_RV ForwardGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    CK_FUNCTION_LIST* real = g_real.load(std::memory_order_acquire);
    if (!real) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = real->C_GetSessionInfo(session, info);
    if (rv == CKR_OK && info) info->slotID = SlotIdMapping::ToManager(info->slotID);
    return rv;
}

CK_RV ForwardWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
    CK_FUNCTION_LIST* real = g_real.load(std::memory_order_acquire);
    if (!real) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = real->C_WaitForSlotEvent(flags, slot, reserved);
    if (rv == CKR_OK && slot) *slot = SlotIdMapping::ToManager(*slot);
    return rv;
}

CK_RV ForwardAuxWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event,
                                 uint32_t* reserved, void* last) {
    AuxFunctionList* real = g_real_extensions.load(std::memory_order_acquire);
    if (!real) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = real->E_WaitForSlotEvent(flags, slot, event, reserved, last);
    if (rv == CKR_OK && slot) *slot = SlotIdMapping::ToManager(*slot);
    return rv;
}

void BuildForwardFunctions(const CK_FUNCTION_LIST& real) {
    using F = CK_FUNCTION_LIST;
    g_forward = real;
    // Callers get a 2.x table of this layout, whatever the module's own version says.
    if (g_forward.version.major > 2) g_forward.version = CK_VERSION{2, 40};
    g_forward.C_GetFunctionList = &ForwardGetFunctionList;
    if (real.C_GetSlotList) g_forward.C_GetSlotList = &ForwardGetSlotList;
    if (real.C_GetSessionInfo) g_forward.C_GetSessionInfo = &ForwardGetSessionInfo;
    if (real.C_WaitForSlotEvent) g_forward.C_WaitForSlotEvent = &ForwardWaitForSlotEvent;
    ForwardSlotIn<F, &F::C_GetSlotInfo>(real, g_forward);
    ForwardSlotIn<F, &F::C_GetTokenInfo>(real, g_forward);
    ForwardSlotIn<F, &F::C_GetMechanismList>(real, g_forward);
    ForwardSlotIn<F, &F::C_GetMechanismInfo>(real, g_forward);
    ForwardSlotIn<F, &F::C_InitToken>(real, g_forward);
    ForwardSlotIn<F, &F::C_OpenSession>(real, g_forward);
    ForwardSlotIn<F, &F::C_CloseAllSessions>(real, g_forward);
}

void BuildForwardExtensions(const AuxFunctionList& real) {
    using A = AuxFunctionList;
    g_forward_extensions = real;
    if (real.E_WaitForSlotEvent)
        g_forward_extensions.E_WaitForSlotEvent = &ForwardAuxWaitForSlotEvent;
    ForwardSlotIn<A, &A::E_InitToken>(real, g_forward_extensions);
    ForwardSlotIn<A, &A::E_SetTokenLabel>(real, g_forward_extensions);
    ForwardSlotIn<A, &A::E_GetPinRetryInfo>(real, g_forward_extensions);
    ForwardSlotIn<A, &A::E_GetTokenTimeout>(real, g_forward_extensions);
    ForwardSlotIn<A, &A::E_GetTokenState>(real, g_forward_extensions);
    ForwardSlotIn<A, &A::E_GetTokenInfoEx>(real, g_forward_extensions);
}

}  // namespace

bool SlotIdMapping::ModuleUsesSlotZero(CK_FUNCTION_LIST* real) {
    if (!real || !real->C_GetSlotList) return false;
    CK_ULONG count = 0;
    if (real->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count == 0) return false;
    // The list may grow between the two calls; retry a few times with the new size.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<CK_SLOT_ID> slot_ids(count);
        const CK_RV rv = real->C_GetSlotList(CK_FALSE, slot_ids.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;
        if (rv != CKR_OK) return false;
        for (CK_ULONG i = 0; i < count && i < slot_ids.size(); ++i) {
            if (slot_ids[i] == 0) return true;
        }
        return false;
    }
    return false;
}

bool SlotIdMapping::Install(CK_FUNCTION_LIST* real, AuxFunctionList* real_extensions) {
    if (!real) return false;
    std::lock_guard lock(g_install_mutex);
    if (g_real.load() != nullptr) return false;
    BuildForwardFunctions(*real);
    if (real_extensions) BuildForwardExtensions(*real_extensions);
    g_real_extensions.store(real_extensions, std::memory_order_release);
    g_real.store(real, std::memory_order_release);
    return true;
}

void SlotIdMapping::Uninstall(CK_FUNCTION_LIST* real) {
    std::lock_guard lock(g_install_mutex);
    if (!real || g_real.load() != real) return;
    g_real.store(nullptr, std::memory_order_release);
    g_real_extensions.store(nullptr, std::memory_order_release);
}

CK_FUNCTION_LIST* SlotIdMapping::Functions() {
    return g_real.load(std::memory_order_acquire) ? &g_forward : nullptr;
}

AuxFunctionList* SlotIdMapping::Extensions() {
    return g_real.load(std::memory_order_acquire) &&
                   g_real_extensions.load(std::memory_order_acquire)
               ? &g_forward_extensions
               : nullptr;
}

}  // namespace tarnel
