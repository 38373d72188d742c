// What every item of the token tree carries: its kind (the selected-image index), its normal
// image index and a PKCS#11 handle (a slot ID for tokens and grouping nodes, an object handle for
// objects), stored in custom data roles of a QStandardItem. Role numbers and kinds live here so
// that the tree, the detail list, the main window and the operations agree on them.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <Qt>
#include <optional>

class QStandardItem;

namespace tarnel {

// Data roles of a tree item.
enum TokenTreeRole : int {
    kSelectedImageRole = Qt::UserRole + 1,         // int: the item's kind
    kNormalImageRole = Qt::UserRole + 2,           // int: the image shown when not selected
    kParameterRole = Qt::UserRole + 3,             // qulonglong: slot ID or object handle
    kPlaceholderContainerRole = Qt::UserRole + 4,  // bool: container of objects without a name
};

// Image indices (0-9) of the ten tree icons; an item's kind is its selected image.
enum TreeImage : int {
    kImageRoot = 0,
    kImageTokenAlt = 1,  // never given to an item; treated like a token
    kImageToken = 2,
    kImagePublicKey = 3,
    kImageCertificateAlt = 4,  // never given to an item; treated like a certificate
    kImageGroup = 5,           // key-pair node, key group, certificate-label node (selected image)
    kImagePrivateKey = 6,      // also data and other objects in the certificate layout
    kImageCertificate = 7,     // certificate whose key usage is known
    kImageCertificateNoPair = 8,
    kImageContainer = 9,  // container or "Data" group (selected image); certificate-label node
                          // (normal image)
    kImageCount = 10,
};

struct TokenTreeItem {
    int kind = kImageRoot;   // selected image
    int image = kImageRoot;  // normal image
    CK_ULONG parameter = 0;  // slot ID or object handle
};

// Reads the two values of an item; none for a null item or one without them.
std::optional<TokenTreeItem> ReadTokenTreeItem(const QStandardItem* item);
// Stores kind, image and parameter in an item.
void WriteTokenTreeItem(QStandardItem* item, const TokenTreeItem& value);

inline bool IsCertificateKind(int kind) {
    return kind == kImageCertificateAlt || kind == kImageCertificate ||
           kind == kImageCertificateNoPair;
}

}  // namespace tarnel
