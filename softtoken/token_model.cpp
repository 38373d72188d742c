// Encoding of the reader table and token records into store file payloads, and back.
#include "softtoken/token_model.h"

#include <cstring>

namespace tarnel::softtoken {
namespace {

// The field order must match DecodePin's version 2 branch.
void EncodePin(ByteWriter& w, const PinRecord& p) {
    w.U8(p.set ? 1 : 0);
    w.U8(static_cast<std::uint8_t>(p.kdf));
    w.U32(p.iterations);
    w.U32(p.block_size);
    w.U32(p.parallelism);
    w.Blob(p.salt);
    w.Blob(p.verifier);
    w.Blob(p.wrapped_token_key);
    w.U8(p.max_tries);
    w.U8(p.tries_left);
}

// Version 1 records hold only a PBKDF2 iteration count.
PinRecord DecodePin(ByteReader& r, std::uint32_t version) {
    PinRecord p;
    p.set = r.U8() != 0;
    // Version 2 adds a KDF byte and the scrypt r and p fields; version 1 holds the iteration count
    // alone.
    if (version >= 2) {
        auto kdf = r.U8();
        // Only the values 0 (PBKDF2) and 1 (scrypt) are accepted.
        if (kdf > static_cast<std::uint8_t>(PinKdf::kScrypt)) throw FormatError("unknown PIN hash");
        p.kdf = static_cast<PinKdf>(kdf);
        p.iterations = r.U32();
        p.block_size = r.U32();
        p.parallelism = r.U32();
    } else {
        // block_size and parallelism stay 0 for version 1 records.
        p.kdf = PinKdf::kPbkdf2;
        p.iterations = r.U32();
    }
    p.salt = r.Blob();
    p.verifier = r.Blob();
    p.wrapped_token_key = r.Blob();
    p.max_tries = r.U8();
    p.tries_left = r.U8();
    return p;
}

}  // namespace

// Layout: first slot id, reader count, then one string per reader, empty when no token is
// inserted.
Bytes EncodeReaders(const ReaderTable& t) {
    ByteWriter w;
    w.U32(t.first_slot_id);
    w.U32(static_cast<std::uint32_t>(t.inserted.size()));
    for (const auto& s : t.inserted) w.Str(s);
    return std::move(w.bytes());
}

ReaderTable DecodeReaders(const Bytes& payload) {
    ByteReader r(payload.data(), payload.size());
    ReaderTable t;
    t.first_slot_id = r.U32();
    auto n = r.Count(4);
    // A table must have 1 to kMaxReaders (100) readers.
    if (n == 0 || n > kMaxReaders) throw FormatError("bad reader count");
    // The default ReaderTable already holds kDefaultReaders empty entries; without this the
    // decoded entries would follow them.
    t.inserted.clear();
    for (std::uint64_t i = 0; i < n; ++i) t.inserted.push_back(r.Str());
    if (!r.AtEnd()) throw FormatError("trailing bytes");
    return t;
}

bool StoredObject::Bool(CK_ATTRIBUTE_TYPE t, bool fallback) const {
    const Bytes* v = Find(t);
    // A value of the wrong size yields the fallback, e.g. a 4-byte value where CK_BBOOL is 1 byte.
    if (!v || v->size() != sizeof(CK_BBOOL)) return fallback;
    return (*v)[0] != 0;
}

CK_ULONG StoredObject::Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG fallback) const {
    const Bytes* v = Find(t);
    if (!v || v->size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG out;
    // memcpy copies the value whatever its alignment.
    std::memcpy(&out, v->data(), sizeof out);
    return out;
}

std::size_t StoredObject::StorageSize() const {
    // Each object counts 32 bytes plus its sealed blob, plus 8 per attribute and its value: two
    // attributes of 1 and 8 bytes with a 60-byte blob give 32+60+9+16 = 117.
    std::size_t n = 32 + sealed.size();
    for (const auto& [type, value] : attributes) n += 8 + value.size();
    return n;
}

std::uint64_t TokenRecord::UsedMemory() const {
    std::uint64_t n = 0;
    for (const auto& o : objects) n += o.StorageSize();
    return n;
}

// The field order must match DecodeToken; it always writes the version 2 layout, including the
// pending byte.
Bytes EncodeToken(const TokenRecord& t) {
    ByteWriter w;
    w.Str(t.serial);
    w.Str(t.label);
    w.Str(t.model);
    w.U8(t.initialized ? 1 : 0);
    w.U8(t.write_protected ? 1 : 0);
    w.U64(t.capacity);
    w.U32(t.timeout_ms);
    w.U32(t.card_version);
    w.U8(t.third_attempts);
    const auto& m = t.mechanisms;
    w.U32(m.rsa_min_bits);
    w.U32(m.rsa_max_bits);
    w.U32(m.ec_min_bits);
    w.U32(m.ec_max_bits);
    // Flag bits: rsa 1, ec 2, vendor_2b 4, vendor_24 8, so rsa and ec alone encode as 3.
    w.U8(static_cast<std::uint8_t>((m.rsa ? 1 : 0) | (m.ec ? 2 : 0) | (m.vendor_2b ? 4 : 0) |
                                   (m.vendor_24 ? 8 : 0)));
    EncodePin(w, t.so_pin);
    EncodePin(w, t.user_pin);
    w.U64(t.init_epoch);
    w.U64(t.user_pin_epoch);
    w.U8(static_cast<std::uint8_t>(t.last_user_pin_change));
    w.U8(t.pin_check_pending ? 1 : 0);
    w.Blob(t.sealed_global_key);
    w.U64(t.next_object_id);
    w.U32(static_cast<std::uint32_t>(t.objects.size()));
    for (const auto& o : t.objects) {
        w.U64(o.id);
        w.U64(o.revision);
        w.U32(static_cast<std::uint32_t>(o.attributes.size()));
        for (const auto& [type, value] : o.attributes) {
            w.U64(type);
            w.Blob(value);
        }
        w.U32(static_cast<std::uint32_t>(o.sealed_types.size()));
        for (auto type : o.sealed_types) w.U64(type);
        w.Blob(o.sealed);
    }
    return std::move(w.bytes());
}

// version chooses the PIN record layout and whether the pending byte is present.
TokenRecord DecodeToken(const Bytes& payload, std::uint32_t version) {
    ByteReader r(payload.data(), payload.size());
    TokenRecord t;
    t.serial = r.Str();
    t.label = r.Str();
    t.model = r.Str();
    t.initialized = r.U8() != 0;
    t.write_protected = r.U8() != 0;
    // A stored capacity above kMaxTokenCapacity is lowered to it on reading.
    t.capacity = std::min(r.U64(), kMaxTokenCapacity);
    t.timeout_ms = r.U32();
    t.card_version = r.U32();
    t.third_attempts = r.U8();
    auto& m = t.mechanisms;
    m.rsa_min_bits = r.U32();
    m.rsa_max_bits = r.U32();
    m.ec_min_bits = r.U32();
    m.ec_max_bits = r.U32();
    auto bits = r.U8();
    m.rsa = bits & 1;
    m.ec = bits & 2;
    m.vendor_2b = bits & 4;
    m.vendor_24 = bits & 8;
    t.so_pin = DecodePin(r, version);
    t.user_pin = DecodePin(r, version);
    t.init_epoch = r.U64();
    t.user_pin_epoch = r.U64();
    t.last_user_pin_change = static_cast<PinChange>(r.U8());
    // Version 1 payloads have no pending byte, so it stays false.
    if (version >= 2) t.pin_check_pending = r.U8() != 0;
    t.sealed_global_key = r.Blob();
    t.next_object_id = r.U64();
    auto count = r.Count(24);
    t.objects.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        StoredObject o;
        o.id = r.U64();
        o.revision = r.U64();
        auto nattr = r.Count(12);
        for (std::uint64_t a = 0; a < nattr; ++a) {
            CK_ATTRIBUTE_TYPE type = r.U64();
            // Attributes are encoded in map order, so hinting at the end matches it; a repeated
            // type keeps its first value, because emplace does not overwrite.
            o.attributes.emplace_hint(o.attributes.end(), type, r.Blob());
        }
        auto nsealed = r.Count(8);
        for (std::uint64_t a = 0; a < nsealed; ++a) o.sealed_types.push_back(r.U64());
        o.sealed = r.Blob();
        t.objects.push_back(std::move(o));
    }
    // The header is checked only after the whole payload parses: a serial of 1 to 16 characters
    // and a label of at most 32 bytes.
    if (!r.AtEnd()) throw FormatError("trailing bytes");
    if (t.serial.empty() || t.serial.size() > 16 || t.label.size() > kLabelSize)
        throw FormatError("bad token header");
    return t;
}

// Stops at the first NUL, then drops trailing spaces: "AB  " followed by a NUL and "xx" gives
// "AB".
std::string TrimLabel(const char* data, std::size_t size) {
    std::size_t n = 0;
    while (n < size && data[n] != '\0') ++n;
    while (n > 0 && data[n - 1] == ' ') --n;
    return std::string(data, n);
}

void PadField(CK_UTF8CHAR* out, std::size_t size, const std::string& text) {
    // The field is blank-padded without a terminator: "abc" into 32 bytes gives "abc" and 29
    // blanks, and longer text is cut at size.
    std::memset(out, ' ', size);
    std::memcpy(out, text.data(), std::min(size, text.size()));
}

}  // namespace tarnel::softtoken
