// Fuzzes the certificate file reader: any bytes, with the first byte choosing a password
// (none, empty, a real one), then the import source and the inspection helpers on each
// certificate of the stream.
#include <cstddef>
#include <cstdint>

#include "cert/cert_file_reader.h"
#include "cert/cert_importer.h"
#include "cert/cert_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const kPasswords[] = {nullptr, "", "secret"};
    const char* password = kPasswords[data[0] % 3];
    const std::size_t password_length = password ? __builtin_strlen(password) : 0;
    ++data;
    --size;

    tarnel::CertImporter importer;
    if (importer.LoadCertificateFile(data, size, false, password, password_length) != 0) {
        return 0;
    }
    const tarnel::ImportSource& source = importer.source();
    auto inspect = [](const std::vector<std::uint8_t>& der) {
        std::size_t length = 0;
        (void)tarnel::GetRsaModulus(der.data(), der.size(), nullptr, &length);
        (void)tarnel::GetEcPublicPoint(der.data(), der.size(), nullptr, &length);
        std::uint8_t serial[128];
        (void)tarnel::GetSerialNumberElement(der.data(), der.size(), serial, sizeof serial);
        char16_t name[256];
        length = 256;
        bool self_signed = false;
        (void)tarnel::GetCertificateDisplayName(der.data(), der.size(), name, &length,
                                                &self_signed);
    };
    inspect(source.key_pair_certificate);
    for (const auto& der : source.other_certificates) inspect(der);
    return 0;
}
