// Memory for secrets (PINs, passwords, key material): locked in RAM where the system allows, so it
// is not written to swap, and wiped with OPENSSL_cleanse before it is released.
#pragma once

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace tarnel {

// Each secret gets whole pages of its own. The kernel locks and unlocks whole pages and keeps no
// count, so a secret that shared a page with another would unlock its neighbour when released. A
// count of locks per page kept here would not help either: the software token, loaded into the
// same process, carries its own copy of this allocator and its own heap neighbours.
inline std::size_t SecretPageSize() noexcept {
    static const std::size_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return size;
}

// The bytes a secret of the given size occupies: at least one page, rounded up to whole pages.
// Zero when the size cannot be rounded without overflow.
inline std::size_t SecretPagesBytes(std::size_t bytes) noexcept {
    const std::size_t page = SecretPageSize();
    if (bytes == 0) return page;
    if (bytes > std::numeric_limits<std::size_t>::max() - (page - 1)) return 0;
    return (bytes + page - 1) / page * page;
}

template <typename T>
struct SecureAllocator {
    using value_type = T;
    SecureAllocator() noexcept = default;
    template <typename U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = SecretPagesBytes(n * sizeof(T));
        if (bytes == 0) throw std::bad_alloc();
        void* p = ::operator new (bytes, std::align_val_t{SecretPageSize()});
        // Best effort: an unprivileged process may exceed its lock limit; the wipe still happens.
        (void)::mlock(p, bytes);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!p) return;
        const std::size_t bytes = SecretPagesBytes(n * sizeof(T));
        OPENSSL_cleanse(p, bytes);
        (void)::munlock(p, bytes);
        // The unsized form: clang offers the sized one only with -fsized-deallocation.
        ::operator delete (p, std::align_val_t{SecretPageSize()});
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
