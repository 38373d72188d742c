// Reading parts of a DER certificate: the RSA modulus, the elliptic-curve point, the serial number
// element and the display name with the self-signed end-entity test.
//
// Functions that fill a caller's buffer follow the two-call rule: with no buffer they only report
// the needed length. Results are PKCS#11 return values: CKR_ARGUMENTS_BAD for missing input,
// CKR_GENERAL_ERROR for a certificate that cannot be decoded or walked, CKR_BUFFER_TOO_SMALL.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel {

// Object identifier of an elliptic-curve public key (id-ecPublicKey).
inline constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";

// The modulus of the certificate's RSA public key, big-endian, without the leading zero byte of
// its INTEGER. On entry *length is the buffer size; on return the modulus length.
CK_RV GetRsaModulus(const std::uint8_t* der, std::size_t der_length, std::uint8_t* buffer,
                    std::size_t* length);

// True when the subject public key algorithm is id-ecPublicKey.
bool IsEcCertificate(const std::uint8_t* der, std::size_t der_length);

// The EC public key point without its leading point-format byte (the X and Y coordinates of an
// uncompressed point). CKR_GENERAL_ERROR for a certificate that is not an EC certificate.
CK_RV GetEcPublicPoint(const std::uint8_t* der, std::size_t der_length, std::uint8_t* buffer,
                       std::size_t* length);

// Copies the whole serial number INTEGER element (tag, length octets, content) into the buffer.
// Returns the element length; 0 when it does not fit; -1 for null input; -2 when the data is not
// a SEQUENCE; -3 when the to-be-signed part is not as expected (or the data ends early).
int GetSerialNumberElement(const std::uint8_t* der, std::size_t der_length, std::uint8_t* buffer,
                           std::size_t capacity);

// The certificate's display name: "<subject>'s <issuer> ID" from the simple display names of the
// subject and the issuer. *length is the buffer size in UTF-16 units on entry; on success it is
// the name length plus its terminating zero, and the name is copied with the zero. When the name
// does not fit, *length is the needed size and the result is false.
//
// With self_signed_end_entity given, it is set to true when the certificate has Basic
// Constraints with cA false and its signature verifies with its own public key; otherwise it is
// left untouched.
bool GetCertificateDisplayName(const std::uint8_t* der, std::size_t der_length, char16_t* buffer,
                               std::size_t* length, bool* self_signed_end_entity = nullptr);

// Convenience forms for callers holding DER bytes: the display name, or an empty string when the
// certificate does not decode.
QString GetCertificateDisplayName(const std::vector<std::uint8_t>& der,
                                  bool* self_signed_end_entity = nullptr);
QString GetCertificateDisplayName(const QByteArray& der, bool* self_signed_end_entity = nullptr);

// The simple display name of a certificate's subject (or issuer): the first common name, else
// the first organizational unit, else the first organization, else the first e-mail address
// attribute, else the first e-mail address of the subject (issuer) alternative names, else the
// first attribute of the name; empty when there is none. Empty for undecodable DER.
QString GetSimpleDisplayName(const std::uint8_t* der, std::size_t der_length, bool issuer);

}  // namespace tarnel
