// A PKCS#11 module with one token whose C_Login never returns until C_Finalize: a card reader
// that stopped answering. Everything else answers at once.
#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// Guards g_finalized; a waiting Login holds it only while checking the flag.
std::mutex g_mutex;
// Never destroyed: a call the test abandoned may still wait on it while the process exits.
std::condition_variable& g_finalized_cv = *new std::condition_variable;
// Finalize sets it and Initialize clears it, so after a fresh C_Initialize, Login blocks again.
bool g_finalized = false;

CK_RV Initialize(void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_finalized = false;
    return CKR_OK;
}

CK_RV Finalize(void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_finalized = true;
    // Wakes every Login that is waiting, so abandoned calls return once the test finalizes.
    g_finalized_cv.notify_all();
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
    // Uses the PKCS#11 two-call pattern: with a null list or a count below 1 only the count is
    // written. The count is always 1.
    if (list && *count >= 1) list[0] = 1;
    *count = 1;
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO* info) {
    // Blank-fills the whole structure so the description fields are space-padded, then overwrites
    // the flags and versions.
    std::memset(info, ' ', sizeof *info);
    info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    std::memset(info, 0, sizeof *info);
    std::memset(info->label, ' ', sizeof info->label);
    // The label field is blank-padded, and only its first 7 bytes are set.
    std::memcpy(info->label, "HANGING", 7);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->model, ' ', sizeof info->model);
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 16;
    return CKR_OK;
}

// Every session gets handle 7; the module keeps no session state.
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    *session = 7;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}

// Always reports a public read-write session, because no login ever succeeds.
CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO* info) {
    info->slotID = 1;
    info->state = CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate makes a Login that starts after Finalize return at once and ignores spurious
    // wake-ups.
    g_finalized_cv.wait(lock, [] { return g_finalized; });
    // Even when released, the login fails as if the device were gone.
    return CKR_DEVICE_REMOVED;
}

CK_RV Logout(CK_SESSION_HANDLE) {
    // Logout always reports that no user was logged in.
    return CKR_USER_NOT_LOGGED_IN;
}

CK_RV NotSupported() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Built once during static initialization. Entries not assigned stay null from the
// value-initialized list.
CK_FUNCTION_LIST g_list = [] {
    CK_FUNCTION_LIST l{};
    l.version = {2, 40};
    l.C_Initialize = Initialize;
    l.C_Finalize = Finalize;
    l.C_GetInfo = GetInfo;
    l.C_GetSlotList = GetSlotList;
    l.C_GetSlotInfo = GetSlotInfo;
    l.C_GetTokenInfo = GetTokenInfo;
    l.C_OpenSession = OpenSession;
    l.C_CloseSession = CloseSession;
    l.C_GetSessionInfo = GetSessionInfo;
    l.C_Login = Login;
    l.C_Logout = Logout;
    // Captureless lambdas convert to the plain function pointers the list holds.
    l.C_WaitForSlotEvent = [](CK_FLAGS, CK_SLOT_ID*, void*) { return NotSupported(); };
    l.C_FindObjectsInit = [](CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) { return NotSupported(); };
    l.C_FindObjects = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*) {
        return NotSupported();
    };
    l.C_FindObjectsFinal = [](CK_SESSION_HANDLE) { return NotSupported(); };
    // Closing all sessions succeeds because no session state exists.
    l.C_CloseAllSessions = [](CK_SLOT_ID) { return CKR_OK; };
    return l;
}();

}  // namespace

// Exported with default visibility so the module loader finds the entry point. It hands out the
// same static list every time.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &g_list;
    return CKR_OK;
}
