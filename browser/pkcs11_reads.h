// PKCS#11 reads shared by the tree and the detail list: a two-pass attribute read whose buffers
// the object owns and single-call reads of fixed-size attributes. A misbehaving module (failed
// calls, absurd lengths) gives missing values, never a crash. The search guard they use comes with
// token/pkcs11_guards.h.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "token/pkcs11_guards.h"

namespace tarnel {

// Results of C_GetAttributeValue that still carry usable lengths or values for the other
// attributes of the template.
bool IsAttributeReadUsable(CK_RV rv);

// Attributes of one object, read in two passes: lengths with null pointers, then the values
// into zero-filled buffers one byte longer than each length.
class AttributeSet {
public:
    // Longest value accepted from a module; longer ones count as unavailable.
    static constexpr CK_ULONG kMaxValueLength = kMaxAttributeLength;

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

}  // namespace tarnel
