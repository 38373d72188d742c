// What the certificate viewer shows, read from a DER certificate with OpenSSL: the general facts
// (issued to and by, validity, purposes, friendly name), every field and extension with its raw
// bytes and decoded text, and the certification path as far as the given certificates build it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace tarnel {

struct CertificateField {
    QString name;
    QString value;    // one line for the list
    QByteArray raw;   // the field's DER (or bytes), shown as hex
    QString decoded;  // the field as text, shown under the hex
};

struct CertificatePathEntry {
    QString name;  // simple display name of the subject
    std::vector<std::uint8_t> der;
};

class CertificateViewModel {
public:
    // False when the DER does not decode (the viewer is then not opened). friendly_name is the
    // vendor's block (zero bytes at its end are dropped); empty when there is none.
    bool Load(const std::vector<std::uint8_t>& der,
              const std::vector<std::uint8_t>& friendly_name = {});
    // Builds the path from the certificate up through issuers found among candidates (certificates
    // of the token and of the personal store), root first.
    void BuildPath(const std::vector<std::vector<std::uint8_t>>& candidates);

    QString issued_to;
    QString issued_by;
    QString valid_from;
    QString valid_to;
    QString friendly_name;
    QStringList purposes;
    std::vector<CertificateField> fields;
    std::vector<CertificatePathEntry> path;  // root first, the certificate last
    bool path_complete = false;              // ends at a self-signed certificate
    bool expired = false;
    bool not_yet_valid = false;

private:
    std::vector<std::uint8_t> der_;
};

}  // namespace tarnel
