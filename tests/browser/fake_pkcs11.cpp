// The in-process PKCS#11 module of the browser tests.
#include "tests/browser/fake_pkcs11.h"

#include <cstring>

namespace tarnel::testing {

namespace {

// The one fake the static function table serves; every entry point reads it, so a FakePkcs11 must
// exist whenever the module is called.
FakePkcs11* g_fake = nullptr;

// Counts a call under its PKCS#11 name; total_calls sums these counts.
CK_RV Count(const char* name) {
    ++g_fake->calls[name];
    return CKR_OK;
}

CK_RV Initialize(void*) {
    return Count("C_Initialize");
}
CK_RV Finalize(void*) {
    return Count("C_Finalize");
}

// The token-present argument is ignored, so every reader is listed with or without a token. A null
// list only reports the count, and a buffer too small gets CKR_BUFFER_TOO_SMALL along with the
// count needed.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
    Count("C_GetSlotList");
    const CK_ULONG n = g_fake->readers.size();
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    for (const auto& [id, slot] : g_fake->readers) list[i++] = id;
    *count = n;
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
    Count("C_GetSlotInfo");
    auto it = g_fake->readers.find(id);
    if (it == g_fake->readers.end()) return CKR_SLOT_ID_INVALID;
    *info = CK_SLOT_INFO{};
    // Every slot reports itself as removable; the token-present flag follows present.
    info->flags = CKF_REMOVABLE_DEVICE | (it->second.present ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
    Count("C_GetTokenInfo");
    auto it = g_fake->readers.find(id);
    if (it == g_fake->readers.end()) return CKR_SLOT_ID_INVALID;
    if (!it->second.present) return CKR_TOKEN_NOT_PRESENT;
    *info = it->second.info;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    Count("C_OpenSession");
    // The flags are recorded before any failure check, so a test sees them even for an open that
    // fails; fail_open_session makes every open fail with CKR_DEVICE_ERROR.
    g_fake->open_flags.push_back(flags);
    if (g_fake->fail_open_session) return CKR_DEVICE_ERROR;
    auto it = g_fake->readers.find(id);
    if (it == g_fake->readers.end() || !it->second.present) return CKR_TOKEN_NOT_PRESENT;
    *session = g_fake->next_session++;
    g_fake->sessions[*session] = id;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    Count("C_CloseSession");
    // An unknown or already closed handle gives CKR_SESSION_HANDLE_INVALID.
    return g_fake->sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// Logout only counts and checks no session.
CK_RV Logout(CK_SESSION_HANDLE) {
    return Count("C_Logout");
}

// nullptr when the session is unknown or its slot is no longer among the readers.
FakeSlot* SlotOf(CK_SESSION_HANDLE session) {
    auto it = g_fake->sessions.find(session);
    if (it == g_fake->sessions.end()) return nullptr;
    auto slot = g_fake->readers.find(it->second);
    return slot == g_fake->readers.end() ? nullptr : &slot->second;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
    Count("C_FindObjectsInit");
    FakeSlot* slot = SlotOf(session);
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (g_fake->fail_find_init) return CKR_DEVICE_ERROR;
    // A session holds one search at a time; a second init before FindObjectsFinal gets
    // CKR_OPERATION_ACTIVE.
    if (g_fake->searches.count(session)) return CKR_OPERATION_ACTIVE;
    FakePkcs11::Search search;
    // Matches are collected now, so objects added later are not found by this search; each
    // template attribute must be present with the same length and bytes.
    for (const auto& [handle, object] : slot->objects) {
        bool match = true;
        for (CK_ULONG i = 0; i < count && match; ++i) {
            auto a = object.attributes.find(templ[i].type);
            // An object without CKA_TOKEN matches only a one-byte template asking for CK_TRUE, so
            // a missing CKA_TOKEN counts as a token object.
            if (templ[i].type == CKA_TOKEN && a == object.attributes.end()) {
                match =
                    templ[i].ulValueLen == 1 && *static_cast<CK_BBOOL*>(templ[i].pValue) == CK_TRUE;
                continue;
            }
            match = a != object.attributes.end() && a->second.size() == templ[i].ulValueLen &&
                    std::memcmp(a->second.data(), templ[i].pValue, templ[i].ulValueLen) == 0;
        }
        if (match) search.found.push_back(handle);
    }
    g_fake->searches[session] = search;
    // active_searches counts the searches open across all sessions, so a search left unfinished
    // shows up.
    ++g_fake->active_searches;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    Count("C_FindObjects");
    auto it = g_fake->searches.find(session);
    if (it == g_fake->searches.end()) return CKR_OPERATION_NOT_INITIALIZED;
    *count = 0;
    // Each call hands out up to max handles from where the last one stopped; a count of 0 means
    // the search is exhausted.
    while (*count < max && it->second.next < it->second.found.size())
        out[(*count)++] = it->second.found[it->second.next++];
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    Count("C_FindObjectsFinal");
    if (!g_fake->searches.erase(session)) return CKR_OPERATION_NOT_INITIALIZED;
    --g_fake->active_searches;
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ,
                        CK_ULONG count) {
    Count("C_GetAttributeValue");
    FakeSlot* slot = SlotOf(session);
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    auto obj = slot->objects.find(handle);
    if (obj == slot->objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        // A pair listed in fail_reads stops the whole call with CKR_GENERAL_ERROR and leaves the
        // later entries untouched.
        if (g_fake->fail_reads.count({handle, templ[i].type})) return CKR_GENERAL_ERROR;
        if (g_fake->huge_lengths.count({handle, templ[i].type})) {
            // One below CK_UNAVAILABLE_INFORMATION (all bits set), so the length reads as real but
            // impossibly large; no bytes are written.
            templ[i].ulValueLen = ~static_cast<CK_ULONG>(0) - 1;
            continue;
        }
        auto a = obj->second.attributes.find(templ[i].type);
        if (a == obj->second.attributes.end()) {
            // A missing attribute or a buffer too small marks that entry unavailable and lets the
            // loop go on; the call then returns the code of the last such entry.
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // A null pValue only asks for the length.
        if (templ[i].pValue == nullptr) {
            templ[i].ulValueLen = a->second.size();
        } else if (templ[i].ulValueLen < a->second.size()) {
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!a->second.empty())
                std::memcpy(templ[i].pValue, a->second.data(), a->second.size());
            templ[i].ulValueLen = a->second.size();
        }
    }
    return rv;
}

CK_RV NotSupported() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_FUNCTION_LIST MakeList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    // Every entry this fake does not implement answers "not supported".
    auto** readers = reinterpret_cast<void**>(&list.C_Initialize);
    const std::size_t n = (sizeof list - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*);
    for (std::size_t i = 0; i < n; ++i) readers[i] = reinterpret_cast<void*>(&NotSupported);
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_Logout = Logout;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    return list;
}

// Built once during static initialization; functions() hands out this same table for every
// instance.
CK_FUNCTION_LIST g_list = MakeList();

}  // namespace

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Native byte order, sizeof(CK_ULONG) bytes, the form a CK_ULONG attribute takes in memory.
Bytes UlongBytes(CK_ULONG value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

Bytes BoolBytes(bool value) {
    return Bytes{static_cast<CK_BYTE>(value ? 1 : 0)};
}

FakePkcs11::FakePkcs11() {
    // A newer fake takes over from an older one; the destructor clears g_fake only if it is still
    // this one, so destroying the older fake does not unhook the newer.
    g_fake = this;
}
FakePkcs11::~FakePkcs11() {
    if (g_fake == this) g_fake = nullptr;
}

CK_FUNCTION_LIST* FakePkcs11::functions() {
    return &g_list;
}

FakeSlot& FakePkcs11::AddToken(CK_SLOT_ID id, const std::string& label) {
    // An existing reader with this id is reused with its objects; the label is blank-padded and
    // cut to the field's size, and the flags are replaced by CKF_TOKEN_INITIALIZED alone.
    FakeSlot& slot = readers[id];
    slot.present = true;
    std::memset(slot.info.label, ' ', sizeof slot.info.label);
    std::memcpy(slot.info.label, label.data(), std::min(label.size(), sizeof slot.info.label));
    std::memset(slot.info.manufacturerID, ' ', sizeof slot.info.manufacturerID);
    std::memset(slot.info.model, ' ', sizeof slot.info.model);
    std::memset(slot.info.serialNumber, ' ', sizeof slot.info.serialNumber);
    slot.info.flags = CKF_TOKEN_INITIALIZED;
    return slot;
}

CK_OBJECT_HANDLE FakePkcs11::AddObject(CK_SLOT_ID slot, FakeObject object) {
    // Handles come from one counter across all slots, so no two objects share one.
    const CK_OBJECT_HANDLE handle = next_object++;
    readers[slot].objects[handle] = std::move(object);
    return handle;
}

int FakePkcs11::total_calls() const {
    int total = 0;
    for (const auto& [name, n] : calls) total += n;
    return total;
}

}  // namespace tarnel::testing
