// A fake PKCS#11 module with the key-container provider entry points, for the import tests: one
// slot whose token keeps its objects in memory, containers made of objects carrying the vendor
// container attribute, memory accounting, and switches that make single calls fail the way a
// full, write-protected or removed token does.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token/vendor_extensions.h"

// C linkage and default visibility, so these entry points can be found by plain name with dlsym
// even when the build hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<unsigned char>;
using Object = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// The only slot; every slot argument other than 1 is rejected with CKR_SLOT_ID_INVALID.
constexpr CK_SLOT_ID kSlot = 1;

// The whole token and provider state, one instance reached through S(). The entry points lock the
// mutex; it is recursive, so a thread already holding it may lock it again.
struct State {
    std::recursive_mutex mutex;
    bool initialized = false;
    bool present = true;
    bool logged_in = false;
    bool write_protect = false;
    // 1 << 24 bytes, one pool serving both public and private memory.
    unsigned long capacity = 1ul << 24;
    unsigned long rsa_min = 512, rsa_max = 4096;
    // A countdown; the call that brings it to zero is the one that fails.
    unsigned long fail_create_at = 0;
    unsigned long remove_after = 0;
    uint32_t set_key_error = 0;
    // Maps each object handle to its attributes. Handles come from next_object and are not reused,
    // since Reset leaves that counter alone.
    std::map<CK_OBJECT_HANDLE, Object> objects;
    CK_OBJECT_HANDLE next_object = 1;
    // Per session, the handles a search still has to hand out.
    std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> found;
    std::map<CK_SESSION_HANDLE, bool> sessions;
    CK_SESSION_HANDLE next_session = 1;
    // Calls per entry point name, read by FakeCsp_Calls.
    std::map<std::string, unsigned long> calls;
    // Maps each provider handle to the container it was acquired for.
    std::map<uintptr_t, std::string> providers;  // handle -> container name
    uintptr_t next_provider = 1;
    // Advanced for every generated modulus byte; Reset keeps it, so moduli stay distinct across
    // resets.
    unsigned modulus_seed = 1;

    // Reset also keeps next_object, next_session and modulus_seed, so handles from before a reset
    // are never handed out again.
    void Reset() {
        // Initialization, sessions and login are kept: the test's session stays usable.
        present = true;
        write_protect = false;
        capacity = 1ul << 24;
        rsa_min = 512;
        rsa_max = 4096;
        fail_create_at = 0;
        remove_after = 0;
        set_key_error = 0;
        objects.clear();
        found.clear();
        calls.clear();
        providers.clear();
    }
    // Sums the value bytes of every attribute of every object; attribute types themselves cost
    // nothing.
    unsigned long Used() const {
        unsigned long n = 0;
        for (const auto& [h, o] : objects)
            for (const auto& [t, v] : o) n += v.size();
        return n;
    }
    // Clamped at 0 when capacity sits below what is already used.
    unsigned long Free() const { return Used() >= capacity ? 0 : capacity - Used(); }
    // Counts an object-creating call; false when the token went away (or is gone).
    bool CountWrite() {
        if (!present) return false;
        // With remove_after at 2, the first call brings it to 1 and passes. The second brings it
        // to 0, removes the token, drops every session and the login, and fails itself.
        if (remove_after) {
            if (--remove_after == 0) {
                present = false;
                sessions.clear();
                logged_in = false;
                return false;
            }
        }
        return true;
    }
};

State& S() {
    // Constructed on first use, so the state exists before any entry point touches it.
    static State s;
    return s;
}

// Kept per thread. Fail writes it, most provider calls clear it at their start, and
// TarnelCP_GetLastError reads it.
thread_local uint32_t g_last_error = 0;

// Holds the lock for the rest of the calling function. The call is counted before the initialized
// check, so calls refused as uninitialized still show in FakeCsp_Calls.
#define ENTER(name)                                        \
    std::lock_guard<std::recursive_mutex> lock(S().mutex); \
    ++S().calls[name];                                     \
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

// The native bytes of a CK_ULONG, the form PKCS#11 passes such attributes in. Stored values and
// search templates both go through this form, so they compare byte for byte.
Bytes Ulong(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// An object matches when it has every template attribute with the same length and bytes. An empty
// template matches every object, and a zero-length template value only requires the stored value
// to be empty too.
bool Matches(const Object& o, const CK_ATTRIBUTE* t, CK_ULONG n) {
    for (CK_ULONG i = 0; i < n; ++i) {
        auto it = o.find(t[i].type);
        if (it == o.end() || it->second.size() != t[i].ulValueLen) return false;
        if (t[i].ulValueLen && std::memcmp(it->second.data(), t[i].pValue, t[i].ulValueLen) != 0)
            return false;
    }
    return true;
}

// One object's share of Used.
unsigned long Size(const Object& o) {
    unsigned long n = 0;
    for (const auto& [t, v] : o) n += v.size();
    return n;
}

// Removal is checked before the handle, so after removal every session call reports
// CKR_DEVICE_REMOVED, even for a handle that was valid.
CK_RV SessionCheck(CK_SESSION_HANDLE h) {
    if (!S().present) return CKR_DEVICE_REMOVED;
    return S().sessions.count(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// The container attribute value is the name with a trailing NUL, so "ab" is stored as 'a', 'b', 0.
Bytes ContainerValue(const std::string& name) {
    Bytes v(name.begin(), name.end());
    v.push_back(0);
    return v;
}

CK_OBJECT_HANDLE Add(Object o) {
    const CK_OBJECT_HANDLE h = S().next_object++;
    S().objects[h] = std::move(o);
    return h;
}

// Deletes every object tagged with the container: the container object, its keys and its
// certificates.
void EraseContainer(const std::string& name) {
    const Bytes v = ContainerValue(name);
    for (auto it = S().objects.begin(); it != S().objects.end();) {
        auto a = it->second.find(TARNEL_CKA_CONTAINER_NAME);
        if (a != it->second.end() && a->second == v) {
            it = S().objects.erase(it);
        } else {
            ++it;
        }
    }
}

// True when any object, of any class, carries the container's name.
bool ContainerExists(const std::string& name) {
    const Bytes v = ContainerValue(name);
    for (const auto& [h, o] : S().objects) {
        auto a = o.find(TARNEL_CKA_CONTAINER_NAME);
        if (a != o.end() && a->second == v) return true;
    }
    return false;
}

// Private and public key of a container for a key spec; replaces an earlier key of that spec.
void PutKey(const std::string& name, uint32_t spec, const Bytes& modulus) {
    // The id is the name, the spec digit and a NUL: container "c" with spec 2 gives 'c', '2', 0.
    // Certificates from CPSetKeyParam use the same id.
    const Bytes id = [&] {
        Bytes b(name.begin(), name.end());
        b.push_back(static_cast<unsigned char>('0' + spec));
        b.push_back(0);
        return b;
    }();
    // Only key objects with that id are removed; a certificate sharing the id stays.
    for (auto it = S().objects.begin(); it != S().objects.end();) {
        auto c = it->second.find(CKA_CLASS);
        const bool key = c != it->second.end() && (c->second == Ulong(CKO_PRIVATE_KEY) ||
                                                   c->second == Ulong(CKO_PUBLIC_KEY));
        auto i = it->second.find(CKA_ID);
        if (key && i != it->second.end() && i->second == id) {
            it = S().objects.erase(it);
        } else {
            ++it;
        }
    }
    // Both keys carry the same modulus and id. Memory is not checked here: CPImportKey checks it
    // first, and FakeCsp_AddKey skips the check.
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        Object o;
        o[CKA_CLASS] = Ulong(cls);
        o[CKA_KEY_TYPE] = Ulong(CKK_RSA);
        o[CKA_TOKEN] = {1};
        o[CKA_ID] = id;
        o[CKA_MODULUS] = modulus;
        o[TARNEL_CKA_CONTAINER_NAME] = ContainerValue(name);
        Add(std::move(o));
    }
}

// ---- PKCS#11 ----

CK_RV Initialize(void*) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    S().initialized = true;
    return CKR_OK;
}
// Drops the sessions and the login but keeps the objects, so a re-initialized module sees the same
// token.
CK_RV Finalize(void*) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    S().initialized = false;
    S().sessions.clear();
    S().logged_in = false;
    return CKR_OK;
}
CK_RV GetInfo(CK_INFO* info) {
    ENTER("C_GetInfo");
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    // Text fields are blank-padded, as PKCS#11 requires for these fixed-width strings.
    std::memset(info->manufacturerID, ' ', 32);
    std::memset(info->libraryDescription, ' ', 32);
    return CKR_OK;
}
CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    ENTER("C_GetSlotList");
    // The slot is listed when all slots are requested or the token is present. Asking only for
    // slots with a token while it is removed gives an empty list.
    const CK_ULONG n = (!token_present || S().present) ? 1 : 0;
    // The usual two-call form: a null list only reports the count, and a short list gets
    // CKR_BUFFER_TOO_SMALL along with the needed count.
    if (!list) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n) list[0] = kSlot;
    *count = n;
    return CKR_OK;
}
CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    ENTER("C_GetSlotInfo");
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    std::memset(info->slotDescription, ' ', 64);
    std::memcpy(info->slotDescription, "Fake Reader 0", 13);
    std::memset(info->manufacturerID, ' ', 32);
    // Presence follows the "present" switch.
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (S().present ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    ENTER("C_GetTokenInfo");
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (!S().present) return CKR_TOKEN_NOT_PRESENT;
    // Spaces fill the text fields; every numeric field is set below.
    std::memset(info, ' ', sizeof *info);
    std::memcpy(info->label, "FAKE CSP", 8);
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED |
                  (S().write_protect ? CKF_WRITE_PROTECTED : 0);
    info->ulMaxSessionCount = 16;
    // Every session is counted as read-write.
    info->ulSessionCount = S().sessions.size();
    info->ulMaxRwSessionCount = 16;
    info->ulRwSessionCount = S().sessions.size();
    info->ulMaxPinLen = 16;
    info->ulMinPinLen = 4;
    // Public and private memory report the same single pool.
    info->ulTotalPublicMemory = S().capacity;
    info->ulFreePublicMemory = S().Free();
    info->ulTotalPrivateMemory = S().capacity;
    info->ulFreePrivateMemory = S().Free();
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}
// All three mechanisms report the same RSA key size range.
const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_X_509};
CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    ENTER("C_GetMechanismList");
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    // Matches the three entries of kMechanisms.
    const CK_ULONG n = 3;
    if (!list) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(list, kMechanisms, sizeof kMechanisms);
    *count = n;
    return CKR_OK;
}
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    ENTER("C_GetMechanismInfo");
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    for (CK_MECHANISM_TYPE m : kMechanisms) {
        if (m == type) {
            // The current range, changed through the "rsa_min" and "rsa_max" switches.
            info->ulMinKeySize = S().rsa_min;
            info->ulMaxKeySize = S().rsa_max;
            info->flags = CKF_HW;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}
// Handles come from next_session and are not reused. Only a missing serial flag is refused; a
// read-write flag is not required.
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* h) {
    ENTER("C_OpenSession");
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (!S().present) return CKR_TOKEN_NOT_PRESENT;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    *h = S().next_session++;
    S().sessions[*h] = true;
    return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE h) {
    ENTER("C_CloseSession");
    if (!S().sessions.erase(h)) return CKR_SESSION_HANDLE_INVALID;
    // Closing the last session ends the login, as in PKCS#11.
    if (S().sessions.empty()) S().logged_in = false;
    return CKR_OK;
}
CK_RV CloseAllSessions(CK_SLOT_ID) {
    ENTER("C_CloseAllSessions");
    S().sessions.clear();
    S().logged_in = false;
    return CKR_OK;
}
CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
    ENTER("C_GetSessionInfo");
    if (CK_RV rv = SessionCheck(h)) return rv;
    info->slotID = kSlot;
    // Read-write user state while logged in, read-write public state otherwise.
    info->state = S().logged_in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
}
// The PIN and user type are ignored, so any PIN logs in; the login is shared by all sessions.
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) {
    ENTER("C_Login");
    if (CK_RV rv = SessionCheck(h)) return rv;
    if (S().logged_in) return CKR_USER_ALREADY_LOGGED_IN;
    S().logged_in = true;
    return CKR_OK;
}
CK_RV Logout(CK_SESSION_HANDLE h) {
    ENTER("C_Logout");
    if (CK_RV rv = SessionCheck(h)) return rv;
    S().logged_in = false;
    return CKR_OK;
}
// Checks run in order: session, write protection, the removal countdown, the injected failure,
// then memory. A call refused by a later check has already used one step of the removal countdown.
// With fail_create_at at 2, the first call passes and the second fails with CKR_DEVICE_MEMORY,
// after which the switch is 0 and off.
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
    ENTER("C_CreateObject");
    if (CK_RV rv = SessionCheck(h)) return rv;
    if (S().write_protect) return CKR_TOKEN_WRITE_PROTECTED;
    if (!S().CountWrite()) return CKR_DEVICE_REMOVED;
    if (S().fail_create_at && --S().fail_create_at == 0) return CKR_DEVICE_MEMORY;
    Object o;
    for (CK_ULONG i = 0; i < n; ++i) {
        const auto* p = static_cast<const unsigned char*>(t[i].pValue);
        // A null value pointer is stored as an empty value.
        o[t[i].type] = Bytes(p, p ? p + t[i].ulValueLen : p);
    }
    // The object's value bytes count against free memory; a refused object is not stored.
    if (Size(o) > S().Free()) return CKR_DEVICE_MEMORY;
    *out = Add(std::move(o));
    return CKR_OK;
}
CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    ENTER("C_DestroyObject");
    if (CK_RV rv = SessionCheck(h)) return rv;
    // Deletion needs no login, only a token that is not write-protected.
    if (S().write_protect) return CKR_TOKEN_WRITE_PROTECTED;
    return S().objects.erase(object) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}
// As in PKCS#11, a missing attribute or a too-small buffer marks that entry
// CK_UNAVAILABLE_INFORMATION while the other entries are still served. A null pValue only reports
// the length, and when several entries fail, the last failure is the code returned.
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* t, CK_ULONG n) {
    ENTER("C_GetAttributeValue");
    if (CK_RV rv = SessionCheck(h)) return rv;
    auto it = S().objects.find(object);
    if (it == S().objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < n; ++i) {
        auto a = it->second.find(t[i].type);
        if (a == it->second.end()) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (!t[i].pValue) {
            t[i].ulValueLen = a->second.size();
        } else if (t[i].ulValueLen < a->second.size()) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!a->second.empty()) std::memcpy(t[i].pValue, a->second.data(), a->second.size());
            t[i].ulValueLen = a->second.size();
        }
    }
    return result;
}
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
    ENTER("C_FindObjectsInit");
    if (CK_RV rv = SessionCheck(h)) return rv;
    // Handles are taken at init time in ascending handle order. Objects created later are not
    // found by this search, and a new init replaces an unfinished one.
    auto& f = S().found[h];
    f.clear();
    for (const auto& [handle, o] : S().objects)
        if (Matches(o, t, n)) f.push_back(handle);
    return CKR_OK;
}
// Hands out up to max handles from the front; a session without a search gets a count of 0.
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    ENTER("C_FindObjects");
    if (CK_RV rv = SessionCheck(h)) return rv;
    auto& f = S().found[h];
    *count = 0;
    while (*count < max && !f.empty()) {
        out[(*count)++] = f.front();
        f.erase(f.begin());
    }
    return CKR_OK;
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    ENTER("C_FindObjectsFinal");
    // No session check, so this succeeds even after removal.
    S().found.erase(h);
    return CKR_OK;
}
CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID*, void*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV NotSupported() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_FUNCTION_LIST g_list;

void FillList() {
    // Every entry first points at a stub, then the implemented ones are set.
    auto** slots = reinterpret_cast<CK_RV (**)()>(&g_list.C_Initialize);
    const std::size_t count =
        (sizeof g_list - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*);
    for (std::size_t i = 0; i < count; ++i) slots[i] = &NotSupported;
    // 2.40, as GetInfo reports.
    g_list.version = {2, 40};
    g_list.C_Initialize = Initialize;
    g_list.C_Finalize = Finalize;
    g_list.C_GetInfo = GetInfo;
    g_list.C_GetSlotList = GetSlotList;
    g_list.C_GetSlotInfo = GetSlotInfo;
    g_list.C_GetTokenInfo = GetTokenInfo;
    g_list.C_GetMechanismList = GetMechanismList;
    g_list.C_GetMechanismInfo = GetMechanismInfo;
    g_list.C_OpenSession = OpenSession;
    g_list.C_CloseSession = CloseSession;
    g_list.C_CloseAllSessions = CloseAllSessions;
    g_list.C_GetSessionInfo = GetSessionInfo;
    g_list.C_Login = Login;
    g_list.C_Logout = Logout;
    g_list.C_CreateObject = CreateObject;
    g_list.C_DestroyObject = DestroyObject;
    g_list.C_GetAttributeValue = GetAttributeValue;
    g_list.C_FindObjectsInit = FindObjectsInit;
    g_list.C_FindObjects = FindObjects;
    g_list.C_FindObjectsFinal = FindObjectsFinal;
    g_list.C_WaitForSlotEvent = WaitForSlotEvent;
}

// "\\.\<slot description>\<name>" -> name; empty when the path names another reader.
std::string ContainerOf(const char* path) {
    // A null path is treated as empty and so yields no name. For example, \\.\Fake Reader 0\Box
    // gives Box; the reader part must equal the slot description from GetSlotInfo.
    const std::string p = path ? path : "";
    const std::string prefix = "\\\\.\\Fake Reader 0\\";
    if (p.compare(0, prefix.size(), prefix) != 0) return {};
    return p.substr(prefix.size());
}

// A little-endian 32-bit read: bytes 00 08 00 00 give 2048.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Provider entry points return 1 on success and 0 on failure, leaving the reason in g_last_error.
int Fail(uint32_t error) {
    g_last_error = error;
    return 0;
}

}  // namespace

// Fills the table on every call and always hands back the same static list.
FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    FillList();
    *list = &g_list;
    return CKR_OK;
}

// ---- provider entry points ----

FAKE_EXPORT int CPAcquireContext(TarnelHCryptProv* prov, const char* path, uint32_t flags, void*) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    ++S().calls["CPAcquireContext"];
    g_last_error = 0;
    if (!S().present) return Fail(TARNEL_SCARD_E_NO_SMARTCARD);
    const std::string name = ContainerOf(path);
    if (name.empty()) return Fail(TARNEL_NTE_BAD_KEYSET_PARAM);
    if (flags & TARNEL_CRYPT_DELETEKEYSET) {
        if (!ContainerExists(name)) return Fail(TARNEL_NTE_BAD_KEYSET);
        if (S().write_protect) return Fail(TARNEL_ERROR_WRITE_PROTECT);
        EraseContainer(name);
        return 1;
    }
    if (flags & TARNEL_CRYPT_NEWKEYSET) {
        if (S().write_protect) return Fail(TARNEL_ERROR_WRITE_PROTECT);
        if (ContainerExists(name)) return Fail(TARNEL_NTE_EXISTS);
        if (!S().CountWrite()) return Fail(TARNEL_SCARD_E_NO_SMARTCARD);
        Object o;
        o[CKA_CLASS] = Ulong(TARNEL_CKO_CONTAINER);
        o[CKA_TOKEN] = {1};
        o[TARNEL_CKA_CONTAINER_NAME] = ContainerValue(name);
        if (Size(o) > S().Free()) return Fail(TARNEL_NTE_NO_MEMORY);
        Add(std::move(o));
    } else if (!ContainerExists(name)) {
        return Fail(TARNEL_NTE_BAD_KEYSET);
    }
    *prov = S().next_provider++;
    S().providers[*prov] = name;
    return 1;
}

// Accepts a blob whose first byte is 7, with the fixed constant at offset 8 and the algorithm at
// offset 4, which selects key spec 2 for signing or 1 for exchange. The bit length sits at offset
// 12. Only the 20 header bytes plus the modulus are required and read, and the provider handle is
// checked before presence.
FAKE_EXPORT int CPImportKey(TarnelHCryptProv prov, const uint8_t* blob, uint32_t length,
                            TarnelHCryptKey, uint32_t, TarnelHCryptKey* key) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    ++S().calls["CPImportKey"];
    g_last_error = 0;
    auto it = S().providers.find(prov);
    if (it == S().providers.end()) return Fail(TARNEL_NTE_BAD_UID);
    if (!S().present) return Fail(TARNEL_SCARD_E_NO_SMARTCARD);
    if (!blob || length < 20 || blob[0] != 7 || Le32(blob + 8) != 0x32415352)
        return Fail(TARNEL_NTE_BAD_DATA);
    const uint32_t alg = Le32(blob + 4);
    const uint32_t spec = alg == TARNEL_CALG_RSA_SIGN ? 2 : alg == TARNEL_CALG_RSA_KEYX ? 1 : 0;
    if (!spec) return Fail(TARNEL_NTE_BAD_TYPE);
    // Bits are rounded up to bytes: 2048 gives 256 and 1025 gives 129.
    const uint32_t bytes = (Le32(blob + 12) + 7) / 8;
    if (length < 20 + bytes) return Fail(TARNEL_NTE_BAD_DATA);
    if (!S().CountWrite()) return Fail(TARNEL_SCARD_E_NO_SMARTCARD);
    // The modulus little-endian in the blob, big-endian on the token.
    Bytes modulus(blob + 20, blob + 20 + bytes);
    std::reverse(modulus.begin(), modulus.end());
    // Two key objects of about this size each.
    const unsigned long needed = 2 * (modulus.size() + 24 + it->second.size() * 2);
    if (needed > S().Free()) return Fail(TARNEL_NTE_NO_MEMORY);
    PutKey(it->second, spec, modulus);
    *key = spec;
    return 1;
}

// Only the certificate parameter is accepted, with data opening a SEQUENCE (0x30). The length
// argument is ignored; the certificate's length is read from its own DER header.
FAKE_EXPORT int CPSetKeyParam(TarnelHCryptProv prov, TarnelHCryptKey key, uint32_t param,
                              const uint8_t* data, uint32_t) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    ++S().calls["CPSetKeyParam"];
    g_last_error = 0;
    auto it = S().providers.find(prov);
    if (it == S().providers.end()) return Fail(TARNEL_NTE_BAD_UID);
    if (param != TARNEL_KP_CERTIFICATE || !data || data[0] != 0x30)
        return Fail(TARNEL_NTE_BAD_DATA);
    if (!S().present) return Fail(TARNEL_SCARD_E_NO_SMARTCARD);
    // DER length of the certificate from its own header.
    std::size_t length = 0;
    // The short form 30 45 gives 2 + 0x45 = 71 bytes; the long form 30 82 03 10 gives 0x0310 + 4 =
    // 788.
    if (data[1] < 0x80) {
        length = 2 + data[1];
    } else {
        const int n = data[1] & 0x7F;
        for (int i = 0; i < n; ++i) length = length << 8 | data[2 + i];
        length += 2 + n;
    }
    if (!S().CountWrite()) return Fail(TARNEL_SCARD_E_NO_SMARTCARD);
    // The injected error comes after the removal countdown, so a call that fails this way has
    // still used one step.
    if (S().set_key_error) return Fail(S().set_key_error);
    Object o;
    o[CKA_CLASS] = Ulong(CKO_CERTIFICATE);
    o[CKA_CERTIFICATE_TYPE] = Ulong(CKC_X_509);
    o[CKA_TOKEN] = {1};
    o[CKA_VALUE] = Bytes(data, data + length);
    // The same id as the container's key of this spec from PutKey, which ties the certificate to
    // its key.
    Bytes id(it->second.begin(), it->second.end());
    id.push_back(static_cast<unsigned char>('0' + key));
    id.push_back(0);
    o[CKA_ID] = id;
    o[TARNEL_CKA_CONTAINER_NAME] = ContainerValue(it->second);
    // Running out of memory here reports a write error, not the memory error the other calls use.
    if (Size(o) > S().Free()) return Fail(TARNEL_SCARD_E_WRITE_TOO_MANY);
    Add(std::move(o));
    return 1;
}

// Succeeds when the container holds a private key of that spec; the token's presence is not
// checked.
FAKE_EXPORT int CPGetUserKey(TarnelHCryptProv prov, uint32_t spec, TarnelHCryptKey* key) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    ++S().calls["CPGetUserKey"];
    auto it = S().providers.find(prov);
    if (it == S().providers.end()) return Fail(TARNEL_NTE_BAD_UID);
    Bytes id(it->second.begin(), it->second.end());
    id.push_back(static_cast<unsigned char>('0' + spec));
    id.push_back(0);
    const Bytes cls = Ulong(CKO_PRIVATE_KEY);
    for (const auto& [h, o] : S().objects) {
        auto c = o.find(CKA_CLASS);
        auto i = o.find(CKA_ID);
        if (c != o.end() && c->second == cls && i != o.end() && i->second == id) {
            *key = spec;
            return 1;
        }
    }
    return Fail(TARNEL_NTE_NO_KEY);
}

FAKE_EXPORT int CPReleaseContext(TarnelHCryptProv prov, uint32_t) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    ++S().calls["CPReleaseContext"];
    // Each handle can be released once; a second release fails with the bad handle error.
    return S().providers.erase(prov) ? 1 : Fail(TARNEL_NTE_BAD_UID);
}

// Key handles are only spec numbers, so there is nothing to free.
FAKE_EXPORT int CPDestroyKey(TarnelHCryptProv, TarnelHCryptKey) {
    return 1;
}

// Returns this thread's code from the last failed call, or 0 after a call that cleared it.
FAKE_EXPORT uint32_t TarnelCP_GetLastError(void) {
    return g_last_error;
}

// ---- control ----

FAKE_EXPORT void FakeCsp_Reset(void) {
    // Clears the token, the switches and the call counts; State::Reset lists what survives.
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().Reset();
}

// Unknown names are silently ignored.
FAKE_EXPORT void FakeCsp_Set(const char* name, unsigned long value) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    const std::string n = name;
    // The value means free bytes from now: with 1000 bytes used, 500 makes capacity 1500 and
    // Free() 500.
    if (n == "capacity") S().capacity = S().Used() + value;  // value: free bytes from now
    if (n == "write_protect") S().write_protect = value != 0;
    if (n == "rsa_min") S().rsa_min = value;
    if (n == "rsa_max") S().rsa_max = value;
    if (n == "fail_create_at") S().fail_create_at = value;
    if (n == "remove_after") S().remove_after = value;
    if (n == "set_key_error") S().set_key_error = static_cast<uint32_t>(value);
    // Removal also drops every session and the login. Inserting the token again restores neither,
    // so tests must reopen a session.
    if (n == "present") {
        S().present = value != 0;
        if (!S().present) {
            S().sessions.clear();
            S().logged_in = false;
        }
    }
}

// Counts since the last reset; a name never called gives 0.
FAKE_EXPORT unsigned long FakeCsp_Calls(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto it = S().calls.find(name);
    return it == S().calls.end() ? 0 : it->second;
}

FAKE_EXPORT unsigned long FakeCsp_Count(const char* container) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // A null name counts every object; a given name also counts its container object.
    if (!container) return S().objects.size();
    const Bytes v = ContainerValue(container);
    unsigned long n = 0;
    for (const auto& [h, o] : S().objects) {
        auto a = o.find(TARNEL_CKA_CONTAINER_NAME);
        if (a != o.end() && a->second == v) ++n;
    }
    return n;
}

// Adds a 1024-bit key pair, creating the container object when missing. It touches neither the
// call counts, the memory limit, write protection nor the removal countdown.
FAKE_EXPORT void FakeCsp_AddKey(const char* container, unsigned long spec) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    Bytes modulus(128, 0);
    // Each byte is the low byte of seed times 37: seed 1 gives 37 and seed 2 gives 74. Setting the
    // top bit turns a first byte of 37 into 0xA5, so the modulus keeps its full 1024 bits.
    for (auto& b : modulus) b = static_cast<unsigned char>(S().modulus_seed++ * 37);
    modulus[0] |= 0x80;
    if (!ContainerExists(container)) {
        Object o;
        o[CKA_CLASS] = Ulong(TARNEL_CKO_CONTAINER);
        o[CKA_TOKEN] = {1};
        o[TARNEL_CKA_CONTAINER_NAME] = ContainerValue(container);
        Add(std::move(o));
    }
    PutKey(container, static_cast<uint32_t>(spec), modulus);
}
