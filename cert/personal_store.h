// The current user's personal certificate store "MY": a folder with one DER file per certificate
// (named by its SHA-1 thumbprint) and, beside it, the key provider information that tells where
// the certificate's private key lives.
//
// Folder: $XDG_DATA_HOME/TarnelMeridian/certstore/MY (else ~/.local/share/...).
// Files:  <THUMBPRINT>.cer      the DER certificate
//         <THUMBPRINT>.keyprov  INI text, section [KeyProvInfo]: Container, Provider,
//                               ProviderType, Flags, KeySpec
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel {

struct KeyProviderInfo {
    QString container;  // the container path
    QString provider;   // provider name
    std::uint32_t provider_type = 1;
    std::uint32_t flags = 0;
    std::uint32_t key_spec = 1;
};

// The store folder (not created).
QString PersonalStoreFolder();

// Adds the certificate with its key provider information, replacing an existing copy (the same
// certificate). Both files are written atomically. False when the DER does not decode or a file
// cannot be written.
bool AddToPersonalStore(const std::vector<std::uint8_t>& der, const KeyProviderInfo& info);

// Reads a stored certificate's key provider information back; none when it is not stored.
std::optional<KeyProviderInfo> ReadPersonalStoreEntry(const std::vector<std::uint8_t>& der);

// The DER certificates of the store, in file-name order (used to build certificate paths).
std::vector<std::vector<std::uint8_t>> PersonalStoreCertificates();

}  // namespace tarnel
