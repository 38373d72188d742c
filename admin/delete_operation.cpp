// Deletion of what is selected in the token tree: one object, the objects of a group, a key
// container with everything in it, or all data of the token. Every deletion is confirmed, runs on
// a logged-in session under the wait window, and brings the tree up to date. A deletion that
// fails part-way says how many objects went and how many are still there; the tree keeps every
// item whose object was not destroyed.
#include <QPersistentModelIndex>
#include <QStandardItem>
#include <algorithm>
#include <vector>

#include "admin/admin_texts.h"
#include "admin/required_login.h"
#include "admin/token_admin_operations.h"
#include "admin/token_admin_texts.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"
#include "token/vendor_extensions.h"

namespace tarnel {

namespace {

// Yes/No with the exclamation icon and No as the default button.
constexpr std::uint32_t kStyleWarningQuestion = 0x134;
constexpr CK_ULONG kContainerBatch = 10;
constexpr CK_ULONG kTokenBatch = 128;
constexpr int kMaxContainers = 100;
// Bounds every search loop: a module that keeps returning objects it cannot destroy ends it.
constexpr int kMaxPasses = 10000;
constexpr std::chrono::milliseconds kResultPause{1000};
constexpr std::chrono::milliseconds kObjectPause{200};

enum class Target { kAll, kContainer, kGroup, kObject, kNone };

Target TargetOf(int kind) {
    switch (kind) {
        case kImageTokenAlt:
        case kImageToken:
            return Target::kAll;
        case kImageContainer:
            return Target::kContainer;
        case kImageGroup:
            return Target::kGroup;
        case kImagePublicKey:
        case kImageCertificateAlt:
        case kImagePrivateKey:
        case kImageCertificate:
        case kImageCertificateNoPair:
            return Target::kObject;
        default:
            return Target::kNone;
    }
}

bool IsObjectKind(int kind) {
    return TargetOf(kind) == Target::kObject;
}

int KindOf(const QStandardItem* item) {
    const auto value = ReadTokenTreeItem(item);
    return value ? value->kind : -1;
}

// The "Data" group of the certificate layout has the container kind but holds objects directly;
// it is deleted like a group, not searched for as a container name.
bool HoldsObjects(const QStandardItem* item) {
    return item && item->rowCount() > 0 && IsObjectKind(KindOf(item->child(0)));
}

// What a deletion did: objects destroyed, and the first failure.
struct Tally {
    int deleted = 0;
    CK_RV failure = CKR_OK;
    bool failed = false;

    void Record(CK_RV rv) {
        if (rv == CKR_OK) {
            ++deleted;
        } else {
            Fail(rv);
        }
    }
    void Fail(CK_RV rv) {
        if (!failed) failure = rv;
        failed = true;
    }
    CK_RV result() const { return failed ? failure : CKR_OK; }
};

// One search: up to max handles matching the template, the search ended again.
CK_RV FindBatch(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                CK_ULONG max, std::vector<CK_OBJECT_HANDLE>* out) {
    out->assign(max, CK_INVALID_HANDLE);
    CK_RV rv = f->C_FindObjectsInit(session, templ, count);
    if (rv != CKR_OK) {
        out->clear();
        return rv;
    }
    CK_ULONG found = 0;
    rv = f->C_FindObjects(session, out->data(), max, &found);
    (void)f->C_FindObjectsFinal(session);
    out->resize(rv == CKR_OK ? std::min(found, max) : 0);
    return rv;
}

// Objects matching the template, counted in one search (bounded).
int CountObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ,
                 CK_ULONG count) {
    if (f->C_FindObjectsInit(session, templ, count) != CKR_OK) return -1;
    int total = 0;
    std::vector<CK_OBJECT_HANDLE> handles(kTokenBatch);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        CK_ULONG found = 0;
        if (f->C_FindObjects(session, handles.data(), kTokenBatch, &found) != CKR_OK) {
            total = -1;
            break;
        }
        total += static_cast<int>(std::min(found, kTokenBatch));
        if (found < kTokenBatch) break;
    }
    (void)f->C_FindObjectsFinal(session);
    return total;
}

// Destroys every object matching the template, in searches of `batch` handles, except `keep`.
// Stops when a search returns fewer than `batch`, fails, or destroys nothing new.
void DestroyMatching(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ,
                     CK_ULONG count, CK_ULONG batch, CK_OBJECT_HANDLE keep, Tally& tally) {
    std::vector<CK_OBJECT_HANDLE> handles;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const CK_RV rv = FindBatch(f, session, templ, count, batch, &handles);
        if (rv != CKR_OK) {
            tally.Fail(rv);
            return;
        }
        int destroyed = 0;
        for (CK_OBJECT_HANDLE h : handles) {
            if (h == keep) continue;
            const CK_RV d = f->C_DestroyObject(session, h);
            tally.Record(d);
            if (d == CKR_OK) ++destroyed;
        }
        if (handles.size() < batch || destroyed == 0) return;
    }
}

void RemoveItem(QStandardItem* item) {
    if (!item) return;
    if (QStandardItem* parent = item->parent()) {
        parent->removeRow(item->row());
    } else if (QStandardItemModel* model = item->model()) {
        model->removeRow(item->row());
    }
}

// Removes an item that has no children left, unless it is the root or a token.
bool RemoveIfEmpty(QStandardItem* item) {
    if (!item || item->rowCount() > 0) return false;
    const int kind = KindOf(item);
    if (kind == kImageRoot || kind == kImageToken || kind == kImageTokenAlt) return false;
    RemoveItem(item);
    return true;
}

class Deletion {
public:
    Deletion(TokenAdminHost& host, CK_SLOT_ID slot, CK_SESSION_HANDLE session)
        : host_(host), f_(host.module().functions), slot_(slot), session_(session) {}

    QString ResultText(CK_RV rv) const {
        QString text = TranslateText(33067, QStringLiteral("Deleting "));
        if (rv == CKR_OK) return text + TranslateText(33002, QStringLiteral("Complete!"));
        if (rv == CKR_TOKEN_WRITE_PROTECTED) {
            return text + TranslateText(33085, QStringLiteral("Operation failed! The card is "
                                                              "written-protected"));
        }
        return text + TranslateText(33001, QStringLiteral("Failed!"));
    }

    // One object; its item goes when the object went.
    void Object(QStandardItem* item) {
        const auto value = ReadTokenTreeItem(item);
        const CK_RV rv = f_->C_DestroyObject(session_, value->parameter);
        tally_.Record(rv);
        if (rv != CKR_OK) {
            remaining_ = 1;
            return;
        }
        QStandardItem* parent = item->parent();
        RemoveItem(item);
        if (!parent) return;
        if (host_.policy().displaySimple) {
            for (int i = 0; i < parent->rowCount(); ++i) {
                QStandardItem* child = parent->child(i);
                const int kind = KindOf(child);
                if (kind != kImageCertificateAlt && kind != kImageCertificate) continue;
                // A certificate left without its keys: its node no longer stands for a key pair.
                if (parent->rowCount() == 1) {
                    parent->setText(TranslateText(30033, QStringLiteral("Data")));
                    const auto c = ReadTokenTreeItem(child);
                    WriteTokenTreeItem(child, {kImageCertificateNoPair, kImageCertificateNoPair,
                                               c ? c->parameter : 0});
                }
                break;
            }
        }
        QStandardItem* grandparent = parent->parent();
        if (RemoveIfEmpty(parent)) RemoveIfEmpty(grandparent);
    }

    // The objects below a group, first child first; stops at the first that cannot be destroyed.
    void Group(QStandardItem* group) {
        UserInterface& ui = host_.ui();
        while (group->rowCount() > 0) {
            QStandardItem* child = group->child(0);
            const auto value = ReadTokenTreeItem(child);
            const CK_RV rv = value ? f_->C_DestroyObject(session_, value->parameter)
                                   : static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID);
            tally_.Record(rv);
            ui.BeginWait(ResultText(rv));
            host_.Pause(kObjectPause);
            if (rv != CKR_OK) {
                remaining_ = group->rowCount();
                return;
            }
            group->removeRow(0);
        }
        QStandardItem* parent = group->parent();
        if (RemoveIfEmpty(group) && host_.policy().displaySimple) RemoveIfEmpty(parent);
    }

    // A key container with everything in it. The caller rebuilds the token's branch.
    void Container(QStandardItem* container) {
        if (TokenTree::IsPlaceholderContainer(container)) {
            PlaceholderContainer(container);
            return;
        }
        const QByteArray name = container->text().toLocal8Bit();
        // The name is searched as the writers store it: without and with a terminating NUL.
        for (const CK_ULONG length :
             {static_cast<CK_ULONG>(name.size()), static_cast<CK_ULONG>(name.size() + 1)}) {
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE full[] = {
                {TARNEL_CKA_CONTAINER_NAME, const_cast<char*>(name.constData()), length},
                {CKA_TOKEN, &yes, sizeof(yes)},
            };
            std::vector<CK_OBJECT_HANDLE> own;
            const CK_RV rv = FindBatch(f_, session_, full, 2, 1, &own);
            if (rv != CKR_OK) {
                tally_.Fail(rv);
                continue;
            }
            const CK_OBJECT_HANDLE own_handle = own.empty() ? CK_INVALID_HANDLE : own.front();
            DestroyMatching(f_, session_, full, 1, kContainerBatch, own_handle, tally_);
            // The container object goes last, and only once nothing of it is left: a container
            // that still holds objects stays a container.
            if (own_handle != CK_INVALID_HANDLE && !tally_.failed) {
                tally_.Record(f_->C_DestroyObject(session_, own_handle));
            }
        }
        remaining_ = 0;
        for (const CK_ULONG length :
             {static_cast<CK_ULONG>(name.size()), static_cast<CK_ULONG>(name.size() + 1)}) {
            CK_ATTRIBUTE templ[] = {
                {TARNEL_CKA_CONTAINER_NAME, const_cast<char*>(name.constData()), length}};
            const int left = CountObjects(f_, session_, templ, 1);
            remaining_ += std::max(left, 0);
        }
        if (remaining_ > 0) tally_.Fail(CKR_GENERAL_ERROR);
    }

    // All data of the token: its containers one by one, then every token object.
    void All(QStandardItem* token) {
        int index = 0;
        for (int i = 0; i < kMaxContainers && index < token->rowCount(); ++i) {
            QStandardItem* child = token->child(index);
            if (KindOf(child) != kImageContainer || HoldsObjects(child)) {
                ++index;
                continue;
            }
            Deletion one(host_, slot_, session_);
            one.Container(child);
            tally_.deleted += one.tally_.deleted;
            if (one.tally_.failed) {
                // Left in the tree; the token-wide pass below tries its objects once more.
                ++index;
            } else {
                token->removeRow(index);
            }
        }
        Tally objects;
        CK_BBOOL yes = CK_TRUE;
        CK_OBJECT_CLASS container_class = TARNEL_CKO_CONTAINER;
        CK_ATTRIBUTE all[] = {{CKA_TOKEN, &yes, sizeof(yes)}};
        DestroyMatching(f_, session_, all, 1, kTokenBatch, CK_INVALID_HANDLE, objects);
        CK_ATTRIBUTE containers[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                                     {CKA_CLASS, &container_class, sizeof(container_class)}};
        DestroyMatching(f_, session_, containers, 2, kTokenBatch, CK_INVALID_HANDLE, objects);
        tally_.deleted += objects.deleted;
        // What the token-wide pass leaves decides: a container whose first attempt failed and
        // whose objects went now is gone.
        remaining_ = std::max(CountObjects(f_, session_, all, 1), 0);
        if (remaining_ > 0) tally_.Fail(objects.failed ? objects.failure : CKR_GENERAL_ERROR);
    }

    const Tally& tally() const { return tally_; }
    int remaining() const { return remaining_; }

private:
    void PlaceholderContainer(QStandardItem* container) {
        for (int i = container->rowCount() - 1; i >= 0; --i) {
            QStandardItem* pair = container->child(i);
            for (int j = pair->rowCount() - 1; j >= 0; --j) {
                const auto value = ReadTokenTreeItem(pair->child(j));
                const CK_RV rv = value ? f_->C_DestroyObject(session_, value->parameter)
                                       : static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID);
                tally_.Record(rv);
                if (rv == CKR_OK) {
                    pair->removeRow(j);
                } else {
                    ++remaining_;
                }
            }
            if (pair->rowCount() == 0) container->removeRow(i);
        }
        RemoveIfEmpty(container);
    }

    TokenAdminHost& host_;
    CK_FUNCTION_LIST* f_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE session_;
    Tally tally_;
    int remaining_ = 0;
};

// Ends the wait window and clears the busy flag on every way out.
class WaitGuard {
public:
    explicit WaitGuard(TokenAdminHost& host) : host_(host) {}
    ~WaitGuard() { End(); }
    void Begin(const QString& text) {
        host_.ui().BeginWait(text);
        host_.SetBusy(true);
        shown_ = true;
    }
    void End() {
        if (!shown_) return;
        shown_ = false;
        host_.ui().EndWait();
        host_.SetBusy(false);
    }

private:
    TokenAdminHost& host_;
    bool shown_ = false;
};

}  // namespace

int DeleteSelection(TokenAdminHost& host, AdminOutcome* outcome) {
    UserInterface& ui = host.ui();
    const QString caption = host.caption();
    const QString error = TranslateText(33003, QStringLiteral("Error"));
    QStandardItem* selected = host.SelectedItem();
    const auto value = ReadTokenTreeItem(selected);
    if (!value) {
        ui.ShowMessage(error, caption, kStyleInformation);
        return 0;
    }
    QStandardItem* token = TokenTree::TokenItemOf(selected);
    if (!token) {
        TellToSelectAToken(host);
        return 0;
    }
    const auto token_value = ReadTokenTreeItem(token);
    if (!token_value || token_value->parameter == 0) {
        ui.ShowMessage(error, caption, kStyleInformation);
        return 0;
    }
    const CK_SLOT_ID slot = token_value->parameter;
    SlotMonitor& monitor = host.monitor();
    (void)monitor.SelectSlot(slot);

    // Dialogs run the event loop: a slot event may rebuild the tree meanwhile. The item is found
    // again through a persistent index after each of them.
    const QPersistentModelIndex where(selected->index());
    auto item_again = [&]() -> QStandardItem* {
        return where.isValid() ? host.tree().model()->itemFromIndex(where) : nullptr;
    };

    if (host.policy().loginBeforeDelete) {
        const int checked = RunRequiredLogin(host, slot, monitor.FindEntry(slot),
                                             RequiredLoginMode::kKeepLogin, 33030);
        if (checked != 1) return checked;
    }

    QStandardItem* item = item_again();
    const Target target = item ? TargetOf(value->kind) : Target::kNone;
    QString question;
    switch (target) {
        case Target::kAll:
            question = TranslateText(
                33011, QStringLiteral("Delete date within selected token.\r\nAll "
                                      "containers, certificates and keys in the token "
                                      "would not be available any more"));
            break;
        case Target::kContainer:
            question = TranslateText(
                33010, QStringLiteral("Delete selected container and data within.\r\nAll "
                                      "certificates and keys in the container would not be "
                                      "available any more"));
            break;
        case Target::kGroup:
            if (item->rowCount() == 0) {
                RemoveIfEmpty(item);
                return 1;
            }
            question = FillNumbers(
                TranslateText(33009, QStringLiteral("Delete the selected %d object(s)")),
                {item->rowCount()});
            break;
        case Target::kObject:
            question = FillNumbers(
                TranslateText(33009, QStringLiteral("Delete the selected %d object(s)")), {1});
            break;
        case Target::kNone:
            ui.ShowMessage(TranslateText(33028, QStringLiteral("Please select correct obejct to "
                                                               "delete")),
                           caption, kStyleError);
            return 0;
    }
    question += QStringLiteral("\r\n") + TranslateText(33039, QStringLiteral("Continue?"));
    const int answer = ui.ShowMessage(question, caption, kStyleWarningQuestion);
    if (answer != kIdYes) return answer == kIdNo ? 0 : -1;

    SlotEntry* entry = monitor.FindEntry(slot);
    CK_SLOT_INFO slot_info{};
    item = item_again();
    if (!entry || !entry->present.load() || !item ||
        host.module().functions->C_GetSlotInfo(slot, &slot_info) != CKR_OK ||
        !(slot_info.flags & CKF_TOKEN_PRESENT)) {
        ui.ShowMessage(TranslateText(33047, QStringLiteral("Token is removed.Please insert")),
                       caption, kStyleInformation);
        return 0;
    }
    const CK_SESSION_HANDLE session = entry->session.load();
    if (!entry->logged_in.load() || session == 0) {
        ui.ShowMessage(TranslateText(33030, QStringLiteral("Please login")), caption,
                       kStyleInformation);
        return 0;
    }

    WaitGuard wait(host);
    wait.Begin(TranslateText(33007, QStringLiteral("Deleting...")));
    Deletion deletion(host, slot, session);
    bool rebuild = false;
    switch (target) {
        case Target::kObject:
            deletion.Object(item);
            break;
        case Target::kGroup:
            deletion.Group(item);
            break;
        case Target::kContainer:
            if (HoldsObjects(item)) {
                deletion.Group(item);
            } else {
                deletion.Container(item);
                rebuild = true;
            }
            break;
        case Target::kAll:
            deletion.All(item);
            rebuild = true;
            break;
        case Target::kNone:
            break;
    }
    CK_RV rv = deletion.tally().result();
    if (!entry->present.load() || !entry->logged_in.load()) rv = CKR_GENERAL_ERROR;
    const QString result = deletion.ResultText(rv);
    if (outcome) {
        outcome->succeeded = rv == CKR_OK;
        outcome->text = result;
    }
    ui.BeginWait(result);
    host.SetBusy(false);
    host.Pause(kResultPause);
    wait.End();
    if (rebuild) host.RefreshToken(slot);
    host.RefreshDetails();
    if (rv != CKR_OK && target != Target::kObject) {
        ui.ShowMessage(result + QStringLiteral("\r\n") +
                           FillNumbers(TranslateText(kTextDeleteCounts,
                                                     QStringLiteral("%d object(s) deleted, %d "
                                                                    "not deleted")),
                                       {deletion.tally().deleted, deletion.remaining()}),
                       caption, kStyleError);
    }
    return 1;
}

}  // namespace tarnel
