// PKCS#11 reads shared by the tree and the detail list: a two-pass attribute read whose buffers
// the object owns, single-call reads of fixed-size attributes, and a search guard that always
// ends its search. A misbehaving module (failed calls, absurd lengths, a search that never ends)
// gives missing values, never a crash or a hang.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace tarnel {

// Results of C_GetAttributeValue that still carry usable lengths or values for the other
// attributes of the template.
bool IsAttributeReadUsable(CK_RV rv);

// Attributes of one object, read in two passes: lengths with null pointers, then the values
// into zero-filled buffers one byte longer than each length.
class AttributeSet {
public:
    // Longest value accepted from a module; longer ones count as unavailable.
    static constexpr CK_ULONG kMaxValueLength = 16u * 1024u * 1024u;

    AttributeSet() = default;
    AttributeSet(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 std::span<const CK_ATTRIBUTE_TYPE> types);
    AttributeSet(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 std::initializer_list<CK_ATTRIBUTE_TYPE> types)
        : AttributeSet(functions, session, object,
                       std::span<const CK_ATTRIBUTE_TYPE>(types.begin(), types.size())) {}

    // Result of the first pass; CKR_ATTRIBUTE_SENSITIVE and CKR_ATTRIBUTE_TYPE_INVALID only
    // mark single attributes as unavailable.
    CK_RV first_pass() const { return first_pass_; }
    bool ok() const { return IsAttributeReadUsable(first_pass_); }

    // The length the first pass reported (CK_UNAVAILABLE_INFORMATION for absent attributes).
    CK_ULONG length(CK_ATTRIBUTE_TYPE type) const;
    // True when the value was read and is not empty.
    bool has(CK_ATTRIBUTE_TYPE type) const { return !value(type).empty(); }
    // The value's bytes; empty when absent, unavailable, empty or not read.
    std::span<const CK_BYTE> value(CK_ATTRIBUTE_TYPE type) const;
    QByteArray bytes(CK_ATTRIBUTE_TYPE type) const;
    // A CK_ULONG value (CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS_BITS, ...), none when not one.
    std::optional<CK_ULONG> ulong_value(CK_ATTRIBUTE_TYPE type) const;
    // First byte non-zero; false when absent.
    bool flag(CK_ATTRIBUTE_TYPE type) const;

private:
    struct Entry {
        CK_ATTRIBUTE_TYPE type = 0;
        CK_ULONG length = CK_UNAVAILABLE_INFORMATION;  // from the first pass
        std::vector<CK_BYTE> buffer;                   // length + 1 zeroed bytes
        CK_ULONG read_length = 0;                      // from the second pass
    };
    const Entry* Find(CK_ATTRIBUTE_TYPE type) const;

    CK_RV first_pass_ = CKR_GENERAL_ERROR;
    std::vector<Entry> entries_;
};

// One C_GetAttributeValue call for a CK_ULONG attribute; none when it cannot be read.
std::optional<CK_ULONG> ReadUlongAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                           CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

// One C_GetAttributeValue call for up to four CK_BBOOL attributes; each missing value is false.
// Returns false when the call failed outright (all values false then).
bool ReadFlags(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
               std::span<const CK_ATTRIBUTE_TYPE> types, std::span<bool> values);

// A running object search. C_FindObjectsFinal runs when the guard ends, whatever the path out.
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
    CK_RV init_result() const { return init_result_; }
    // The next object, one per C_FindObjects call; false at the end or on failure.
    bool Next(CK_OBJECT_HANDLE* object);
    // Ends the search now (idempotent).
    void Finish();

private:
    CK_FUNCTION_LIST* functions_;
    CK_SESSION_HANDLE session_;
    CK_RV init_result_ = CKR_GENERAL_ERROR;
    bool active_ = false;
    std::size_t returned_ = 0;
};

}  // namespace tarnel
