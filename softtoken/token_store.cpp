// The token store folder: reader table, token files, lock file, change counter, login markers.
#include "softtoken/token_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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
    if (counter_fd_ >= 0) ::close(counter_fd_);
}

std::string TokenStore::DefaultDir() {
    std::string dir = Env("TARNEL_SOFTTOKEN_DIR");
    if (!dir.empty()) return dir;
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty()) {
        std::string home = Env("HOME");
        if (home.empty()) {
            std::vector<char> buf(16384);
            struct passwd pw {};
            struct passwd* found = nullptr;
            if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
                found->pw_dir)
                home = found->pw_dir;
        }
        // Without any home folder the store gets a folder of its own in /tmp, which
        // CheckPrivateFolder refuses when another user made it first.
        if (home.empty() || home == "/")
            return "/tmp/tarnel-softtoken-" + std::to_string(::geteuid());
        data = home + "/.local/share";
    }
    return data + "/tarnel-softtoken";
}

void TokenStore::EnsureExists() {
    MakePrivateDirs(dir_ + "/tokens");
    try {
        MakePrivateDirs(dir_ + "/logins");
    } catch (const StoreError&) {
        // A store on a read-only disk is still read; logins then go unmarked.
    }
    CheckFolders();
    OpenCounter();
}

void TokenStore::CheckFolders() const {
    for (const std::string& folder : {dir_, dir_ + "/tokens", dir_ + "/logins"}) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) continue;
        CheckPrivateFolder(folder);
    }
}

std::unique_ptr<FileLock> TokenStore::Lock() {
    EnsureExists();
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
        TokenRecord t = DecodeToken(content->payload, content->version);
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
    ::unlink(MarkerPath(serial).c_str());
    BumpCounter();
}

std::string TokenStore::MarkerPath(const std::string& serial) const {
    if (!IsValidSerial(serial)) throw StoreError("invalid token serial number: " + serial);
    return dir_ + "/logins/" + serial;
}

void LoginMarker::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

LoginMarker TokenStore::HoldLoginMarker(const std::string& serial) {
    int fd = -1;
    try {
        fd = OpenRegularFile(MarkerPath(serial), true);
    } catch (const StoreError&) {
        return LoginMarker();
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return LoginMarker();
    }
    return LoginMarker(fd);
}

bool TokenStore::LoginHeld(const std::string& serial) {
    int fd = OpenRegularFile(MarkerPath(serial), true);
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);  // also releases the exclusive lock when it was had
    return held;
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

void TokenStore::OpenCounter() const {
    if (counter_fd_ >= 0) return;
    try {
        counter_fd_ = OpenRegularFile(dir_ + "/changes", true);
    } catch (const StoreError&) {
        counter_fd_ = -1;
    }
}

std::uint64_t TokenStore::ChangeCounter() const {
    if (counter_fd_ >= 0) {
        // A counter file removed or replaced behind our back is opened afresh, or every later
        // change would go unnoticed.
        struct stat now {
        }, held{};
        if (::stat((dir_ + "/changes").c_str(), &now) != 0 || ::fstat(counter_fd_, &held) != 0 ||
            now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
            ::close(counter_fd_);
            counter_fd_ = -1;
        }
    }
    if (counter_fd_ < 0) OpenCounter();
    // Without the shared counter every call looks like a change, so callers re-check the files.
    if (counter_fd_ < 0) return ++fallback_counter_;
    std::uint8_t raw[8] = {};
    // A short or failed read (the file was truncated) reads as 0: one more look at the files.
    if (::pread(counter_fd_, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        std::memset(raw, 0, sizeof raw);
    ByteReader r(raw, sizeof raw);
    return r.U64();
}

// Runs with the store lock held, so no two processes increment at once.
void TokenStore::BumpCounter() {
    if (counter_fd_ < 0) OpenCounter();
    if (counter_fd_ < 0) return;
    ByteWriter w;
    w.U64(ChangeCounter() + 1);
    // A failed write only delays other processes until their next poll of the files.
    if (::pwrite(counter_fd_, w.bytes().data(), w.bytes().size(), 0) < 0) return;
}

}  // namespace tarnel::softtoken
