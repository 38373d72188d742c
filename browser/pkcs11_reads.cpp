// Two-pass attribute reads and fixed-size reads.
#include "browser/pkcs11_reads.h"

#include <algorithm>
#include <cstring>

namespace tarnel {

// CKR_OK and the two per-attribute codes are the only results for which the template's lengths and
// values are still read. Any other code, CKR_BUFFER_TOO_SMALL included, counts as failure.
bool IsAttributeReadUsable(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

AttributeSet::AttributeSet(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                           CK_OBJECT_HANDLE object, std::span<const CK_ATTRIBUTE_TYPE> types) {
    // With no function list, no C_GetAttributeValue or no types, entries_ stays empty and
    // first_pass_ keeps its default CKR_GENERAL_ERROR. Then ok() is false and every lookup finds
    // nothing.
    if (functions == nullptr || functions->C_GetAttributeValue == nullptr || types.empty()) return;
    // Entries follow the order of types. A type given twice gets two entries, and Find returns the
    // first.
    entries_.resize(types.size());
    std::vector<CK_ATTRIBUTE> templ(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        entries_[i].type = types[i];
        // Null pointers make the module report only each attribute's length in ulValueLen.
        templ[i] = {types[i], nullptr, 0};
    }
    first_pass_ = functions->C_GetAttributeValue(session, object, templ.data(),
                                                 static_cast<CK_ULONG>(templ.size()));
    if (!ok()) return;

    // The second pass asks only for the attributes that have a value, so that the module does
    // not look up the absent ones again.
    std::vector<CK_ATTRIBUTE> values;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < types.size(); ++i) {
        Entry& e = entries_[i];
        // Each entry keeps its first-pass length, the unavailable marker included, and length()
        // returns it later.
        e.length = templ[i].ulValueLen;
        // Zero, unavailable and over-limit lengths get no buffer, so value() is empty for them.
        if (e.length == 0 || e.length == CK_UNAVAILABLE_INFORMATION || e.length > kMaxValueLength)
            continue;
        // The extra zero byte keeps the value NUL-terminated even when it fills its whole length.
        // For example, a 5-byte label gets a 6-byte buffer while the module is told 5.
        e.buffer.assign(e.length + 1, 0);
        values.push_back({types[i], e.buffer.data(), e.length});
        index.push_back(i);
    }
    // If no attribute had a usable length, the second call is skipped and first_pass_ alone
    // describes the read.
    if (values.empty()) return;
    const CK_RV rv = functions->C_GetAttributeValue(session, object, values.data(),
                                                    static_cast<CK_ULONG>(values.size()));
    // A second pass that fails outright leaves nothing trustworthy in the buffers.
    if (!IsAttributeReadUsable(rv)) {
        // Clearing every buffer makes value() empty for all entries, while length() still answers
        // from the first pass.
        for (Entry& e : entries_) e.buffer.clear();
        return;
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
        Entry& e = entries_[index[k]];
        // got is the length the module reports in the second call. A first pass of 8 and a second
        // of 12 gives read_length 8; an unavailable second-pass length gives 0, which value()
        // treats as empty.
        const CK_ULONG got = values[k].ulValueLen;
        // A length the module changed in between is believed only within the buffer.
        e.read_length = (got == CK_UNAVAILABLE_INFORMATION) ? 0 : std::min(got, e.length);
    }
}

// This is a linear search over entries_, and the first entry with that type wins.
const AttributeSet::Entry* AttributeSet::Find(CK_ATTRIBUTE_TYPE type) const {
    for (const Entry& e : entries_)
        if (e.type == type) return &e;
    return nullptr;
}

CK_ULONG AttributeSet::length(CK_ATTRIBUTE_TYPE type) const {
    const Entry* e = Find(type);
    // An unknown type gives CK_UNAVAILABLE_INFORMATION, the same as an attribute the module could
    // not report.
    return e ? e->length : CK_UNAVAILABLE_INFORMATION;
}

std::span<const CK_BYTE> AttributeSet::value(CK_ATTRIBUTE_TYPE type) const {
    const Entry* e = Find(type);
    // The span points into this set's buffer and excludes the trailing zero byte, so it is valid
    // only while the AttributeSet lives.
    if (e == nullptr || e->buffer.empty() || e->read_length == 0) return {};
    return std::span<const CK_BYTE>(e->buffer.data(), e->read_length);
}

QByteArray AttributeSet::bytes(CK_ATTRIBUTE_TYPE type) const {
    const auto v = value(type);
    // The bytes are copied into a new QByteArray, so the result outlives the set; an empty span
    // gives an empty array.
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

std::optional<CK_ULONG> AttributeSet::ulong_value(CK_ATTRIBUTE_TYPE type) const {
    const auto v = value(type);
    // Only a value exactly sizeof(CK_ULONG) long is accepted. memcpy avoids relying on the
    // alignment of the byte buffer.
    if (v.size() != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG out = 0;
    std::memcpy(&out, v.data(), sizeof out);
    return out;
}

bool AttributeSet::flag(CK_ATTRIBUTE_TYPE type) const {
    const auto v = value(type);
    // Only the first byte is tested, since a CK_BBOOL is one byte.
    return !v.empty() && v[0] != 0;
}

std::optional<CK_ULONG> ReadUlongAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                           CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    if (functions == nullptr || functions->C_GetAttributeValue == nullptr) return std::nullopt;
    CK_ULONG value = 0;
    CK_ATTRIBUTE attr{type, &value, sizeof value};
    const CK_RV rv = functions->C_GetAttributeValue(session, object, &attr, 1);
    // Any result other than CKR_OK, per-attribute codes included, or a length other than
    // sizeof(CK_ULONG) gives no value.
    if (rv != CKR_OK || attr.ulValueLen != sizeof value) return std::nullopt;
    return value;
}

bool ReadFlags(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
               std::span<const CK_ATTRIBUTE_TYPE> types, std::span<bool> values) {
    // The outputs are cleared before any check, so every early return leaves them false.
    std::fill(values.begin(), values.end(), false);
    // The template lives in four stack slots, so more than four types, or fewer outputs than
    // types, are rejected.
    if (functions == nullptr || functions->C_GetAttributeValue == nullptr || types.empty() ||
        types.size() > 4 || values.size() < types.size())
        return false;
    CK_BBOOL raw[4] = {};
    CK_ATTRIBUTE templ[4];
    for (std::size_t i = 0; i < types.size(); ++i) templ[i] = {types[i], &raw[i], sizeof raw[i]};
    const CK_RV rv =
        functions->C_GetAttributeValue(session, object, templ, static_cast<CK_ULONG>(types.size()));
    // Per-attribute errors still let the other flags through. A flag counts as true only when the
    // module wrote exactly one byte and that byte is non-zero.
    if (!IsAttributeReadUsable(rv)) return false;
    for (std::size_t i = 0; i < types.size(); ++i)
        values[i] = templ[i].ulValueLen == sizeof(CK_BBOOL) && raw[i] != 0;
    return true;
}

}  // namespace tarnel
