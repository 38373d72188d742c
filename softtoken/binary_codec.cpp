// Little-endian byte writer and bounds-checked reader for the token store's file payloads.
#include "softtoken/binary_codec.h"

namespace tarnel::softtoken {

// Least significant byte first: 0x11223344 is written as 44 33 22 11.
void ByteWriter::U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void ByteWriter::U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void ByteWriter::Blob(const std::uint8_t* data, std::size_t size) {
    // A 32-bit length, then the bytes; Str uses the same layout, with no terminator.
    U32(static_cast<std::uint32_t>(size));
    Raw(data, size);
}

void ByteReader::Need(std::size_t n) const {
    // Compares against the bytes left and throws rather than reading past end_; p_ has not moved
    // when it throws.
    if (static_cast<std::size_t>(end_ - p_) < n) throw FormatError("truncated record");
}

std::uint8_t ByteReader::U8() {
    Need(1);
    return *p_++;
}

std::uint32_t ByteReader::U32() {
    Need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
    p_ += 4;
    return v;
}

std::uint64_t ByteReader::U64() {
    Need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += 8;
    return v;
}

Bytes ByteReader::Blob() {
    std::uint32_t n = U32();
    // The claimed length is checked before copying, so a prefix larger than the data throws.
    Need(n);
    Bytes b(p_, p_ + n);
    p_ += n;
    return b;
}

std::string ByteReader::Str() {
    std::uint32_t n = U32();
    Need(n);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
}

std::uint64_t ByteReader::Count(std::size_t min_item_size) {
    std::uint64_t n = U32();
    // Divides the bytes left by the item size instead of multiplying the count, which cannot
    // overflow. Example: 10 bytes left with items of at least 4 allows 2, and a count of 3 throws.
    // A minimum of 0 skips the check.
    if (min_item_size > 0 && n > static_cast<std::uint64_t>(end_ - p_) / min_item_size)
        throw FormatError("item count exceeds record");
    return n;
}

}  // namespace tarnel::softtoken
