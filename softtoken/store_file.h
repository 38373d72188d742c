// One file of the token store: a fixed header (magic, format version, kind, generation, payload
// length), the payload and a SHA-256 over both. Files are replaced atomically (temporary file,
// fsync, rename, fsync of the folder), and writers serialize on a separate, stable lock file.
//
// Every store file is opened without following symbolic links and without blocking, and only a
// regular file is read: a link, FIFO or device put in its place is a damaged store, never a hang.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "softtoken/binary_codec.h"

namespace tarnel::softtoken {

// A store file is unreadable: damaged, foreign, of an unknown version, or the disk failed.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A payload too large for the readers to accept again; nothing was written.
class StoreFullError : public StoreError {
public:
    using StoreError::StoreError;
};

enum class StoreFileKind : std::uint32_t { kReaders = 1, kToken = 2 };

// The format version written; versions from 1 up to it are read.
constexpr std::uint32_t kStoreFormatVersion = 2;
// The largest payload of each kind that is written and read. A reader table of 100 readers
// takes about 2 KB; a token is bounded by its capacity (at most kMaxTokenCapacity).
constexpr std::uint64_t kMaxReadersPayload = 64 * 1024;
constexpr std::uint64_t kMaxTokenPayload = (1ULL << 31) - (1ULL << 20);

struct StoreFileContent {
    std::uint32_t version = kStoreFormatVersion;
    std::uint64_t generation = 0;
    Bytes payload;
};

// Reads and verifies a whole file. nullopt when it does not exist; StoreError when it is damaged,
// of another kind, larger than its kind allows (checked before anything is allocated), or not a
// regular file.
std::optional<StoreFileContent> ReadStoreFile(const std::string& path, StoreFileKind kind);
// Reads only the header's generation (cheap change detection). nullopt when the file is missing
// or too short to hold a header; StoreError when it is not a regular file.
std::optional<std::uint64_t> PeekStoreFileGeneration(const std::string& path);
// Writes a new version atomically: after it returns, the file holds either the old or the new
// content even if the process or the machine dies at any moment. StoreFullError (before anything
// is written) when the payload is larger than ReadStoreFile accepts.
void WriteStoreFile(const std::string& path, StoreFileKind kind, std::uint64_t generation,
                    const Bytes& payload);

// Opens an existing or new store file for reading and writing (mode 0600), without following a
// symbolic link or blocking; StoreError unless it is a regular file.
int OpenRegularFile(const std::string& path, bool create);

// An exclusive flock on a lock file, held for the lifetime of the object.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Creates a folder (and its parents) with mode 0700 where missing.
void MakePrivateDirs(const std::string& path);
// Throws StoreError, with a message that says what to fix, unless the folder is a directory owned
// by this user that nobody else may enter, reached only through folders that no other user can
// change (owned by root or this user, and not writable by others unless sticky, as /tmp is).
void CheckPrivateFolder(const std::string& path);

}  // namespace tarnel::softtoken
