// Building the token tree from the slot table and listing a token's objects in the certificate
// or the container layout.
//
// One listing reads every attribute it needs once and keeps the values with the items (by object
// handle) until it ends; the lookups that place keys under certificates and key pairs compare
// those values, through indexes kept in tree order, so a listing makes a fixed number of PKCS#11
// calls per object and stays linear in the number of objects.
#include "browser/token_tree.h"

#include <QHash>
#include <QPixmap>
#include <QSet>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "browser/certificate_values.h"
#include "browser/pkcs11_reads.h"
#include "browser/token_text.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"
#include "token/vendor_extensions.h"

namespace tarnel {

namespace {

// Each label goes through TranslateText with a numeric key and an English fallback.
// UpdateNeededText is also compared with node texts during the container listing, so it must give
// the same string throughout a listing.
QString TokenListText() {
    return TranslateText(30028, QStringLiteral("Token List"));
}
QString SignatureText() {
    return TranslateText(30101, QStringLiteral("Signature(Signature/Validation only)"));
}
QString KeyExchangeText() {
    return TranslateText(30102, QStringLiteral("Key Exchange(Encryption/Decryption etc.)"));
}
QString DataText() {
    return TranslateText(30033, QStringLiteral("Data"));
}
QString CertificateText() {
    return TranslateText(30103, QStringLiteral("Certificate"));
}
QString PublicKeyText() {
    return TranslateText(30104, QStringLiteral("Public Key"));
}
QString PrivateKeyText() {
    return TranslateText(30105, QStringLiteral("Private Key"));
}
QString UpdateNeededText() {
    return TranslateText(30106, QStringLiteral("[Update Needed]"));
}

// The span's bytes are copied so they can be compared with the QByteArray keys of the listing
// indexes.
QByteArray ToBytes(std::span<const CK_BYTE> v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

// 8-bit text in the system code page, up to its first NUL.
QString FromAnsi(const QByteArray& bytes) {
    // A value without a NUL is used whole.
    const qsizetype nul = bytes.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? bytes : bytes.left(nul));
}

}  // namespace

// Values read during the listing in progress, and the lookup indexes built from them.
struct TokenTree::Listing {
    // These are per-object values, kept in objects by handle only for the length of one
    // ListTokenObjects call.
    struct ObjectValues {
        std::unordered_map<CK_ATTRIBUTE_TYPE, QByteArray> attributes;  // raw values read
        QByteArray public_value;  // key: EC point or modulus; certificate: from CKA_VALUE
        QByteArray id;            // keys only (certificates match by their public value)
        // This is set once public_value and id hold the object's match values, so MatchValues need
        // not read them again. Entries in attributes alone do not set it.
        bool have_match_values = false;
    };
    // This is the token node being listed.
    QStandardItem* token = nullptr;
    std::unordered_map<CK_OBJECT_HANDLE, ObjectValues> objects;
    // Certificate layout: CKA_ID -> first certificate-label node holding it.
    QHash<QByteArray, QStandardItem*> label_by_id;
    // Container layout: the key-pair nodes holding each public value and each CKA_ID, per
    // container and over all containers, in the order they were added.
    struct PairIndex {
        // Each list holds a key-pair node at most once, in the order it was added.
        QHash<QByteArray, QList<QStandardItem*>> by_value;
        QHash<QByteArray, QList<QStandardItem*>> by_id;
    };
    // This is keyed by the container node that is each pair's parent.
    QHash<const QStandardItem*, PairIndex> pairs_in;
    PairIndex pairs_all;
    QHash<const QStandardItem*, QSet<QByteArray>> ids_of;  // CKA_IDs a key pair holds
    // FindPair's ID-only lookup skips pairs in this set when the object itself has a public value.
    QSet<const QStandardItem*> valued;                     // key pairs whose public value is known
    // Field sizes of the curves met, by CKA_EC_PARAMS.
    QHash<QByteArray, int> field_bytes;
    // Container nodes by name (placeholder kept apart) and the groups of the certificate layout.
    QHash<QByteArray, QStandardItem*> containers;
    // The placeholder is created on first need for objects that have no container name.
    QStandardItem* placeholder = nullptr;
    // Each group is created on first need: public and private for keys whose CKA_ID matches no
    // certificate, and data for the other objects.
    QStandardItem* public_group = nullptr;
    QStandardItem* private_group = nullptr;
    QStandardItem* data_group = nullptr;

    // Items are ordered by their parent's row, then by their own row; an item with no parent
    // counts as parent row 0. FindPair uses this order to prefer the pair shown first.
    static bool Earlier(const QStandardItem* a, const QStandardItem* b) {
        const int pa = a->parent() ? a->parent()->row() : 0;
        const int pb = b->parent() ? b->parent()->row() : 0;
        return pa != pb ? pa < pb : a->row() < b->row();
    }
    // Records that a key-pair node now holds an object with these values.
    void AddPairValues(QStandardItem* pair, const QByteArray& value, const QByteArray& id) {
        // The lambda appends the pair only if the list does not already hold it.
        auto add = [pair](QList<QStandardItem*>& list) {
            if (!list.contains(pair)) list.append(pair);
        };
        // The container's index is created on first use, so a later FindPair without search_all
        // can find it.
        PairIndex& local = pairs_in[pair->parent()];
        if (!value.isEmpty()) {
            add(local.by_value[value]);
            add(pairs_all.by_value[value]);
            valued.insert(pair);
        }
        if (!id.isEmpty()) {
            add(local.by_id[id]);
            add(pairs_all.by_id[id]);
            ids_of[pair].insert(id);
        }
    }
    // The key pair an object with this public value and CKA_ID belongs to, or null. The public
    // value decides; CKA_ID only chooses among pairs holding the same value, and places objects
    // whose public value is unknown (a private key without it), or joins such a pair. Two key
    // pairs that share a CKA_ID but not their value stay apart.
    QStandardItem* FindPair(const QStandardItem* container, const QByteArray& value,
                            const QByteArray& id, bool search_all) const {
        // search_all uses the index over all containers. Otherwise a container that was never
        // indexed yields no pair.
        const PairIndex* index = &pairs_all;
        if (!search_all) {
            auto it = pairs_in.find(container);
            if (it == pairs_in.end()) return nullptr;
            index = &it.value();
        }
        // earliest returns the accepted pair with the lowest tree position, whatever the order of
        // the list.
        auto earliest = [](const QList<QStandardItem*>& list, auto accept) -> QStandardItem* {
            QStandardItem* best = nullptr;
            for (QStandardItem* p : list)
                if (accept(p) && (best == nullptr || Earlier(p, best))) best = p;
            return best;
        };
        auto holds_id = [&](const QStandardItem* p) {
            auto it = ids_of.find(p);
            return it != ids_of.end() && it.value().contains(id);
        };
        if (!value.isEmpty()) {
            auto it = index->by_value.find(value);
            if (it != index->by_value.end()) {
                // Among pairs with this value, one that also holds the ID wins; failing that, the
                // earliest pair with the value wins.
                if (!id.isEmpty())
                    if (QStandardItem* hit = earliest(it.value(), holds_id)) return hit;
                return earliest(it.value(), [](const QStandardItem*) { return true; });
            }
        }
        // If the value found nothing, the ID decides only when the object has no public value or
        // the candidate pair has none. A private key with an empty value and ID 01 joins the pair
        // holding 01. A public key with modulus M and ID 01 does not join a pair already valued by
        // another modulus.
        if (id.isEmpty()) return nullptr;
        auto it = index->by_id.find(id);
        if (it == index->by_id.end()) return nullptr;
        return earliest(it.value(), [&](const QStandardItem* p) {
            return value.isEmpty() || !valued.contains(p);
        });
    }
};

class TokenTree::RebuildScope {
public:
    // rebuild_depth_ is raised for the scope's lifetime and restored on every exit path, so a
    // ListTokenObjects nested in RefreshTokenTree raises it to two.
    explicit RebuildScope(TokenTree& tree) : tree_(tree) { ++tree_.rebuild_depth_; }
    ~RebuildScope() { --tree_.rebuild_depth_; }

private:
    TokenTree& tree_;
};

TokenTree::TokenTree(Pkcs11Module& module, SlotMonitor& monitor, const PolicySettings& policy,
                     TokenTreeOwner& owner, TokenTreeView& view)
    : module_(module), monitor_(monitor), policy_(policy), owner_(owner), view_(view), clock_([] {
          // The default clock reads std::time in seconds; SetClock can replace it, for example in
          // tests.
          return static_cast<std::int64_t>(std::time(nullptr));
      }) {
    model_.setColumnCount(1);
}

TokenTree::~TokenTree() = default;

void TokenTree::SetClock(UnixClock clock) {
    // An empty function is ignored, so clock_ is never left empty.
    if (clock) clock_ = std::move(clock);
}

void TokenTree::SetImageList(const QList<QIcon>& icons) {
    icons_ = icons;
    // An explicit stack walks every item already in the model and reapplies icons from the new
    // list.
    std::vector<QStandardItem*> stack{model_.invisibleRootItem()};
    while (!stack.empty()) {
        QStandardItem* item = stack.back();
        stack.pop_back();
        for (int r = 0; r < item->rowCount(); ++r) {
            ApplyIcon(item->child(r));
            stack.push_back(item->child(r));
        }
    }
}

void TokenTree::ApplyIcon(QStandardItem* item) {
    const auto value = ReadTokenTreeItem(item);
    // Nothing is set until the icon list has at least kImageCount entries, or when kind or image
    // is out of range.
    if (!value || icons_.size() < kImageCount) return;
    if (value->kind < 0 || value->kind >= kImageCount || value->image < 0 ||
        value->image >= kImageCount)
        return;
    // When kind and image are equal, one icon is used. Otherwise the image's pixmaps form the
    // normal state and the kind's pixmaps the selected state, at each size each icon offers.
    if (value->kind == value->image) {
        item->setIcon(icons_[value->image]);
        return;
    }
    QIcon icon;
    for (const QSize& size : icons_[value->image].availableSizes())
        icon.addPixmap(icons_[value->image].pixmap(size), QIcon::Normal);
    for (const QSize& size : icons_[value->kind].availableSizes())
        icon.addPixmap(icons_[value->kind].pixmap(size), QIcon::Selected);
    item->setIcon(icon);
}

// Items are read-only. WriteTokenTreeItem stores kind, image and parameter on the item; parameter
// is a slot ID on token and group nodes and an object handle on object nodes.
QStandardItem* TokenTree::NewItem(const QString& text, int kind, int image, CK_ULONG parameter) {
    auto* item = new QStandardItem(text);
    item->setEditable(false);
    WriteTokenTreeItem(item, {kind, image, parameter});
    ApplyIcon(item);
    return item;
}

QStandardItem* TokenTree::root() const {
    QStandardItem* top = model_.invisibleRootItem();
    // The single top-level row is the token list node; it is null until EnsureRoot has run.
    return top->rowCount() > 0 ? top->child(0) : nullptr;
}

QStandardItem* TokenTree::EnsureRoot() {
    if (QStandardItem* r = root()) return r;
    QStandardItem* r = NewItem(TokenListText(), kImageRoot, kImageRoot, 0);
    model_.invisibleRootItem()->appendRow(r);
    return r;
}

QStandardItem* TokenTree::FindTokenItem(CK_SLOT_ID slot) const {
    QStandardItem* r = root();
    // Token nodes store their slot ID as parameter. Slot 0 is treated as no slot and never
    // matches.
    if (slot == 0 || r == nullptr) return nullptr;
    for (int i = 0; i < r->rowCount(); ++i) {
        const auto value = ReadTokenTreeItem(r->child(i));
        if (value && value->parameter == slot) return r->child(i);
    }
    return nullptr;
}

QStandardItem* TokenTree::TokenItemOf(QStandardItem* item) {
    const auto value = ReadTokenTreeItem(item);
    if (!value) return nullptr;
    // Token kinds return the item itself. Object and group kinds walk up to the first ancestor of
    // kind kImageToken. Container nodes return their parent, and other kinds or items without tree
    // data give null.
    switch (value->kind) {
        case kImageTokenAlt:
        case kImageToken:
            return item;
        case kImagePublicKey:
        case kImageCertificateAlt:
        case kImageGroup:
        case kImagePrivateKey:
        case kImageCertificate:
        case kImageCertificateNoPair:
            for (QStandardItem* p = item->parent(); p != nullptr; p = p->parent()) {
                const auto up = ReadTokenTreeItem(p);
                if (up && up->kind == kImageToken) return p;
            }
            return nullptr;
        case kImageContainer:
            return item->parent();
        default:
            return nullptr;
    }
}

void TokenTree::ExpandAll(QStandardItem* item) {
    if (item == nullptr) return;
    // Only children that have rows are expanded, depth first; item itself is not expanded here.
    for (int r = 0; r < item->rowCount(); ++r) {
        QStandardItem* child = item->child(r);
        if (child->rowCount() == 0) continue;
        view_.ExpandItem(child);
        ExpandAll(child);
    }
}

QStandardItem* TokenTree::FindChildByText(QStandardItem* parent, const QString& text) {
    if (parent == nullptr) return nullptr;
    for (int r = 0; r < parent->rowCount(); ++r)
        if (parent->child(r)->text() == text) return parent->child(r);
    return nullptr;
}

QString TokenTree::PlaceholderContainerText() {
    return QStringLiteral("-");
}

bool TokenTree::IsPlaceholderContainer(const QStandardItem* item) {
    // The check uses kPlaceholderContainerRole, not the text, so a real container whose name reads
    // "-" is not taken for the placeholder.
    return item != nullptr && item->data(kPlaceholderContainerRole).toBool();
}

bool TokenTree::IsCertificateNearExpiry(std::span<const CK_BYTE> der) const {
    // An empty certificate never counts as near expiry.
    if (der.empty()) return false;
    return IsNotAfterNear(CertificateNotAfter(der));
}

bool TokenTree::IsNotAfterNear(std::optional<std::int64_t> not_after) const {
    const int days = policy_.certUpdateNoticeDays;
    // A negative notice period or an unknown notAfter disables the notice. With 30 days and a
    // clock of 1000000, the limit is 1000000 + 2592000 = 3592000. Any notAfter at or below it
    // counts as near, certificates already expired included.
    if (days < 0 || !not_after) return false;
    return *not_after <= clock_() + static_cast<std::int64_t>(days) * 86400;
}

CK_ULONG TokenTree::SelectedTokenSlot() const {
    // The result is 0 when nothing is selected or the selection lies outside any token.
    const auto value = ReadTokenTreeItem(TokenItemOf(view_.SelectedItem()));
    return value ? value->parameter : 0;
}

bool TokenTree::UsesContainerLayout(CK_SLOT_ID slot) const {
    SlotEntry* entry = monitor_.FindEntry(slot);
    // The container layout needs a logged-in slot and displaySimple. A slot the monitor does not
    // know falls back to the certificate layout.
    return entry != nullptr && entry->logged_in.load() != 0 && policy_.displaySimple;
}

bool TokenTree::ListsObjects(CK_SLOT_ID slot) const {
    SlotEntry* entry = monitor_.FindEntry(slot);
    if (entry == nullptr) return false;
    // Logged-in tokens are always listed; other tokens are listed only when enumerateBeforeLogin
    // is set.
    return entry->logged_in.load() != 0 || policy_.enumerateBeforeLogin;
}

QStandardItem* TokenTree::AppendTokenNode(CK_SLOT_ID slot) {
    CK_FUNCTION_LIST* f = module_.functions;
    // No node is added when the token info cannot be read, and the callers then skip listing that
    // slot.
    if (f == nullptr || f->C_GetTokenInfo == nullptr) return nullptr;
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK) return nullptr;
    QStandardItem* node = NewItem(TokenLabelText(info.label), kImageToken, kImageToken, slot);
    EnsureRoot()->appendRow(node);
    return node;
}

// Lists a token's objects by its login state and the display settings.
void TokenTree::ListByLayout(CK_SLOT_ID slot) {
    if (ListsObjects(slot)) ListTokenObjects(slot, UsesContainerLayout(slot));
}

void TokenTree::RefreshTokenTree(int kind, CK_SLOT_ID slot) {
    // The selected slot is read before any rows are removed, because removal would drop the
    // selected item.
    const CK_ULONG selected_slot = SelectedTokenSlot();
    {
        // The scope closes before the selection is restored below, so those view calls run with
        // rebuild_depth_ back at its prior value.
        RebuildScope scope(*this);
        EnsureRoot();
        switch (kind) {
            case kRefreshRebuild: {
                QStandardItem* top = model_.invisibleRootItem();
                // A rebuild clears the whole model, the root included, and then adds a node for
                // each present slot.
                top->removeRows(0, top->rowCount());
                QStandardItem* r = EnsureRoot();
                for (std::uint32_t i = 0; i < monitor_.count(); ++i) {
                    SlotEntry* entry = monitor_.EntryAt(i);
                    if (entry == nullptr || entry->present.load() == 0) continue;
                    const CK_SLOT_ID id = entry->slot_id.load();
                    // A slot ID already shown, or one whose token info cannot be read, is skipped.
                    if (FindTokenItem(id) != nullptr || AppendTokenNode(id) == nullptr) continue;
                    ListByLayout(id);
                }
                ExpandAll(r);
                view_.ExpandItem(r);
                break;
            }
            case kRefreshInserted: {
                // An insertion adds only slots that have no node yet, so existing nodes and their
                // objects stay.
                for (std::uint32_t i = 0; i < monitor_.count(); ++i) {
                    SlotEntry* entry = monitor_.EntryAt(i);
                    if (entry == nullptr || entry->present.load() == 0) continue;
                    const CK_SLOT_ID id = entry->slot_id.load();
                    if (FindTokenItem(id) != nullptr) continue;
                    QStandardItem* node = AppendTokenNode(id);
                    if (node == nullptr) continue;
                    ListByLayout(id);
                    ExpandAll(node);
                    view_.ExpandItem(node);
                }
                view_.ExpandItem(root());
                break;
            }
            case kRefreshRemoved: {
                // Owned dialogs close only when the selection belongs to the removed slot.
                if (selected_slot != 0 && selected_slot == slot) owner_.CloseOwnedDialogs();
                if (QStandardItem* node = FindTokenItem(slot)) root()->removeRow(node->row());
                break;
            }
            case kRefreshToken: {
                if (selected_slot != 0 && selected_slot == slot) owner_.CloseOwnedDialogs();
                // The monitor's current slot is switched to slot for the listing and restored
                // afterwards. If no slot was current before, slot stays selected.
                SlotEntry* previous = monitor_.current();
                const CK_SLOT_ID previous_slot = previous ? previous->slot_id.load() : 0;
                monitor_.SelectSlot(slot);
                SlotEntry* entry = monitor_.FindEntry(slot);
                if (entry != nullptr && entry->present.load() != 0) {
                    QStandardItem* node = FindTokenItem(slot);
                    if (node != nullptr) {
                        // A label changed elsewhere shows at once.
                        CK_TOKEN_INFO info{};
                        CK_FUNCTION_LIST* f = module_.functions;
                        if (f != nullptr && f->C_GetTokenInfo != nullptr &&
                            f->C_GetTokenInfo(slot, &info) == CKR_OK)
                            node->setText(TokenLabelText(info.label));
                        // The old children are dropped before relisting, so objects never appear
                        // twice.
                        node->removeRows(0, node->rowCount());
                        ListByLayout(slot);
                        ExpandAll(node);
                        view_.ExpandItem(node);
                    } else if ((node = AppendTokenNode(slot)) != nullptr) {
                        ListByLayout(slot);
                        ExpandAll(node);
                        view_.ExpandItem(node);
                    }
                }
                if (previous_slot != 0) monitor_.SelectSlot(previous_slot);
                break;
            }
            case kRefreshSessionLost: {
                QStandardItem* node = FindTokenItem(slot);
                if (node != nullptr) {
                    // Once the token is shown, dialogs always close. The token is relisted without
                    // login only if enumerateBeforeLogin allows, and always in the certificate
                    // layout.
                    owner_.CloseOwnedDialogs();
                    node->removeRows(0, node->rowCount());
                    if (policy_.enumerateBeforeLogin) ListTokenObjects(slot, false);
                    ExpandAll(node);
                }
                break;
            }
            default:
                break;
        }
    }

    // The selection after the rebuild. An item removed with its token's objects leaves the
    // selection on that token's node.
    QStandardItem* r = root();
    // first is the first token node, or the root when no token is shown.
    QStandardItem* first = (r && r->rowCount() > 0) ? r->child(0) : r;
    QStandardItem* node = FindTokenItem(slot);
    const bool held = selected_slot != 0 && selected_slot == slot;
    switch (kind) {
        case kRefreshInserted:
            // On insertion the selection moves only when nothing inside a token was selected. It
            // goes to this slot's node if found, else to the root.
            if (selected_slot == 0 || TokenItemOf(view_.SelectedItem()) == nullptr)
                view_.SelectItem(node ? node : r);
            break;
        case kRefreshRemoved:
            // After a removal, the selection goes to the first token when the removed token held
            // it or nothing is selected.
            if (held || view_.SelectedItem() == nullptr) view_.SelectItem(first);
            break;
        case kRefreshToken:
            // A token refresh selects its node when nothing was selected, or keeps the selection
            // on the refreshed token when that token held it. Details are shown again in both
            // cases.
            if (selected_slot == 0) {
                view_.SelectItem(node ? node : r);
            } else if (held) {
                if (TokenItemOf(view_.SelectedItem()) != node) view_.SelectItem(node ? node : r);
                owner_.UpdateButtons();
            }
            if (selected_slot == 0 || held) owner_.ShowSelectedItemDetails();
            break;
        case kRefreshSessionLost:
            if (held) {
                if (TokenItemOf(view_.SelectedItem()) != node) view_.SelectItem(node ? node : r);
                owner_.UpdateButtons();
            }
            break;
        default:
            // A rebuild and unknown kinds select the first token.
            view_.SelectItem(first);
            break;
    }
}

void TokenTree::ListTokenObjects(CK_SLOT_ID slot, bool container_layout) {
    CK_FUNCTION_LIST* f = module_.functions;
    QStandardItem* token = FindTokenItem(slot);
    SlotEntry* entry = monitor_.FindEntry(slot);
    if (slot == 0 || f == nullptr || token == nullptr || entry == nullptr) return;

    CK_SESSION_HANDLE session = entry->session.load();
    // Without a stored session, a read-write serial session is opened only if enumerateBeforeLogin
    // allows. It is handed to the monitor so that later calls reuse it.
    if (session == CK_INVALID_HANDLE) {
        if (!policy_.enumerateBeforeLogin || f->C_OpenSession == nullptr) return;
        constexpr CK_FLAGS kFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
        if (f->C_OpenSession(slot, kFlags, nullptr, nullptr, &session) != CKR_OK) return;
        monitor_.SetSession(entry, session, static_cast<std::uint32_t>(kFlags));
    }

    RebuildScope scope(*this);
    token->removeRows(0, token->rowCount());
    // cert_count restarts at 0 and is counted up by the layout being built.
    entry->cert_count.store(0);
    // listing_ exists only during the layout call, so ObjectAttribute and MatchValues cache into
    // it just then; it is reset at the end.
    listing_ = std::make_unique<Listing>();
    listing_->token = token;
    if (container_layout)
        ListContainerLayout(token, session);
    else
        ListCertificateLayout(token, session);
    listing_.reset();
}

void TokenTree::ListCertificateLayout(QStandardItem* token, CK_SESSION_HANDLE session) {
    CK_FUNCTION_LIST* f = module_.functions;
    // The token node came from FindTokenItem, which only returns items carrying tree data, so the
    // dereference has a value.
    const CK_SLOT_ID slot = ReadTokenTreeItem(token)->parameter;
    SlotEntry* entry = monitor_.FindEntry(slot);
    Listing& l = *listing_;

    {
        // The first search covers certificates only, so every certificate-label node exists before
        // the second search places keys under it.
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cert_class, sizeof cert_class}};
        ObjectSearch search(f, session, templ);
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        while (search.Next(&object)) {
            // CKA_ID rides along in the same reads: the keys are matched by it below.
            AttributeSet attrs(f, session, object, {CKA_LABEL, CKA_VALUE, CKA_ID});
            if (!attrs.ok()) continue;
            const CK_ULONG label_length = attrs.length(CKA_LABEL);
            const CK_ULONG value_length = attrs.length(CKA_VALUE);
            // Certificates whose first pass shows no label or no value are not shown.
            if (label_length == 0 || label_length == CK_UNAVAILABLE_INFORMATION ||
                value_length == 0 || value_length == CK_UNAVAILABLE_INFORMATION)
                continue;
            const auto value = attrs.value(CKA_VALUE);
            const CertificateSummary summary = SummarizeCertificate(value);
            QString text;
            // The node shows the certificate summary's display name, not CKA_LABEL; an empty name
            // gives "-".
            if (attrs.has(CKA_LABEL) && !value.empty()) text = summary.display_name;
            if (text.isEmpty()) text = QStringLiteral("-");
            // Label nodes use kImageGroup as kind and kImageContainer as image, the pair
            // FindContainerOfMatchingObject looks for. Their parameter is the certificate's
            // handle.
            QStandardItem* label = NewItem(text, kImageGroup, kImageContainer, object);
            token->appendRow(label);
            QString cert_text = CertificateText();
            if (!value.empty() && IsNotAfterNear(summary.not_after))
                cert_text.prepend(UpdateNeededText());
            label->appendRow(NewItem(cert_text, kImageCertificate, kImageCertificate, object));
            const QByteArray id = attrs.bytes(CKA_ID);
            // An ID reported as unavailable is not cached, so ObjectAttribute reads it again
            // later; an ID reported as empty is cached as empty.
            if (attrs.length(CKA_ID) != CK_UNAVAILABLE_INFORMATION)
                l.objects[object].attributes[CKA_ID] = id;
            // When certificates share an ID, the first one gets the keys.
            if (!id.isEmpty() && !l.label_by_id.contains(id)) l.label_by_id.insert(id, label);
            if (entry) entry->cert_count.fetch_add(1);
        }
    }

    CK_BBOOL yes = CK_TRUE;
    // The second search covers every token object, certificates included, so certificates and
    // containers are skipped by class.
    CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &yes, sizeof yes}};
    ObjectSearch search(f, session, templ);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    while (search.Next(&object)) {
        const auto object_class = ReadUlongAttribute(f, session, object, CKA_CLASS);
        if (!object_class) break;  // the listing ends here; nodes already added stay
        if (*object_class == CKO_CERTIFICATE || *object_class == TARNEL_CKO_CONTAINER) continue;
        if (*object_class == CKO_PUBLIC_KEY || *object_class == CKO_PRIVATE_KEY) {
            const bool is_public = *object_class == CKO_PUBLIC_KEY;
            AttributeSet attrs(f, session, object, {CKA_ID});
            const QByteArray id = attrs.bytes(CKA_ID);
            // Keys without a CKA_ID are left out of this layout.
            if (id.isEmpty()) continue;
            l.objects[object].attributes[CKA_ID] = id;
            // A key whose ID matches no certificate goes under a shared Public Key or Private Key
            // group, made on first need with the slot as parameter.
            QStandardItem* parent = l.label_by_id.value(id, nullptr);
            if (parent == nullptr) {
                QStandardItem*& group = is_public ? l.public_group : l.private_group;
                if (group == nullptr) {
                    group = NewItem(is_public ? PublicKeyText() : PrivateKeyText(), kImageGroup,
                                    kImageGroup, slot);
                    token->appendRow(group);
                }
                parent = group;
            }
            parent->appendRow(
                is_public ? NewItem(PublicKeyText(), kImagePublicKey, kImagePublicKey, object)
                          : NewItem(PrivateKeyText(), kImagePrivateKey, kImagePrivateKey, object));
            continue;
        }
        // Any other class is shown in one Data group under its CKA_LABEL in the local code page,
        // with kImagePrivateKey as its kind.
        AttributeSet attrs(f, session, object, {CKA_LABEL});
        if (!attrs.ok()) continue;
        const QByteArray label = attrs.bytes(CKA_LABEL);
        QString text = label.isEmpty() ? QString() : FromAnsi(label);
        if (text.isEmpty()) text = QStringLiteral("no label data");
        if (l.data_group == nullptr) {
            l.data_group = NewItem(DataText(), kImageContainer, kImageGroup, slot);
            token->appendRow(l.data_group);
        }
        l.data_group->appendRow(NewItem(text, kImagePrivateKey, kImagePrivateKey, object));
    }
}

void TokenTree::ListContainerLayout(QStandardItem* token, CK_SESSION_HANDLE session) {
    CK_FUNCTION_LIST* f = module_.functions;
    const CK_SLOT_ID slot = ReadTokenTreeItem(token)->parameter;
    SlotEntry* entry = monitor_.FindEntry(slot);
    Listing& l = *listing_;

    // An empty name maps to the single placeholder node. Names are matched as raw bytes and shown
    // decoded in the local code page, and each new container is appended to the token in
    // first-seen order.
    auto container_for = [&](const QByteArray& name) -> QStandardItem* {
        if (name.isEmpty()) {
            if (l.placeholder == nullptr) {
                l.placeholder =
                    NewItem(PlaceholderContainerText(), kImageContainer, kImageGroup, slot);
                l.placeholder->setData(true, kPlaceholderContainerRole);
                token->appendRow(l.placeholder);
            }
            return l.placeholder;
        }
        auto it = l.containers.find(name);
        if (it != l.containers.end()) return it.value();
        QStandardItem* node = NewItem(FromAnsi(name), kImageContainer, kImageGroup, slot);
        token->appendRow(node);
        l.containers.insert(name, node);
        return node;
    };
    // The key pair the object belongs to, else a new one.
    auto pair_for = [&](QStandardItem* container, const QByteArray& value, bool search_all,
                        const QByteArray& id) -> QStandardItem* {
        if (QStandardItem* hit = l.FindPair(container, value, id, search_all)) return hit;
        // A new pair is labelled Data until the classification pass below, and carries the slot as
        // parameter.
        QStandardItem* pair = NewItem(DataText(), kImageGroup, kImageGroup, slot);
        container->appendRow(pair);
        return pair;
    };

    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &yes, sizeof yes}};
    ObjectSearch search(f, session, templ);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    while (search.Next(&object)) {
        const auto object_class = ReadUlongAttribute(f, session, object, CKA_CLASS);
        // Unlike the certificate layout, an object whose class cannot be read is skipped and the
        // search goes on.
        if (!object_class) continue;
        if (*object_class == TARNEL_CKO_CONTAINER) {
            AttributeSet attrs(f, session, object, {TARNEL_CKA_CONTAINER_NAME});
            const QByteArray name = attrs.bytes(TARNEL_CKA_CONTAINER_NAME);
            // Container objects only make sure a named container exists, so empty containers are
            // still shown.
            if (!name.isEmpty()) container_for(name);
        } else if (*object_class == CKO_CERTIFICATE) {
            AttributeSet attrs(f, session, object, {TARNEL_CKA_CONTAINER_NAME, CKA_VALUE, CKA_ID});
            if (!attrs.ok()) continue;
            const QByteArray name = attrs.bytes(TARNEL_CKA_CONTAINER_NAME);
            QStandardItem* container = container_for(name);
            const auto value = attrs.value(CKA_VALUE);
            // A certificate without a value is skipped, though its container node has already been
            // made.
            if (value.empty()) continue;
            const CertificateSummary summary = SummarizeCertificate(value);
            const QByteArray& public_value = summary.public_value;
            auto& values = l.objects[object];
            values.public_value = public_value;
            values.have_match_values = true;
            const QByteArray id = attrs.bytes(CKA_ID);
            // Certificates without a container name search pairs in all containers; the others
            // search only within their own container.
            QStandardItem* pair = pair_for(container, public_value, name.isEmpty(), id);
            // The pair's text serves as a marker here; the classification pass copies the notice
            // onto the certificate node.
            if (IsNotAfterNear(summary.not_after)) pair->setText(UpdateNeededText());
            QString text = summary.display_name;
            if (text.isEmpty()) text = QStringLiteral("-");
            // Certificates go first in their pair, and keys are appended after them.
            pair->insertRow(
                0, NewItem(text, kImageCertificateNoPair, kImageCertificateNoPair, object));
            l.AddPairValues(pair, public_value, id);
            if (entry) entry->cert_count.fetch_add(1);
        } else if (*object_class == CKO_PUBLIC_KEY || *object_class == CKO_PRIVATE_KEY) {
            const bool is_public = *object_class == CKO_PUBLIC_KEY;
            AttributeSet attrs(f, session, object,
                               {CKA_KEY_TYPE, CKA_ID, CKA_EC_POINT, CKA_EC_PARAMS, CKA_MODULUS,
                                TARNEL_CKA_CONTAINER_NAME});
            if (!attrs.ok()) continue;
            // Comparing the optional with CKK_EC is false when the key type is missing or of the
            // wrong size, and the modulus is then used.
            const bool ec = attrs.ulong_value(CKA_KEY_TYPE) == std::optional<CK_ULONG>(CKK_EC);
            const QByteArray id = attrs.bytes(CKA_ID);
            QByteArray public_value;
            if (ec) {
                const QByteArray params = attrs.bytes(CKA_EC_PARAMS);
                // Field sizes are cached per CKA_EC_PARAMS bytes, so EcFieldBytes runs once for
                // each distinct curve encoding in a listing.
                auto field = l.field_bytes.find(params);
                if (field == l.field_bytes.end())
                    field = l.field_bytes.insert(params, EcFieldBytes(params));
                // The key's point goes through NormalizeEcPoint with that field size before it
                // serves as the match value.
                public_value = NormalizeEcPoint(attrs.bytes(CKA_EC_POINT), field.value());
            } else {
                public_value = attrs.bytes(CKA_MODULUS);
            }
            const QByteArray name = attrs.bytes(TARNEL_CKA_CONTAINER_NAME);
            QStandardItem* container = container_for(name);
            // The cached values let MatchValues and ObjectAttribute answer without new calls for
            // the rest of the listing.
            auto& values = l.objects[object];
            values.id = id;
            values.public_value = public_value;
            values.have_match_values = true;
            values.attributes[CKA_ID] = id;
            // An EC private key often lacks its public point; then its CKA_ID places it.
            QStandardItem* pair = pair_for(container, public_value, name.isEmpty(), id);
            pair->appendRow(
                is_public ? NewItem(PublicKeyText(), kImagePublicKey, kImagePublicKey, object)
                          : NewItem(PrivateKeyText(), kImagePrivateKey, kImagePrivateKey, object));
            l.AddPairValues(pair, public_value, id);
        }
    }
    // Finishing the search here closes it before the classification pass reads key flags.
    search.Finish();

    // Classify every key pair by what its keys may do.
    for (int c = 0; c < token->rowCount(); ++c) {
        // Every pair in every container is visited, the placeholder included.
        QStandardItem* container = token->child(c);
        for (int p = 0; p < container->rowCount(); ++p) {
            QStandardItem* pair = container->child(p);
            bool have_private = false, have_public = false;
            bool decrypt = false, sign = false, encrypt = false, verify = false;
            QStandardItem* certificate = nullptr;
            for (int k = 0; k < pair->rowCount(); ++k) {
                QStandardItem* child = pair->child(k);
                const auto value = ReadTokenTreeItem(child);
                if (!value) continue;
                bool flags[2] = {false, false};
                if (value->kind == kImagePublicKey) {
                    const CK_ATTRIBUTE_TYPE types[] = {CKA_ENCRYPT, CKA_VERIFY};
                    // ReadFlags' result is ignored; when it fails, both flags stay false.
                    ReadFlags(f, session, value->parameter, types, flags);
                    have_public = true;
                    encrypt = encrypt || flags[0];
                    verify = verify || flags[1];
                } else if (value->kind == kImagePrivateKey) {
                    const CK_ATTRIBUTE_TYPE types[] = {CKA_DECRYPT, CKA_SIGN};
                    ReadFlags(f, session, value->parameter, types, flags);
                    have_private = true;
                    decrypt = decrypt || flags[0];
                    sign = sign || flags[1];
                } else if (value->kind == kImageCertificateNoPair && certificate == nullptr) {
                    certificate = child;
                }
            }
            // A pair whose text is still the update notice from the certificate pass gets that
            // notice put in front of its certificate's text.
            if (certificate != nullptr && pair->text() == UpdateNeededText())
                certificate->setText(UpdateNeededText() + certificate->text());
            QString label;
            // A private key decides the label: decrypt means key exchange, otherwise sign means
            // signature. Public keys decide only when no private key is present, and a pair with
            // neither is labelled Data. For example, a private key with CKA_DECRYPT false and
            // CKA_SIGN true gives Signature.
            if (have_private)
                label = decrypt ? KeyExchangeText() : sign ? SignatureText() : QString();
            else if (have_public)
                label = encrypt ? KeyExchangeText() : verify ? SignatureText() : QString();
            else
                label = DataText();
            // A pair whose keys allow none of these keeps its current text, Data or the update
            // notice, and its certificate keeps the no-pair icon.
            if (label.isEmpty()) continue;
            pair->setText(label);
            if (certificate != nullptr) {
                // A certificate that shares its pair with keys gets the paired icon; a certificate
                // on its own keeps the no-pair icon.
                const int image = label == DataText() ? kImageCertificateNoPair : kImageCertificate;
                WriteTokenTreeItem(certificate,
                                   {image, image, ReadTokenTreeItem(certificate)->parameter});
                ApplyIcon(certificate);
            }
        }
    }
}

QByteArray TokenTree::ObjectAttribute(QStandardItem* item, CK_SESSION_HANDLE session,
                                      CK_ATTRIBUTE_TYPE type) {
    // The value comes from the listing cache when this handle already has the attribute. Otherwise
    // it is read once and cached, empty results included, for the rest of the listing. Outside a
    // listing it is always read.
    const auto value = ReadTokenTreeItem(item);
    if (!value) return {};
    if (listing_) {
        auto it = listing_->objects.find(value->parameter);
        if (it != listing_->objects.end()) {
            auto found = it->second.attributes.find(type);
            if (found != it->second.attributes.end()) return found->second;
        }
    }
    AttributeSet attrs(module_.functions, session, value->parameter, {type});
    const QByteArray bytes = attrs.bytes(type);
    if (listing_) listing_->objects[value->parameter].attributes[type] = bytes;
    return bytes;
}

// The values a tree object is matched by: a key's public value and CKA_ID, a certificate's
// public value.
void TokenTree::MatchValues(QStandardItem* item, CK_SESSION_HANDLE session,
                            QByteArray* public_value, QByteArray* id) {
    *public_value = QByteArray();
    *id = QByteArray();
    // Both outputs are cleared first, so every early return leaves them empty.
    const auto value = ReadTokenTreeItem(item);
    if (!value) return;
    if (listing_) {
        auto it = listing_->objects.find(value->parameter);
        // A cache hit needs have_match_values; an object seen only through ObjectAttribute is read
        // again.
        if (it != listing_->objects.end() && it->second.have_match_values) {
            *public_value = it->second.public_value;
            *id = it->second.id;
            return;
        }
    }
    CK_FUNCTION_LIST* f = module_.functions;
    // The EC-or-modulus choice matches the container listing, but EcFieldBytes is not cached on
    // this path.
    if (value->kind == kImagePublicKey || value->kind == kImagePrivateKey) {
        AttributeSet attrs(f, session, value->parameter,
                           {CKA_KEY_TYPE, CKA_ID, CKA_EC_POINT, CKA_EC_PARAMS, CKA_MODULUS});
        const bool ec = attrs.ulong_value(CKA_KEY_TYPE) == std::optional<CK_ULONG>(CKK_EC);
        *public_value = ec ? NormalizeEcPoint(attrs.bytes(CKA_EC_POINT),
                                              EcFieldBytes(attrs.bytes(CKA_EC_PARAMS)))
                           : attrs.bytes(CKA_MODULUS);
        *id = attrs.bytes(CKA_ID);
    } else if (IsCertificateKind(value->kind)) {
        // For certificates, id stays empty and only the public value is derived from CKA_VALUE.
        AttributeSet attrs(f, session, value->parameter, {CKA_VALUE});
        *public_value = CertificatePublicValue(attrs.value(CKA_VALUE));
    } else {
        return;
    }
    // The values are stored so later lookups in the same listing skip the reads.
    if (listing_) {
        auto& values = listing_->objects[value->parameter];
        values.public_value = *public_value;
        values.id = *id;
        values.have_match_values = true;
    }
}

QStandardItem* TokenTree::FindContainerOfMatchingObject(QStandardItem* parent,
                                                        CK_SESSION_HANDLE session,
                                                        const CK_ATTRIBUTE* templ, CK_ULONG count) {
    // The search returns the first certificate-label node under parent that has a child matching
    // every template attribute byte for byte.
    if (parent == nullptr || templ == nullptr || count == 0) return nullptr;
    // The template is copied, and only its type, pValue and ulValueLen are used.
    const std::vector<CK_ATTRIBUTE> wanted(templ, templ + count);
    for (int c = 0; c < parent->rowCount(); ++c) {
        QStandardItem* container = parent->child(c);
        // Only certificate-label nodes group a certificate with its keys; the key groups of
        // unmatched keys are not candidates.
        const auto kind = ReadTokenTreeItem(container);
        if (!kind || kind->kind != kImageGroup || kind->image != kImageContainer) continue;
        for (int g = 0; g < container->rowCount(); ++g) {
            QStandardItem* child = container->child(g);
            bool all = true;
            for (const CK_ATTRIBUTE& a : wanted) {
                const QByteArray have = ObjectAttribute(child, session, a.type);
                // An attribute fails when the template length is the unavailable marker, the sizes
                // differ or the bytes differ. A zero-length entry matches only an empty value; for
                // example, a wanted 2-byte CKA_ID against a cached 3-byte ID fails on size.
                if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
                    have.size() != static_cast<qsizetype>(a.ulValueLen) ||
                    (a.ulValueLen > 0 &&
                     (a.pValue == nullptr ||
                      std::memcmp(have.constData(), a.pValue, a.ulValueLen) != 0))) {
                    all = false;
                    break;
                }
            }
            if (all) return container;
        }
    }
    return nullptr;
}

QStandardItem* TokenTree::FindContainerHoldingValue(QStandardItem* item, CK_SESSION_HANDLE session,
                                                    std::span<const CK_BYTE> data,
                                                    bool search_all) {
    // data is compared with each object's public value and with its CKA_ID, and the pair holding
    // the first match is returned.
    if (item == nullptr || data.empty()) return nullptr;
    const QByteArray wanted = ToBytes(data);
    // Each child row of under is taken as a pair, and that pair's children as its objects.
    auto search = [&](QStandardItem* under) -> QStandardItem* {
        for (int c = 0; c < under->rowCount(); ++c) {
            QStandardItem* pair = under->child(c);
            for (int g = 0; g < pair->rowCount(); ++g) {
                QByteArray public_value, id;
                MatchValues(pair->child(g), session, &public_value, &id);
                if ((!public_value.isEmpty() && public_value == wanted) ||
                    (!id.isEmpty() && id == wanted))
                    return pair;
            }
        }
        return nullptr;
    };
    // Without search_all, item itself is the container searched. With it, every container of
    // item's token is searched in row order.
    if (!search_all) return search(item);
    QStandardItem* token = TokenItemOf(item);
    if (token == nullptr) return nullptr;
    for (int c = 0; c < token->rowCount(); ++c)
        if (QStandardItem* hit = search(token->child(c))) return hit;
    return nullptr;
}

QStringList TokenTree::Describe() const {
    // The tree is listed depth first in display order, one line per item: two spaces per level,
    // the kind (-1 without tree data), a space and the text. Children are pushed in reverse so
    // they come off the stack in row order.
    QStringList lines;
    struct Frame {
        QStandardItem* item;
        int depth;
    };
    std::vector<Frame> stack;
    QStandardItem* top = model_.invisibleRootItem();
    for (int r = top->rowCount() - 1; r >= 0; --r) stack.push_back({top->child(r), 0});
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        const auto value = ReadTokenTreeItem(frame.item);
        lines.append(QString(frame.depth * 2, QLatin1Char(' ')) +
                     QString::number(value ? value->kind : -1) + QLatin1Char(' ') +
                     frame.item->text());
        for (int r = frame.item->rowCount() - 1; r >= 0; --r)
            stack.push_back({frame.item->child(r), frame.depth + 1});
    }
    return lines;
}

}  // namespace tarnel
