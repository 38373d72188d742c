// The certificate operations of the main window: a CertOperationHost over its tree, slot monitor,
// policy and dialogs, and the three buttons wired to ImportCertificate, ExportCertificate and
// ViewCertificate.
#include "app/cert_operations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QStandardItem>
#include <memory>

#include "app/token_manager_dlg.h"
#include "browser/token_tree.h"
#include "browser/token_tree_item.h"
#include "cert/cert_export.h"
#include "cert/cert_operation_host.h"
#include "cert/certificate_viewer_dlg.h"
#include "cert/import_cert_dlg.h"
#include "cert/import_workflow.h"
#include "cert/personal_store.h"
#include "token/pkcs11_guards.h"
#include "token/slot_monitor.h"
#include "token/user_interface.h"

namespace tarnel {

namespace {

// Adapts the main window to CertOperationHost so the import, export and view workflows reach the
// window's user interface, module, policy, slot monitor and tree only through these overrides. It
// holds a reference to the window, so the window must outlive every copy of the shared pointer
// made in InstallCertificateOperations.
class WindowCertHost : public CertOperationHost {
public:
    explicit WindowCertHost(CTokenManagerDlg& window) : window_(window) {}

    UserInterface& ui() override { return window_.ui(); }
    QString title() const override { return window_.title(); }
    CK_FUNCTION_LIST* functions() const override { return window_.module().functions; }
    AuxFunctionList* extensions() const override { return window_.module().extensions; }
    // The lambda captures a pointer to the window's module, not a copy, so names are resolved
    // through that module when the lookup runs, and the lookup is usable only while that module
    // object exists.
    SymbolLookup symbol_lookup() const override {
        const Pkcs11Module* module = &window_.module();
        return [module](const char* name) { return module->ResolveSymbol(name); };
    }

    // Builds the selection from the selected tree item. present is set for any item, but readable,
    // kind and object only for an item that decodes, and token_slot comes from the item's token
    // ancestor. The container candidate then depends on the kind: the first child's text for a
    // token, the item's own text for a container, and the container-name attribute of the first
    // child's object for a group. Any other kind reads that attribute from the selected object
    // itself.
    CertSelection Selection() override {
        CertSelection sel;
        QStandardItem* item = window_.SelectedItem();
        sel.present = item != nullptr;
        const auto value = ReadTokenTreeItem(item);
        if (!value) return sel;
        sel.readable = true;
        sel.kind = value->kind;
        sel.object = value->parameter;
        QStandardItem* token = TokenTree::TokenItemOf(item);
        if (const auto t = ReadTokenTreeItem(token)) sel.token_slot = t->parameter;
        // A zero slot means the token ancestor was missing or unreadable, and every container
        // lookup below needs the slot, so the selection ends with only kind and object filled.
        if (sel.token_slot == 0) return sel;
        switch (value->kind) {
            case kImageToken:
            case kImageTokenAlt:
                if (item->rowCount() == 0) {
                    // A token without rows is flagged rather than given a candidate, and a
                    // placeholder first child yields no candidate at all.
                    sel.token_without_children = true;
                } else if (!TokenTree::IsPlaceholderContainer(item->child(0))) {
                    sel.container_candidate = item->child(0)->text();
                }
                break;
            case kImageContainer:
                if (!TokenTree::IsPlaceholderContainer(item))
                    sel.container_candidate = item->text();
                break;
            case kImageGroup:
                if (item->rowCount() > 0) {
                    if (const auto child = ReadTokenTreeItem(item->child(0)))
                        sel.container_candidate = ContainerNameOf(sel.token_slot, child->parameter);
                }
                break;
            default:
                sel.container_candidate = ContainerNameOf(sel.token_slot, value->parameter);
                break;
        }
        return sel;
    }

    void SelectToken(CK_SLOT_ID slot) override {
        if (SlotMonitor* m = window_.monitor()) (void)m->SelectSlot(slot);
    }
    bool IsLoggedIn(CK_SLOT_ID slot) override {
        SlotEntry* e = Entry(slot);
        return e && e->logged_in.load() != 0;
    }
    // Reuses the slot's stored session, or else opens a serial read-write one and registers it
    // with the monitor, so later calls share it. Returns 0 when there is no entry, no function
    // list, or C_OpenSession fails.
    CK_SESSION_HANDLE Session(CK_SLOT_ID slot) override {
        SlotEntry* e = Entry(slot);
        CK_FUNCTION_LIST* f = functions();
        if (!e || !f) return 0;
        CK_SESSION_HANDLE session = e->session.load();
        if (session != CK_INVALID_HANDLE) return session;
        constexpr CK_FLAGS kFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
        if (f->C_OpenSession(slot, kFlags, nullptr, nullptr, &session) != CKR_OK) return 0;
        // monitor() is not null here, because Entry found the entry through it.
        window_.monitor()->SetSession(e, session, static_cast<std::uint32_t>(kFlags));
        return session;
    }
    std::uint32_t CardVersion(CK_SLOT_ID slot) override {
        SlotEntry* e = Entry(slot);
        return e ? e->card_version.load() : 0;
    }

    bool duplicate_cert_allowed() const override { return window_.policy().duplicateCertAllowed; }
    bool display_simple() const override { return window_.policy().displaySimple; }
    bool import_all_preference() const override { return window_.policy().importCertChain; }
    void set_import_all_preference(bool all) override { window_.policy().importCertChain = all; }

    int RunImportDialog(ImportDialogState& state) override {
        // Closed by the manager (logout, time-out, close request) it ends with 0.
        CImportCertDlg dialog(state, ui(), &window_);
        return dialog.exec();
    }

    // The viewer gets the personal store's certificates first, then the CKA_VALUE of every
    // certificate on the monitor's current slot. That slot need not be the one holding the shown
    // certificate.
    void ShowCertificate(const std::vector<std::uint8_t>& der,
                         const std::vector<std::uint8_t>& friendly_name) override {
        // The path is built from the token's certificates and those of the personal store.
        std::vector<std::vector<std::uint8_t>> candidates = PersonalStoreCertificates();
        if (SlotMonitor* m = window_.monitor()) {
            if (SlotEntry* e = m->current())
                AppendTokenCertificates(e->session.load(), &candidates);
        }
        CertificateViewerDlg::Open(der, friendly_name, candidates, title(), &window_);
    }

    void SetBusy(bool busy) override { window_.set_busy(busy); }

    // A missing session, or one that C_GetSessionInfo rejects, is treated as a logout: the slot is
    // marked logged out under its current owner tag and its session is forgotten. The buttons are
    // updated whenever an entry and function list exist.
    void RefreshLoginState(CK_SLOT_ID slot) override {
        SlotEntry* e = Entry(slot);
        CK_FUNCTION_LIST* f = functions();
        if (!e || !f) return;
        CK_SESSION_INFO info{};
        const CK_SESSION_HANDLE session = e->session.load();
        if (session == CK_INVALID_HANDLE || f->C_GetSessionInfo(session, &info) != CKR_OK) {
            window_.monitor()->MarkLoggedOut(e, e->owner_tag.load());
            window_.monitor()->ClearSession(e);
        }
        window_.UpdateButtons();
    }
    void RebuildToken(CK_SLOT_ID slot) override { window_.RefreshTree(kRefreshToken, slot); }

    // Each processEvents call runs for at most 50 ms, so the loop ends within about one slice
    // after the limit. A zero or negative duration returns at once.
    void Pause(int milliseconds) override {
        // The outcome stays on screen; the window keeps painting but takes no input meanwhile.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
        }
    }

private:
    SlotEntry* Entry(CK_SLOT_ID slot) const {
        SlotMonitor* m = window_.monitor();
        return m ? m->FindEntry(slot) : nullptr;
    }

    // Uses only the slot's stored session and never opens one, so it returns an empty name when
    // none is open or the attribute cannot be read. Trailing zero bytes are cut before decoding:
    // the bytes "C1\0\0" give "C1".
    QString ContainerNameOf(CK_SLOT_ID slot, CK_OBJECT_HANDLE object) {
        SlotEntry* e = Entry(slot);
        if (!e || !functions() || e->session.load() == CK_INVALID_HANDLE) return QString();
        std::vector<std::uint8_t> value;
        if (ReadAttribute(functions(), e->session.load(), object, TARNEL_CKA_CONTAINER_NAME,
                          &value) != CKR_OK) {
            return QString();
        }
        while (!value.empty() && value.back() == 0) value.pop_back();
        return QString::fromLocal8Bit(reinterpret_cast<const char*>(value.data()),
                                      static_cast<qsizetype>(value.size()));
    }

    // Collects at most 1000 certificate objects. The inner block ends the ObjectSearch before any
    // attribute is read. Objects whose CKA_VALUE cannot be read are skipped without notice.
    void AppendTokenCertificates(CK_SESSION_HANDLE session,
                                 std::vector<std::vector<std::uint8_t>>* out) {
        CK_FUNCTION_LIST* f = functions();
        if (!f || session == CK_INVALID_HANDLE) return;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}};
        std::vector<CK_OBJECT_HANDLE> handles;
        {
            ObjectSearch search(f, session, templ);
            handles = search.Take(1000);
        }
        for (CK_OBJECT_HANDLE h : handles) {
            std::vector<std::uint8_t> value;
            if (ReadAttribute(f, session, h, CKA_VALUE, &value) == CKR_OK)
                out->push_back(std::move(value));
        }
    }

    CTokenManagerDlg& window_;
};

}  // namespace

// One host is shared by the three button handlers, and each handler keeps it alive through its
// captured shared pointer.
void InstallCertificateOperations(CTokenManagerDlg& window) {
    auto host = std::make_shared<WindowCertHost>(window);
    window.SetOperation(Operation::kImport, [host] { return ImportCertificate(*host); });
    window.SetOperation(Operation::kExport, [host] { return ExportCertificate(*host); });
    window.SetOperation(Operation::kViewCertificate, [host] { return ViewCertificate(*host); });
}

}  // namespace tarnel
