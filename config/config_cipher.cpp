// Two-key triple DES in ECB over 256-byte chunks, and the configuration file read and write.
#include "config/config_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSaveFile>
#include <array>
#include <memory>

#include "config/code_page.h"
#include "token/secure_buffer.h"

namespace tarnel {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// The fetched algorithm is immutable and safe to share; it is looked up once.
const EVP_CIPHER* DesEdeEcb() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr));
    return cipher.get();
}

std::size_t RunChunk(bool encrypt, std::uint8_t* dst, const std::uint8_t* src, std::size_t length,
                     std::string_view key) {
    if (length > ConfigCipher::kChunkSize || key.size() < 16 || !dst || (!src && length)) return 0;
    if (length == 0) return 0;
    // A partial block is completed with 0x80 and zero bytes before it is processed.
    std::array<std::uint8_t, ConfigCipher::kChunkSize> in{};
    std::copy(src, src + length, in.begin());
    std::size_t padded = length;
    if (padded % ConfigCipher::kBlockSize != 0) {
        in[padded++] = 0x80;
        while (padded % ConfigCipher::kBlockSize != 0) in[padded++] = 0x00;
    }
    const EVP_CIPHER* cipher = DesEdeEcb();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_CipherInit_ex2(ctx.get(), cipher, k, nullptr, encrypt ? 1 : 0, nullptr) != 1) return 0;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int out_len = 0;
    std::array<std::uint8_t, ConfigCipher::kChunkSize> out{};
    const bool ok = EVP_CipherUpdate(ctx.get(), out.data(), &out_len, in.data(),
                                     static_cast<int>(padded)) == 1 &&
                    static_cast<std::size_t>(out_len) == padded;
    if (ok) std::copy(out.begin(), out.begin() + padded, dst);
    // Both work buffers held plain text (one side or the other): none of it stays on the stack.
    OPENSSL_cleanse(in.data(), in.size());
    OPENSSL_cleanse(out.data(), out.size());
    return ok ? padded : 0;
}

}  // namespace

std::size_t ConfigCipher::EncryptChunk(std::uint8_t* dst, const std::uint8_t* src,
                                       std::size_t length, std::string_view key) {
    return RunChunk(true, dst, src, length, key);
}

std::size_t ConfigCipher::DecryptChunk(std::uint8_t* dst, const std::uint8_t* src,
                                       std::size_t length, std::string_view key) {
    return RunChunk(false, dst, src, length, key);
}

const char* DescribeConfigReadStatus(ConfigReadStatus status) {
    switch (status) {
        case ConfigReadStatus::kOk:
            return "ok";
        case ConfigReadStatus::kCannotOpen:
            return "cannot be opened";
        case ConfigReadStatus::kTooLarge:
            return "is larger than 20480 bytes";
        case ConfigReadStatus::kBadSize:
            return "is not an encrypted configuration (its size is not a non-zero multiple of 8)";
        case ConfigReadStatus::kBadPadding:
            return "is not an encrypted configuration (it does not decrypt with the "
                   "configuration key)";
        case ConfigReadStatus::kTextTooLong:
            return "holds a text too long to read";
    }
    return "unknown error";
}

QByteArray EncryptConfigText(QStringView text) {
    QByteArray data = WideToMultiByte(text, kCodePageAnsi);
    const qsizetype n = data.size();
    const qsizetype padded = (n / 8) * 8 + 8;
    data.append(padded - n, static_cast<char>(padded - n));
    auto* p = reinterpret_cast<std::uint8_t*>(data.data());
    for (qsizetype off = 0; off < padded; off += ConfigCipher::kChunkSize) {
        const auto len =
            static_cast<std::size_t>(std::min<qsizetype>(ConfigCipher::kChunkSize, padded - off));
        if (ConfigCipher::EncryptChunk(p + off, p + off, len) != len) {
            OPENSSL_cleanse(p, static_cast<std::size_t>(padded));
            return {};
        }
    }
    return data;
}

ConfigReadStatus DecryptConfigData(QByteArrayView data, QString* text, qsizetype capacity) {
    const qsizetype n = data.size();
    if (n == 0 || n % 8 != 0) return ConfigReadStatus::kBadSize;
    // The decrypted bytes are wiped on every way out, a rejected padding included.
    SecureBuffer plain(static_cast<std::size_t>(n));
    std::uint8_t* out = plain.data();
    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    for (qsizetype off = 0; off < n; off += ConfigCipher::kChunkSize) {
        const auto len =
            static_cast<std::size_t>(std::min<qsizetype>(ConfigCipher::kChunkSize, n - off));
        if (ConfigCipher::DecryptChunk(out + off, in + off, len) != len) {
            return ConfigReadStatus::kBadPadding;
        }
    }
    // Every padding byte must hold the padding length: a wrong key or a plain-text file is
    // rejected instead of being parsed as garbage.
    const int pad = out[n - 1];
    if (pad < 1 || pad > 8) return ConfigReadStatus::kBadPadding;
    for (int i = 1; i <= pad; ++i) {
        if (out[n - i] != pad) return ConfigReadStatus::kBadPadding;
    }
    const QString decoded = MultiByteToWide(QByteArrayView(plain.chars(), n - pad), kCodePageAnsi);
    if (capacity < decoded.size() + 1) return ConfigReadStatus::kTextTooLong;
    if (text) *text = decoded;
    return ConfigReadStatus::kOk;
}

const char* DescribeConfigWriteStatus(ConfigWriteStatus status) {
    switch (status) {
        case ConfigWriteStatus::kOk:
            return "ok";
        case ConfigWriteStatus::kNotRegularFile:
            return "is not a regular file; nothing written";
        case ConfigWriteStatus::kNotWritable:
            return "is not writable; nothing written";
        case ConfigWriteStatus::kFailed:
            return "cannot be written";
    }
    return "unknown error";
}

ConfigWriteStatus WriteConfigFileStatus(const QString& path, QStringView text) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) == 0) {
        // Only a regular file is replaced: a device, FIFO or folder at the path stays as it is.
        if (!S_ISREG(st.st_mode)) return ConfigWriteStatus::kNotRegularFile;
        // A file this user may not write is not replaced through a writable folder either.
        if (::access(name.constData(), W_OK) != 0) return ConfigWriteStatus::kNotWritable;
    }
    const QByteArray data = EncryptConfigText(text);
    if (data.isEmpty()) return ConfigWriteStatus::kFailed;
    QSaveFile file(path);
    // A folder this user may not create files in still lets a writable file be rewritten.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) return ConfigWriteStatus::kFailed;
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return ConfigWriteStatus::kFailed;
    }
    return file.commit() ? ConfigWriteStatus::kOk : ConfigWriteStatus::kFailed;
}

bool WriteConfigFile(const QString& path, QStringView text) {
    return WriteConfigFileStatus(path, text) == ConfigWriteStatus::kOk;
}

ConfigReadStatus ReadConfigFileStatus(const QString& path, QString* text, qsizetype capacity) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return ConfigReadStatus::kCannotOpen;
    // One byte past the limit tells an over-long file apart; such a file is refused instead of
    // having its cut-off tail taken for padding.
    const QByteArray data = file.read(kConfigFileMaxBytes + 1);
    file.close();
    if (data.size() > kConfigFileMaxBytes) return ConfigReadStatus::kTooLarge;
    return DecryptConfigData(data, text, capacity);
}

bool ReadConfigFile(const QString& path, QString* text, qsizetype capacity) {
    return ReadConfigFileStatus(path, text, capacity) == ConfigReadStatus::kOk;
}

}  // namespace tarnel
