// The token tree: the model of tokens, containers and objects the main window shows (control
// 1000), how it is built and rebuilt for each slot event, how a token's objects are listed in the
// certificate or container layout, and the helpers that lead from any item to its token.
//
// The tree has no widget: the main window shows model() in a QTreeView and implements the two
// small interfaces below (its operations, and the view's selection and expansion). Tests
// implement them with fakes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QIcon>
#include <QList>
#include <QStandardItemModel>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "browser/full_text_tip_model.h"
#include "browser/token_tree_item.h"

namespace tarnel {

class Pkcs11Module;
class PolicySettings;
class SlotMonitor;

// Operations of the window that owns the tree.
class TokenTreeOwner {
public:
    virtual ~TokenTreeOwner() = default;
    // Closes every dialog of the manager that is open (the token under it is going away).
    virtual void CloseOwnedDialogs() = 0;
    // Recomputes button texts and enabled states from the selection and login state.
    virtual void UpdateButtons() = 0;
    // Refills the detail list for the selected item; 1 when a branch ran, else 0.
    virtual int ShowSelectedItemDetails() = 0;
};

// The view showing the tree: its selection and its expansion state.
class TokenTreeView {
public:
    virtual ~TokenTreeView() = default;
    // The selected item, or null.
    virtual QStandardItem* SelectedItem() const = 0;
    // Selects an item (null clears the selection). The window's selection-change handling
    // (buttons, detail list) runs as for a click, once the tree is no longer rebuilding.
    virtual void SelectItem(QStandardItem* item) = 0;
    // Expands one item.
    virtual void ExpandItem(QStandardItem* item) = 0;
};

// Event kinds of RefreshTokenTree.
enum RefreshKind : int {
    kRefreshInserted = 1,
    kRefreshRemoved = 2,
    kRefreshToken = 3,
    kRefreshRebuild = 4,
    kRefreshSessionLost = 5,
};

// Seconds since the epoch; injected so that "[Update Needed]" can be tested at any date.
using UnixClock = std::function<std::int64_t()>;

class TokenTree {
public:
    TokenTree(Pkcs11Module& module, SlotMonitor& monitor, const PolicySettings& policy,
              TokenTreeOwner& owner, TokenTreeView& view);
    ~TokenTree();
    TokenTree(const TokenTree&) = delete;
    TokenTree& operator=(const TokenTree&) = delete;

    // One column; items carry their kind, image and parameter (token_tree_item.h), and show
    // their full text as a tooltip.
    QStandardItemModel* model() { return &model_; }
    const QStandardItemModel* model() const { return &model_; }

    // The ten tree icons by image index. Each item shows its normal image, and its selected
    // image while selected (QIcon::Selected mode). Without icons the items have no decoration.
    void SetImageList(const QList<QIcon>& icons);
    void SetClock(UnixClock clock);

    // True while RefreshTokenTree or ListTokenObjects changes the model: the window ignores
    // selection changes the model itself causes in that time (and may hold back repaints: a
    // listing inserts one row per object).
    bool rebuilding() const { return rebuild_depth_ > 0; }

    // Rebuilds the tree for one event kind (RefreshKind) and slot, then sets the selection.
    void RefreshTokenTree(int kind, CK_SLOT_ID slot);
    // Fills one token node with its objects (container layout when the flag is true).
    void ListTokenObjects(CK_SLOT_ID slot, bool container_layout);

    // "Token List", or null when the tree has no root yet.
    QStandardItem* root() const;
    // The root child whose parameter is the slot ID; null for slot 0 or when absent.
    QStandardItem* FindTokenItem(CK_SLOT_ID slot) const;
    // The token node an item belongs to, by the item's kind; null for the root or none.
    static QStandardItem* TokenItemOf(QStandardItem* item);
    // Expands every descendant of an item, depth first, through the view.
    void ExpandAll(QStandardItem* item);

    // First child of parent whose text equals text exactly (case-sensitive), or null.
    static QStandardItem* FindChildByText(QStandardItem* parent, const QString& text);
    // First certificate-label node C under parent (a token) that has a child whose object holds
    // every attribute of the template with equal length and bytes; null when none. The key
    // groups are not candidates. Values read during the current listing are compared without
    // reading them again.
    QStandardItem* FindContainerOfMatchingObject(QStandardItem* parent, CK_SESSION_HANDLE session,
                                                 const CK_ATTRIBUTE* templ, CK_ULONG count);
    // First child C of item (in tree order) with a child whose public value (or, for keys,
    // CKA_ID) equals data; with search_all, the same under every child of item's token node.
    QStandardItem* FindContainerHoldingValue(QStandardItem* item, CK_SESSION_HANDLE session,
                                             std::span<const CK_BYTE> data, bool search_all);
    // True when the certificate's notAfter lies at or before now + cert_update_note days;
    // false for empty input, an undecodable certificate or a negative setting.
    bool IsCertificateNearExpiry(std::span<const CK_BYTE> der) const;

    // The tree as text, one item per line, indented two blanks per level: "<kind> <text>".
    QStringList Describe() const;

    // Text of the container node that holds objects without a container name. That node is
    // recognised by IsPlaceholderContainer, never by its text (a real container may bear it).
    static QString PlaceholderContainerText();
    static bool IsPlaceholderContainer(const QStandardItem* item);

private:
    struct Listing;
    class RebuildScope;

    QStandardItem* EnsureRoot();
    QStandardItem* AppendTokenNode(CK_SLOT_ID slot);
    QStandardItem* NewItem(const QString& text, int kind, int image, CK_ULONG parameter);
    void ApplyIcon(QStandardItem* item);
    CK_ULONG SelectedTokenSlot() const;
    bool UsesContainerLayout(CK_SLOT_ID slot) const;
    bool ListsObjects(CK_SLOT_ID slot) const;
    void ListByLayout(CK_SLOT_ID slot);
    bool IsNotAfterNear(std::optional<std::int64_t> not_after) const;
    QByteArray ObjectAttribute(QStandardItem* item, CK_SESSION_HANDLE session,
                               CK_ATTRIBUTE_TYPE type);
    void MatchValues(QStandardItem* item, CK_SESSION_HANDLE session, QByteArray* public_value,
                     QByteArray* id);
    void ListCertificateLayout(QStandardItem* token, CK_SESSION_HANDLE session);
    void ListContainerLayout(QStandardItem* token, CK_SESSION_HANDLE session);

    Pkcs11Module& module_;
    SlotMonitor& monitor_;
    const PolicySettings& policy_;
    TokenTreeOwner& owner_;
    TokenTreeView& view_;
    FullTextTipModel model_;
    QList<QIcon> icons_;
    UnixClock clock_;
    int rebuild_depth_ = 0;
    std::unique_ptr<Listing> listing_;  // values read during the listing in progress
};

}  // namespace tarnel
