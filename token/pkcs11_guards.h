// PKCS#11 helpers shared by the certificate code and the token browser: a session that closes
// itself, a search that always ends, and the two-pass read of one attribute. A misbehaving module
// (failed calls, missing entry points, absurd lengths, a search that never ends) gives an error
// code or no objects, never a crash or a hang.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnel {

// A read-write serial session opened on demand and closed when the guard ends.
class ScopedSession {
public:
    ScopedSession(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot);
    ~ScopedSession();
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;

    CK_RV result() const { return result_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    CK_FUNCTION_LIST* functions_;
    CK_SESSION_HANDLE handle_ = 0;
    CK_RV result_ = CKR_GENERAL_ERROR;
};

// A running object search. C_FindObjectsFinal runs when the guard ends, whatever the path out.
// A function list without the three search entry points gives an inactive search whose result
// is CKR_GENERAL_ERROR.
class ObjectSearch {
public:
    // Guards against a module whose search never ends.
    static constexpr std::size_t kMaxObjects = 200'000;

    ObjectSearch(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                 std::span<CK_ATTRIBUTE> templ);
    ~ObjectSearch();
    ObjectSearch(const ObjectSearch&) = delete;
    ObjectSearch& operator=(const ObjectSearch&) = delete;

    bool active() const { return active_; }
    // Result of C_FindObjectsInit.
    CK_RV init_result() const { return init_result_; }
    // Result of the last call: C_FindObjectsInit, then each C_FindObjects.
    CK_RV result() const { return result_; }
    // The next object, one per C_FindObjects call. False at the end or on failure (result()
    // then tells which); *object is written only on success.
    bool Next(CK_OBJECT_HANDLE* object);
    // Up to max objects.
    std::vector<CK_OBJECT_HANDLE> Take(std::size_t max);
    // Ends the search now (idempotent).
    void Finish();

private:
    CK_FUNCTION_LIST* functions_;
    CK_SESSION_HANDLE session_;
    CK_RV init_result_ = CKR_GENERAL_ERROR;
    CK_RV result_ = CKR_GENERAL_ERROR;
    bool active_ = false;
    std::size_t returned_ = 0;
};

// Longest attribute value accepted from a module.
inline constexpr CK_ULONG kMaxAttributeLength = 16u * 1024u * 1024u;

// Reads one attribute in two passes (length, then value into a zero-filled buffer one byte
// longer). CKR_ATTRIBUTE_TYPE_INVALID / CKR_ATTRIBUTE_SENSITIVE are returned as they come;
// an unavailable or absurd length gives CKR_GENERAL_ERROR.
CK_RV ReadAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>* value);

// Destroys the objects, ignoring failures (used to roll back a failed write).
void DestroyObjects(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                    std::span<const CK_OBJECT_HANDLE> objects);

}  // namespace tarnel
