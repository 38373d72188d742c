// Building the token tree from the slot table and listing a token's objects.
#include "browser/token_tree.h"

namespace tarnel {

struct TokenTree::Listing {};

TokenTree::TokenTree(Pkcs11Module& module, SlotMonitor& monitor, const PolicySettings& policy,
                     TokenTreeOwner& owner, TokenTreeView& view)
    : module_(module), monitor_(monitor), policy_(policy), owner_(owner), view_(view) {}

TokenTree::~TokenTree() = default;

void TokenTree::SetImageList(const QList<QIcon>& icons) {
    icons_ = icons;
}
void TokenTree::SetClock(UnixClock clock) {
    clock_ = std::move(clock);
}
void TokenTree::RefreshTokenTree(int, CK_SLOT_ID) {}
void TokenTree::ListTokenObjects(CK_SLOT_ID, bool) {}
QStandardItem* TokenTree::root() const {
    return nullptr;
}
QStandardItem* TokenTree::FindTokenItem(CK_SLOT_ID) const {
    return nullptr;
}
QStandardItem* TokenTree::TokenItemOf(QStandardItem*) {
    return nullptr;
}
void TokenTree::ExpandAll(QStandardItem*) {}
QStandardItem* TokenTree::FindChildByText(QStandardItem*, const QString&) {
    return nullptr;
}
QStandardItem* TokenTree::FindContainerOfMatchingObject(QStandardItem*, CK_SESSION_HANDLE,
                                                        const CK_ATTRIBUTE*, CK_ULONG) {
    return nullptr;
}
QStandardItem* TokenTree::FindContainerHoldingValue(QStandardItem*, CK_SESSION_HANDLE,
                                                    std::span<const CK_BYTE>, bool) {
    return nullptr;
}
bool TokenTree::IsCertificateNearExpiry(std::span<const CK_BYTE>) const {
    return false;
}
QStringList TokenTree::Describe() const {
    return {};
}
QString TokenTree::PlaceholderContainerText() {
    return QStringLiteral("-");
}

}  // namespace tarnel
