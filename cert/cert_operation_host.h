// What the certificate operations (import, export, view) need from the main window: the user
// interface, the bound library, the selection in the token tree, the per-slot state, the
// policy switches, the dialogs and the tree rebuild. The main window implements it; tests
// implement it over a test module.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "cert/provider_entry_points.h"
#include "token/secure_buffer.h"
#include "token/vendor_extensions.h"

namespace tarnel {

class UserInterface;

// The tree selection as the operations see it.
struct CertSelection {
    bool present = false;   // an item is selected
    bool readable = false;  // its kind and parameter could be read
    int kind = 0;  // selected image: 2 token, 3/6 keys, 4/7/8 certificate, 5 group, 9 container
    CK_OBJECT_HANDLE object = 0;  // parameter of an object item
    CK_SLOT_ID token_slot = 0;    // slot of its token item; 0 when there is none
    // Container-name candidate for the import dialog (see the dialog's preselection); empty when
    // the item gives none.
    QString container_candidate;
    bool token_without_children = false;  // a token item that has no child item
};

// The import dialog's data: what it starts with and what it hands back.
struct ImportDialogState {
    // In.
    QString caption;
    int container_mode = 0;   // 0 new, 1 existing
    int key_spec = 1;         // 1 key exchange, 2 signature
    bool import_all = false;  // the preference shown by the certificate-choice radio
    QStringList containers;   // existing container names, first-seen order
    bool preselect = false;   // simple display: use the candidate below
    QString candidate;
    bool candidate_is_container = false;  // the selection is a container: open in existing mode
    bool token_without_children = false;
    // Out (container_mode and key_spec as chosen).
    QString path;
    QString extension;  // lower case
    SecureBuffer password;
    QString existing_name;
    QString new_name;
    std::optional<bool> import_all_choice;  // unset when neither radio was checked
};

class CertOperationHost {
public:
    virtual ~CertOperationHost() = default;

    virtual UserInterface& ui() = 0;
    virtual QString title() const = 0;

    virtual CK_FUNCTION_LIST* functions() const = 0;
    virtual AuxFunctionList* extensions() const = 0;
    virtual SymbolLookup symbol_lookup() const = 0;

    virtual CertSelection Selection() = 0;
    // Makes the slot the current token.
    virtual void SelectToken(CK_SLOT_ID slot) = 0;
    virtual bool IsLoggedIn(CK_SLOT_ID slot) = 0;
    // The slot's session, opened on demand; 0 when there is none.
    virtual CK_SESSION_HANDLE Session(CK_SLOT_ID slot) = 0;
    virtual std::uint32_t CardVersion(CK_SLOT_ID slot) = 0;

    virtual bool duplicate_cert_allowed() const = 0;
    virtual bool display_simple() const = 0;
    virtual bool import_all_preference() const = 0;
    virtual void set_import_all_preference(bool all) = 0;

    // Runs the import dialog: 1 OK, 2 Cancel, anything else for another end.
    virtual int RunImportDialog(ImportDialogState& state) = 0;
    // Shows a certificate in the viewer (non-modal); friendly_name empty when there is none.
    virtual void ShowCertificate(const std::vector<std::uint8_t>& der,
                                 const std::vector<std::uint8_t>& friendly_name) = 0;

    virtual void SetBusy(bool busy) = 0;
    // Re-reads a token's login state after an operation in which it may have gone.
    virtual void RefreshLoginState(CK_SLOT_ID slot) = 0;
    // Rebuilds the token's branch of the tree.
    virtual void RebuildToken(CK_SLOT_ID slot) = 0;
    // Keeps an outcome visible (the wait window stays up).
    virtual void Pause(int milliseconds) = 0;
};

}  // namespace tarnel
