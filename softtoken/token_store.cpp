// The token store folder: reader table, token files, lock file and shared change counter.
#include "softtoken/token_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "softtoken/pin_crypto.h"

namespace tarnel::softtoken {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

TokenStore::TokenStore(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

TokenStore::~TokenStore() {
    if (counter_) ::munmap(counter_, sizeof(std::uint64_t));
}

std::string TokenStore::DefaultDir() {
    std::string dir = Env("TARNEL_SOFTTOKEN_DIR");
    if (!dir.empty()) return dir;
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty()) {
        std::string home = Env("HOME");
        if (home.empty()) home = "/tmp";
        data = home + "/.local/share";
    }
    return data + "/tarnel-softtoken";
}

void TokenStore::EnsureExists() {
    MakePrivateDirs(dir_ + "/tokens");
    MapCounter();
}

std::unique_ptr<FileLock> TokenStore::Lock() {
    MakePrivateDirs(dir_ + "/tokens");
    auto lock = std::make_unique<FileLock>(dir_ + "/lock");
    RemoveStaleTemporaries();
    return lock;
}

// Temporary files exist only while a writer holds the lock; any found by the next holder were
// left by a process that died before its rename.
void TokenStore::RemoveStaleTemporaries() {
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    for (const std::string& folder : {dir_, dir_ + "/tokens"}) {
        std::unique_ptr<DIR, DirCloser> d(::opendir(folder.c_str()));
        if (!d) continue;
        std::vector<std::string> stale;
        while (auto* e = ::readdir(d.get())) {
            std::string name = e->d_name;
            if (name.find(".tmp") != std::string::npos) stale.push_back(folder + "/" + name);
        }
        for (const auto& path : stale) ::unlink(path.c_str());
    }
}

ReaderTable TokenStore::LoadReaders() const {
    auto content = ReadStoreFile(dir_ + "/readers", StoreFileKind::kReaders);
    if (!content) return ReaderTable{};
    try {
        ReaderTable t = DecodeReaders(content->payload);
        t.generation = content->generation;
        return t;
    } catch (const FormatError& e) {
        throw StoreError(std::string("damaged reader table: ") + e.what());
    }
}

std::optional<std::uint64_t> TokenStore::PeekReadersGeneration() const {
    return PeekStoreFileGeneration(dir_ + "/readers");
}

void TokenStore::SaveReaders(ReaderTable& table) {
    std::uint64_t generation = PeekReadersGeneration().value_or(0) + 1;
    WriteStoreFile(dir_ + "/readers", StoreFileKind::kReaders, generation, EncodeReaders(table));
    table.generation = generation;
    BumpCounter();
}

std::string TokenStore::TokenPath(const std::string& serial) const {
    if (!IsValidSerial(serial)) throw StoreError("invalid token serial number: " + serial);
    return dir_ + "/tokens/" + serial + ".token";
}

std::optional<TokenRecord> TokenStore::LoadToken(const std::string& serial) const {
    auto content = ReadStoreFile(TokenPath(serial), StoreFileKind::kToken);
    if (!content) return std::nullopt;
    try {
        TokenRecord t = DecodeToken(content->payload);
        if (t.serial != serial) throw FormatError("serial number does not match file name");
        t.generation = content->generation;
        return t;
    } catch (const FormatError& e) {
        throw StoreError("damaged token " + serial + ": " + e.what());
    }
}

std::optional<std::uint64_t> TokenStore::PeekTokenGeneration(const std::string& serial) const {
    return PeekStoreFileGeneration(TokenPath(serial));
}

void TokenStore::SaveToken(TokenRecord& token) {
    auto path = TokenPath(token.serial);
    std::uint64_t generation = PeekStoreFileGeneration(path).value_or(0) + 1;
    WriteStoreFile(path, StoreFileKind::kToken, generation, EncodeToken(token));
    token.generation = generation;
    BumpCounter();
}

void TokenStore::DeleteToken(const std::string& serial) {
    auto path = TokenPath(serial);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw StoreError("cannot delete " + path + ": " + std::strerror(errno));
    BumpCounter();
}

std::vector<std::string> TokenStore::TokenSerials() const {
    std::vector<std::string> out;
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(::opendir((dir_ + "/tokens").c_str()));
    if (!d) return out;
    while (auto* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        const std::string ext = ".token";
        if (name.size() > ext.size() &&
            name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
            auto serial = name.substr(0, name.size() - ext.size());
            if (IsValidSerial(serial)) out.push_back(serial);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string TokenStore::NewSerial() const {
    static const char kHex[] = "0123456789ABCDEF";
    for (;;) {
        Bytes r = RandomBytes(8);
        std::string s;
        for (auto b : r) {
            s.push_back(kHex[b >> 4]);
            s.push_back(kHex[b & 15]);
        }
        if (!PeekStoreFileGeneration(TokenPath(s))) return s;
    }
}

bool TokenStore::IsValidSerial(const std::string& serial) {
    if (serial.empty() || serial.size() > 16) return false;
    for (char c : serial)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

void TokenStore::MapCounter() const {
    if (counter_) return;
    std::string path = dir_ + "/changes";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(std::uint64_t))) {
        // Growing the file zero-fills it; a racing process doing the same is harmless.
        if (::ftruncate(fd, sizeof(std::uint64_t)) != 0) {
            ::close(fd);
            return;
        }
    }
    void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return;
    counter_ = static_cast<std::atomic<std::uint64_t>*>(p);
}

std::uint64_t TokenStore::ChangeCounter() const {
    if (!counter_) MapCounter();
    // Without the shared counter every call looks like a change, so callers re-check the files.
    if (!counter_) return ++fallback_counter_;
    return counter_->load(std::memory_order_acquire);
}

void TokenStore::BumpCounter() {
    if (!counter_) MapCounter();
    if (counter_) counter_->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace tarnel::softtoken
