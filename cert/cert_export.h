// ExportCertificate and ViewCertificate: the Export and Certificate View buttons' operations on
// the certificate selected in the token tree.
#pragma once

namespace tarnel {

class CertOperationHost;

// Writes the certificate's DER (its CKA_VALUE, unchanged) to a ".cer" file the user chooses,
// atomically, asking before an existing file is replaced. 1 exported, 0 cancelled or not a
// certificate, -1 after an error message.
int ExportCertificate(CertOperationHost& host);

// Reads the certificate and its friendly name and opens a viewer for it; returns at once.
// 0 normally (also after a message), 254 when the selected item cannot be read.
int ViewCertificate(CertOperationHost& host);

}  // namespace tarnel
