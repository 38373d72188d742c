// One file of the token store: a fixed header (magic, format version, kind, generation, payload
// length), the payload and a SHA-256 over both. Files are replaced atomically (temporary file,
// fsync, rename, fsync of the folder), and writers serialize on a separate, stable lock file.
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

enum class StoreFileKind : std::uint32_t { kReaders = 1, kToken = 2 };

struct StoreFileContent {
    std::uint64_t generation = 0;
    Bytes payload;
};

// Reads and verifies a whole file. nullopt when it does not exist; StoreError when it is damaged
// or of another kind.
std::optional<StoreFileContent> ReadStoreFile(const std::string& path, StoreFileKind kind);
// Reads only the header's generation (cheap change detection). nullopt when the file is missing
// or too short to hold a header.
std::optional<std::uint64_t> PeekStoreFileGeneration(const std::string& path);
// Writes a new version atomically: after it returns, the file holds either the old or the new
// content even if the process or the machine dies at any moment.
void WriteStoreFile(const std::string& path, StoreFileKind kind, std::uint64_t generation,
                    const Bytes& payload);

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

}  // namespace tarnel::softtoken
