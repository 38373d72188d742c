// Little-endian byte writer and bounds-checked reader for the token store's file payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::softtoken {

using Bytes = std::vector<std::uint8_t>;

// Thrown when a payload is shorter than its fields claim or holds an impossible value.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ByteWriter {
public:
    void U8(std::uint8_t v) { out_.push_back(v); }
    void U32(std::uint32_t v);
    void U64(std::uint64_t v);
    void Blob(const std::uint8_t* data, std::size_t size);  // length-prefixed
    void Blob(const Bytes& b) { Blob(b.data(), b.size()); }
    void Str(std::string_view s) {
        Blob(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    void Raw(const std::uint8_t* data, std::size_t size) {
        out_.insert(out_.end(), data, data + size);
    }
    Bytes& bytes() { return out_; }

private:
    Bytes out_;
};

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::uint8_t U8();
    std::uint32_t U32();
    std::uint64_t U64();
    Bytes Blob();
    std::string Str();
    // A count of items that follow, each at least min_item_size bytes long; rejects counts that
    // cannot fit in what is left, so a damaged file cannot make us reserve huge vectors.
    std::uint64_t Count(std::size_t min_item_size);
    bool AtEnd() const { return p_ == end_; }

private:
    void Need(std::size_t n) const;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace tarnel::softtoken
