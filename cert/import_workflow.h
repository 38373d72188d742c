// ImportCertificate: the Import button's operation. Asks for a file and a place with the import
// dialog, loads the file, settles with the user whether an existing container may be used or
// its contents replaced, writes, reports the outcome in the wait window and rebuilds the token's
// branch of the tree.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <QStringList>

namespace tarnel {

class CertOperationHost;

// The 6-byte container name that the import dialog treats as no name.
inline constexpr char kReservedContainerName[] = "NONAME";

// 1 or 0 after a run that reached the file stage, 0 after a refusal or Cancel, 254 after
// "Error" for an unreadable tree item, -1 when the dialog ended other than by OK or Cancel.
int ImportCertificate(CertOperationHost& host);

// Names of the key containers on the token: CKA_CONTAINER_NAME of every token object that is
// not a certificate, non-empty, without repeats, in first-seen order.
QStringList ListContainerNames(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session);

}  // namespace tarnel
