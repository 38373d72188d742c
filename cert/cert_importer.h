// The certificate import engine: reads a certificate file into its import source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cert/import_source.h"

namespace tarnel {

class CertImporter {
public:
    // Results of LoadCertificateFile.
    static constexpr int kLoadOk = 0;
    static constexpr int kLoadDecodingFailed = 1;  // wrong PFX password
    static constexpr int kLoadNotRecognized = 4;   // format not recognised or not supported
    static constexpr int kLoadFailed = 10;         // any other failure or missing input

    // Reads the file into the import source (which is cleared first). password is 8-bit text
    // and may be null for files that are not PKCS#12. Returns 0, 1, 4 or 10.
    //
    // A PFX can carry several key pairs; the first becomes the key pair of the source and the
    // certificates of the others join the other certificates (their keys are not imported).
    int LoadCertificateFile(const std::uint8_t* data, std::size_t length, bool check_duplicates,
                            const char* password, std::size_t password_length);

    const ImportSource& source() const { return source_; }
    ImportSource& source() { return source_; }

private:
    ImportSource source_;
};

}  // namespace tarnel
