// Framed, checksummed, atomically replaced store files and the writers' lock file.
#include "softtoken/store_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tarnel::softtoken {
namespace {

constexpr char kMagic[8] = {'T', 'R', 'N', 'L', 'S', 'T', 'O', 'R'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;
// Nothing a token holds comes near this; a larger length marks a damaged file.
constexpr std::uint64_t kMaxPayload = 1ULL << 31;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

void WriteAll(int fd, const std::uint8_t* p, std::size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw StoreError(ErrnoText("cannot write", path));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::string DirOf(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

}  // namespace

std::optional<StoreFileContent> ReadStoreFile(const std::string& path, StoreFileKind kind) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw StoreError(ErrnoText("cannot open", path));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw StoreError(ErrnoText("cannot stat", path));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kHeaderSize + kDigestSize || size > kMaxPayload + kHeaderSize + kDigestSize)
        throw StoreError("damaged store file " + path);
    Bytes all(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t r = ::read(f.fd, all.data() + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw StoreError(ErrnoText("cannot read", path));
        got += static_cast<std::size_t>(r);
    }
    if (std::memcmp(all.data(), kMagic, sizeof kMagic) != 0)
        throw StoreError("not a token store file: " + path);
    ByteReader header(all.data() + 8, kHeaderSize - 8);
    std::uint32_t version = header.U32();
    std::uint32_t file_kind = header.U32();
    std::uint64_t generation = header.U64();
    std::uint64_t length = header.U64();
    if (version != kFormatVersion) throw StoreError("unsupported store file version: " + path);
    if (file_kind != static_cast<std::uint32_t>(kind))
        throw StoreError("store file of another kind: " + path);
    if (length != size - kHeaderSize - kDigestSize) throw StoreError("damaged store file " + path);
    std::uint8_t digest[kDigestSize];
    SHA256(all.data(), size - kDigestSize, digest);
    if (CRYPTO_memcmp(digest, all.data() + size - kDigestSize, kDigestSize) != 0)
        throw StoreError("damaged store file (checksum) " + path);
    StoreFileContent content;
    content.generation = generation;
    content.payload.assign(all.begin() + kHeaderSize, all.end() - kDigestSize);
    return content;
}

std::optional<std::uint64_t> PeekStoreFileGeneration(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return std::nullopt;
    std::uint8_t header[kHeaderSize];
    ssize_t r = ::pread(f.fd, header, kHeaderSize, 0);
    if (r != static_cast<ssize_t>(kHeaderSize)) return std::nullopt;
    ByteReader reader(header + 16, 8);
    return reader.U64();
}

void WriteStoreFile(const std::string& path, StoreFileKind kind, std::uint64_t generation,
                    const Bytes& payload) {
    ByteWriter w;
    w.Raw(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);
    w.U32(kFormatVersion);
    w.U32(static_cast<std::uint32_t>(kind));
    w.U64(generation);
    w.U64(payload.size());
    w.Raw(payload.data(), payload.size());
    std::uint8_t digest[kDigestSize];
    SHA256(w.bytes().data(), w.bytes().size(), digest);
    w.Raw(digest, kDigestSize);

    std::uint8_t rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw StoreError("no random numbers");
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3]);
    std::string tmp = path + suffix;
    {
        // The mode is set at creation, before any byte is written.
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (f.fd < 0) throw StoreError(ErrnoText("cannot create", tmp));
        try {
            WriteAll(f.fd, w.bytes().data(), w.bytes().size(), tmp);
            if (::fsync(f.fd) != 0) throw StoreError(ErrnoText("cannot sync", tmp));
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        throw StoreError(ErrnoText("cannot replace", path));
    }
    Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) (void)::fsync(dir.fd);
}

FileLock::FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw StoreError(ErrnoText("cannot open lock file", path));
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd_);
        fd_ = -1;
        errno = saved;
        throw StoreError(ErrnoText("cannot lock", path));
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

void MakePrivateDirs(const std::string& path) {
    if (path.empty()) return;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw StoreError(ErrnoText("cannot create folder", partial));
    }
}

}  // namespace tarnel::softtoken
