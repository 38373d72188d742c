// The token store folder: the reader table, one file per token, the writers' lock file, a shared
// change counter that lets every process notice, at the cost of one small read, that another
// process committed something, and one login marker per token.
//
// Layout: <dir>/readers, <dir>/tokens/<serial>.token, <dir>/lock, <dir>/changes,
// <dir>/logins/<serial>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "softtoken/store_file.h"
#include "softtoken/token_model.h"

namespace tarnel::softtoken {

// A login marker held by this application (TokenStore::HoldLoginMarker); released with the
// object, or with the process.
class LoginMarker {
public:
    LoginMarker() = default;
    explicit LoginMarker(int fd) : fd_(fd) {}
    ~LoginMarker() { Release(); }
    LoginMarker(LoginMarker&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LoginMarker& operator=(LoginMarker&& other) noexcept {
        if (this != &other) {
            Release();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    LoginMarker(const LoginMarker&) = delete;
    LoginMarker& operator=(const LoginMarker&) = delete;
    void Release();

private:
    int fd_ = -1;
};

class TokenStore {
public:
    explicit TokenStore(std::string dir);
    ~TokenStore();
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    // $TARNEL_SOFTTOKEN_DIR, else $XDG_DATA_HOME/tarnel-softtoken, else
    // ~/.local/share/tarnel-softtoken (the home folder from the user database when $HOME is not
    // set), else /tmp/tarnel-softtoken-<uid>.
    static std::string DefaultDir();
    const std::string& dir() const { return dir_; }

    // Creates the folders (0700) and the change counter. Throws StoreError, also when a folder
    // of the store may be changed by another user (CheckPrivateFolder).
    void EnsureExists();
    // Checks the folders of an existing store as EnsureExists does; a missing store passes.
    void CheckFolders() const;
    // Serializes writers of all processes; every Save* runs while one is held.
    std::unique_ptr<FileLock> Lock();

    // The reader table; the default one (2 empty readers from slot 1) when none was written.
    ReaderTable LoadReaders() const;
    std::optional<std::uint64_t> PeekReadersGeneration() const;
    void SaveReaders(ReaderTable& table);

    std::optional<TokenRecord> LoadToken(const std::string& serial) const;
    std::optional<std::uint64_t> PeekTokenGeneration(const std::string& serial) const;
    // Writes the token with the next generation number and stores that number in it.
    // StoreFullError when the token would be larger than a reader accepts (nothing is written).
    void SaveToken(TokenRecord& token);
    void DeleteToken(const std::string& serial);
    std::vector<std::string> TokenSerials() const;
    std::string NewSerial() const;

    // Grows with every commit of any process. Cheap: an 8-byte read of a small file (read, not
    // mapped, so that a truncated or replaced file cannot fault the process).
    std::uint64_t ChangeCounter() const;

    // Login markers: every application logged in to a token holds a shared lock on the token's
    // marker file for as long as the login lasts (the lock goes with the process). An empty
    // marker when it cannot be had (the login goes ahead; only the wipe check misses it).
    LoginMarker HoldLoginMarker(const std::string& serial);
    // Whether some application (this one included, through any descriptor) holds a login
    // marker of the token. Call with the store lock held.
    bool LoginHeld(const std::string& serial);

    static bool IsValidSerial(const std::string& serial);

private:
    std::string TokenPath(const std::string& serial) const;
    std::string MarkerPath(const std::string& serial) const;
    void RemoveStaleTemporaries();
    void OpenCounter() const;
    void BumpCounter();

    std::string dir_;
    mutable int counter_fd_ = -1;
    mutable std::uint64_t fallback_counter_ = 0;
};

}  // namespace tarnel::softtoken
