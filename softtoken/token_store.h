// The token store folder: the reader table, one file per token, the writers' lock file and a
// shared change counter that lets every process notice, at the cost of one memory read, that
// another process committed something.
//
// Layout: <dir>/readers, <dir>/tokens/<serial>.token, <dir>/lock, <dir>/changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "softtoken/store_file.h"
#include "softtoken/token_model.h"

namespace tarnel::softtoken {

class TokenStore {
public:
    explicit TokenStore(std::string dir);
    ~TokenStore();
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    // $TARNEL_SOFTTOKEN_DIR, else $XDG_DATA_HOME/tarnel-softtoken, else
    // ~/.local/share/tarnel-softtoken.
    static std::string DefaultDir();
    const std::string& dir() const { return dir_; }

    // Creates the folders (0700) and the change counter. Throws StoreError.
    void EnsureExists();
    // Serializes writers of all processes; every Save* runs while one is held.
    std::unique_ptr<FileLock> Lock();

    // The reader table; the default one (2 empty readers from slot 1) when none was written.
    ReaderTable LoadReaders() const;
    std::optional<std::uint64_t> PeekReadersGeneration() const;
    void SaveReaders(ReaderTable& table);

    std::optional<TokenRecord> LoadToken(const std::string& serial) const;
    std::optional<std::uint64_t> PeekTokenGeneration(const std::string& serial) const;
    // Writes the token with the next generation number and stores that number in it.
    void SaveToken(TokenRecord& token);
    void DeleteToken(const std::string& serial);
    std::vector<std::string> TokenSerials() const;
    std::string NewSerial() const;

    // Grows with every commit of any process. Cheap: a read from shared memory.
    std::uint64_t ChangeCounter() const;

    static bool IsValidSerial(const std::string& serial);

private:
    std::string TokenPath(const std::string& serial) const;
    void RemoveStaleTemporaries();
    void MapCounter() const;
    void BumpCounter();

    std::string dir_;
    mutable std::atomic<std::uint64_t>* counter_ = nullptr;
    mutable std::uint64_t fallback_counter_ = 0;
};

}  // namespace tarnel::softtoken
