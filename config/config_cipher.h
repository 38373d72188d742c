// The encrypted configuration file: two-key triple DES (EDE) applied block by block (ECB) with a
// fixed built-in key, over the configuration text in the ANSI code page plus PKCS#7 padding to 8
// bytes. The file holds nothing but ciphertext.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnel {

class ConfigCipher {
public:
    // The built-in key string; only its first 16 bytes are used (K1 = bytes 1-8, K2 = bytes 9-16).
    static constexpr std::string_view kKey = "KelvosDurantium@1996+  = 7";
    static constexpr std::size_t kChunkSize = 256;
    static constexpr std::size_t kBlockSize = 8;

    // Encrypts length bytes (at most 256) from src into dst. A length that is not a multiple of 8
    // is first padded with 0x80 and zero bytes. Returns the bytes written (length rounded up to a
    // multiple of 8), or 0 for a length over 256 or a key shorter than 16 bytes. dst must hold
    // the rounded-up length; src and dst may be the same buffer.
    static std::size_t EncryptChunk(std::uint8_t* dst, const std::uint8_t* src, std::size_t length,
                                    std::string_view key = kKey);
    // The inverse of EncryptChunk, with the same rules.
    static std::size_t DecryptChunk(std::uint8_t* dst, const std::uint8_t* src, std::size_t length,
                                    std::string_view key = kKey);
};

// Longest file ReadConfigFile accepts, and the text capacity the policy code reads into.
inline constexpr qsizetype kConfigFileMaxBytes = 20480;
inline constexpr qsizetype kConfigTextCapacity = 20480;

enum class ConfigReadStatus {
    kOk,
    kCannotOpen,   // missing or unreadable file
    kTooLarge,     // more than kConfigFileMaxBytes bytes
    kBadSize,      // empty, or not a multiple of 8 bytes
    kBadPadding,   // does not decrypt to text with valid padding (wrong key, plain text, damage)
    kTextTooLong,  // the text and its terminator do not fit the caller's capacity
};

// A one-line English description of a status, for command-line tools.
const char* DescribeConfigReadStatus(ConfigReadStatus status);

// Text (up to its first NUL) to the file's ciphertext: ANSI bytes, padding, encryption.
QByteArray EncryptConfigText(QStringView text);
// Ciphertext to text, with the checks of ReadConfigFile other than the file size limit.
ConfigReadStatus DecryptConfigData(QByteArrayView data, QString* text,
                                   qsizetype capacity = kConfigTextCapacity);

enum class ConfigWriteStatus {
    kOk,
    kNotRegularFile,  // something other than a regular file (device, FIFO, folder) is at path
    kNotWritable,     // the file exists and this user may not write it
    kFailed,          // the file could not be created or written
};

// A one-line English description of a status, for command-line tools.
const char* DescribeConfigWriteStatus(ConfigWriteStatus status);

// Writes text (up to its first NUL, which is not stored) encrypted to path, which must be a new
// path or a regular file this user may write (a symbolic link is followed). The file is replaced
// atomically where its folder allows: a temporary file in the same folder is written, flushed and
// renamed over the old one, so a failed write never leaves a partial file. Where only the file
// itself is writable, it is rewritten in place. False when anything fails.
bool WriteConfigFile(const QString& path, QStringView text);
ConfigWriteStatus WriteConfigFileStatus(const QString& path, QStringView text);
// Reads and decrypts path into text. capacity counts UTF-16 units including the terminator.
bool ReadConfigFile(const QString& path, QString* text, qsizetype capacity = kConfigTextCapacity);
ConfigReadStatus ReadConfigFileStatus(const QString& path, QString* text,
                                      qsizetype capacity = kConfigTextCapacity);

}  // namespace tarnel
