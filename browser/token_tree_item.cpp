// Reading and writing the kind, image and parameter of a token tree item.
#include "browser/token_tree_item.h"

#include <QStandardItem>

namespace tarnel {

// Returns none unless all three roles hold a value, so a null item or one that WriteTokenTreeItem
// never filled gives nothing rather than zeros. The kind comes from the selected-image role.
std::optional<TokenTreeItem> ReadTokenTreeItem(const QStandardItem* item) {
    if (item == nullptr) return std::nullopt;
    const QVariant kind = item->data(kSelectedImageRole);
    const QVariant image = item->data(kNormalImageRole);
    const QVariant parameter = item->data(kParameterRole);
    if (!kind.isValid() || !image.isValid() || !parameter.isValid()) return std::nullopt;
    TokenTreeItem value;
    value.kind = kind.toInt();
    value.image = image.toInt();
    value.parameter = static_cast<CK_ULONG>(parameter.toULongLong());
    return value;
}

void WriteTokenTreeItem(QStandardItem* item, const TokenTreeItem& value) {
    if (item == nullptr) return;
    item->setData(value.kind, kSelectedImageRole);
    item->setData(value.image, kNormalImageRole);
    // Stored as qulonglong so that a 64-bit CK_ULONG handle comes back whole through toULongLong
    // in ReadTokenTreeItem.
    item->setData(QVariant::fromValue<qulonglong>(value.parameter), kParameterRole);
}

}  // namespace tarnel
