// Memory for secrets (PINs, passwords, key material): locked in RAM where the system allows, so it
// is not written to swap, and wiped with OPENSSL_cleanse before it is released.
#pragma once

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace tarnel {

template <typename T>
struct SecureAllocator {
    using value_type = T;
    SecureAllocator() noexcept = default;
    template <typename U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = ::operator new(n * sizeof(T));
        // Best effort: an unprivileged process may exceed its lock limit; the wipe still happens.
        (void)::mlock(p, n * sizeof(T));
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!p) return;
        OPENSSL_cleanse(p, n * sizeof(T));
        (void)::munlock(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const SecureAllocator<U>&) const noexcept {
        return true;
    }
};

// A byte buffer for secrets. Reallocation goes through the allocator, so old copies are wiped
// too. Small-string optimisation is avoided on purpose: std::string would keep short secrets
// inside the object where no allocator sees them.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t size) : bytes_(size, 0) {}
    SecureBuffer(const void* data, std::size_t size)
        : bytes_(static_cast<const std::uint8_t*>(data),
                 static_cast<const std::uint8_t*>(data) + size) {}
    explicit SecureBuffer(std::string_view text) : SecureBuffer(text.data(), text.size()) {}

    SecureBuffer(const SecureBuffer&) = default;
    SecureBuffer& operator=(const SecureBuffer&) = default;
    SecureBuffer(SecureBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        if (this != &other) {
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecureBuffer() { Wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    char* chars() { return reinterpret_cast<char*>(bytes_.data()); }
    const char* chars() const { return reinterpret_cast<const char*>(bytes_.data()); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const { return {chars(), bytes_.size()}; }

    void resize(std::size_t n) { bytes_.resize(n, 0); }
    void append(const void* data, std::size_t n) {
        auto p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    void push_back(std::uint8_t b) { bytes_.push_back(b); }
    // Wipes the contents and leaves the buffer empty.
    void Wipe() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    bool operator==(const SecureBuffer& o) const {
        return bytes_.size() == o.bytes_.size() &&
               CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), bytes_.size()) == 0;
    }

private:
    std::vector<std::uint8_t, SecureAllocator<std::uint8_t>> bytes_;
};

}  // namespace tarnel
