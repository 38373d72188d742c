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
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tarnel::softtoken {
namespace {

// The 32-byte header holds the 8-byte magic (with no terminating null), a 32-bit format version, a
// 32-bit file kind, the 64-bit generation and the 64-bit payload length. The payload follows, and
// a SHA-256 of header plus payload closes the file, so an empty payload gives a 64-byte file.
constexpr char kMagic[8] = {'T', 'R', 'N', 'L', 'S', 'T', 'O', 'R'};
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;

// The owned descriptor is closed when it leaves scope, including on a throw. Copying is deleted so
// no descriptor is closed twice, and -1 means nothing is owned.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// errno is read at the moment of the call, so callers that must close or unlink first save and
// restore errno around that step.
std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

std::uint64_t MaxPayload(StoreFileKind kind) {
    return kind == StoreFileKind::kReaders ? kMaxReadersPayload : kMaxTokenPayload;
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

// pread leaves the file position alone. A zero return before n bytes arrive means the file ended
// early, for instance if it shrank after its size was taken, and this is reported as damage.
void ReadAllAt(int fd, std::uint8_t* p, std::size_t n, off_t offset, const std::string& path) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw StoreError(ErrnoText("cannot read", path));
        if (r == 0) throw StoreError("damaged store file (shorter than its size) " + path);
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
}

// For example, "dir/file" gives "dir", "/file" gives "/", and a bare name gives ".".
std::string DirOf(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// Opens a store file with these access flags (mode 0600 when it is created), never following a
// symbolic link and never waiting for a writer of a FIFO; StoreError unless it is a regular file.
// -1 when it does not exist and `may_be_missing`.
int OpenStoreFile(const std::string& path, int flags, bool may_be_missing) {
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, and
    // O_NONBLOCK keeps open from blocking on a FIFO. The type is then checked with fstat on the
    // opened descriptor, so the object checked is the object used.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (may_be_missing && errno == ENOENT) return -1;
        if (errno == ELOOP) throw StoreError("store file is a symbolic link: " + path);
        throw StoreError(ErrnoText("cannot open", path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw StoreError("store file is not a regular file: " + path);
    }
    return fd;
}

// Opens a store file for reading; -1 when it does not exist.
int OpenForReading(const std::string& path) {
    return OpenStoreFile(path, O_RDONLY, true);
}

}  // namespace

int OpenRegularFile(const std::string& path, bool create) {
    return OpenStoreFile(path, O_RDWR | (create ? O_CREAT : 0), false);
}

std::optional<StoreFileContent> ReadStoreFile(const std::string& path, StoreFileKind kind) {
    Fd f(OpenForReading(path));
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw StoreError(ErrnoText("cannot stat", path));
    auto size = static_cast<std::uint64_t>(st.st_size);
    // The size is checked before anything is allocated: a huge (or sparse) file costs nothing.
    if (size < kHeaderSize + kDigestSize || size > MaxPayload(kind) + kHeaderSize + kDigestSize)
        throw StoreError("damaged store file (size) " + path);
    std::uint8_t head[kHeaderSize];
    ReadAllAt(f.fd, head, kHeaderSize, 0, path);
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        throw StoreError("not a token store file: " + path);
    ByteReader header(head + 8, kHeaderSize - 8);
    std::uint32_t version = header.U32();
    std::uint32_t file_kind = header.U32();
    std::uint64_t generation = header.U64();
    std::uint64_t length = header.U64();
    // Every version from 1 up to the current one is accepted; the version is returned with the
    // payload so that older payloads can be decoded.
    if (version < 1 || version > kStoreFormatVersion)
        throw StoreError("unsupported store file version: " + path);
    if (file_kind != static_cast<std::uint32_t>(kind))
        throw StoreError("store file of another kind: " + path);
    // The recorded length must match the real file size exactly: a 100-byte payload means a
    // 164-byte file.
    if (length != size - kHeaderSize - kDigestSize) throw StoreError("damaged store file " + path);
    // The whole file is read into one buffer because the checksum covers the header as well as the
    // payload; the header bytes already read are copied in rather than read again.
    Bytes all(size);
    std::memcpy(all.data(), head, kHeaderSize);
    ReadAllAt(f.fd, all.data() + kHeaderSize, size - kHeaderSize, kHeaderSize, path);
    std::uint8_t digest[kDigestSize];
    SHA256(all.data(), size - kDigestSize, digest);
    if (CRYPTO_memcmp(digest, all.data() + size - kDigestSize, kDigestSize) != 0)
        throw StoreError("damaged store file (checksum) " + path);
    StoreFileContent content;
    content.version = version;
    content.generation = generation;
    content.payload.assign(all.begin() + kHeaderSize, all.end() - kDigestSize);
    return content;
}

// Only the header is read, and the generation is taken at offset 16, after magic, version and
// kind. The magic, kind and checksum are not checked, and a read short of a full header gives
// nullopt rather than an error.
std::optional<std::uint64_t> PeekStoreFileGeneration(const std::string& path) {
    Fd f(OpenForReading(path));
    if (f.fd < 0) return std::nullopt;
    std::uint8_t header[kHeaderSize];
    ssize_t r = ::pread(f.fd, header, kHeaderSize, 0);
    if (r != static_cast<ssize_t>(kHeaderSize)) return std::nullopt;
    ByteReader reader(header + 16, 8);
    return reader.U64();
}

void WriteStoreFile(const std::string& path, StoreFileKind kind, std::uint64_t generation,
                    const Bytes& payload) {
    // The size limit is checked before anything is built or written. It has its own error type, so
    // a full store can be told apart from a failed write.
    if (payload.size() > MaxPayload(kind))
        throw StoreFullError("the store file would be larger than its readers accept: " + path);
    ByteWriter w;
    w.Raw(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);
    w.U32(kStoreFormatVersion);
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
    // The temporary name is the target path plus ".tmp" and eight hex digits, so it sits in the
    // same folder and the rename below stays within one filesystem and replaces the file
    // atomically.
    std::snprintf(suffix, sizeof suffix, ".tmp%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3]);
    std::string tmp = path + suffix;
    {
        // The mode is set at creation, before any byte is written; O_EXCL never follows a link.
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.fd < 0) throw StoreError(ErrnoText("cannot create", tmp));
        try {
            WriteAll(f.fd, w.bytes().data(), w.bytes().size(), tmp);
            // The data is synced before the rename, so after a crash the real name holds either
            // the old file or the complete new one, never a partial one.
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
    // Syncing the folder makes the rename itself durable. Failing to open or sync the folder is
    // ignored, since the new file is already in place.
    Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) (void)::fsync(dir.fd);
}

// The lock file is created with mode 0600 when missing. The call blocks until it holds an
// exclusive flock, retrying after signals, and the lock lasts until the destructor unlocks and
// closes it.
FileLock::FileLock(const std::string& path) {
    fd_ = OpenRegularFile(path, true);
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

// Each prefix of the path is created in turn with mode 0700, so "/a/b" creates "/a" and then
// "/a/b". A folder that already exists is accepted with whatever owner and mode it has.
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

void CheckPrivateFolder(const std::string& path) {
    struct Freer {
        void operator()(char* p) const { std::free(p); }
    };
    // The checks run on the path with every symbolic link resolved, so they apply to the folder
    // actually used.
    std::unique_ptr<char, Freer> real(::realpath(path.c_str(), nullptr));
    if (!real) throw StoreError(ErrnoText("cannot resolve folder", path));
    const std::string resolved = real.get();
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0) throw StoreError(ErrnoText("cannot stat", resolved));
    if (!S_ISDIR(st.st_mode)) throw StoreError(resolved + " is not a folder");
    if (st.st_uid != me)
        throw StoreError("the token store folder " + resolved + " belongs to user " +
                         std::to_string(st.st_uid) + ", not to this user (" + std::to_string(me) +
                         "); refusing to use it");
    // Any group or other permission bit fails the check, not only write: 0750 is refused and 0700
    // is accepted.
    if ((st.st_mode & 077) != 0)
        throw StoreError("the token store folder " + resolved +
                         " is open to other users; refusing to use it (chmod 700 it)");
    // Every folder above must be safe from other users too, or they could swap it.
    std::string parent = resolved;
    while (parent.size() > 1) {
        parent = DirOf(parent);
        if (::stat(parent.c_str(), &st) != 0) throw StoreError(ErrnoText("cannot stat", parent));
        if (st.st_uid != 0 && st.st_uid != me)
            throw StoreError("the token store folder " + resolved + " lies in " + parent +
                             ", which belongs to another user; refusing to use it");
        // A parent writable by group or others passes only when it has the sticky bit, as on /tmp,
        // where others cannot rename or remove entries they do not own. The loop ends after
        // checking "/".
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(st.st_mode & S_ISVTX))
            throw StoreError("the token store folder " + resolved + " lies in " + parent +
                             ", which other users may change; refusing to use it");
    }
}

}  // namespace tarnel::softtoken
