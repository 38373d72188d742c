// Shared set-up of the browser tests: an in-process fake module, the slot monitor on top of it,
// policy settings, and recording fakes of the tree's owner and view.
#pragma once

#include <gtest/gtest.h>

#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/detail_list.h"
#include "browser/token_tree.h"
#include "config/policy_settings.h"
#include "tests/browser/fake_pkcs11.h"
#include "tests/browser/test_certificates.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"
#include "token/vendor_extensions.h"

namespace tarnel::testing {

// Records how often the tree calls back into its owner, so a test can check that a refresh closed
// dialogs or updated buttons; ShowSelectedItemDetails only counts and always reports 1.
class RecordingOwner : public TokenTreeOwner {
public:
    void CloseOwnedDialogs() override { ++close_dialogs; }
    void UpdateButtons() override { ++update_buttons; }
    int ShowSelectedItemDetails() override {
        ++show_details;
        return 1;
    }
    int close_dialogs = 0;
    int update_buttons = 0;
    int show_details = 0;
};

// Stands in for the tree widget by keeping the selection as a persistent index into model, so the
// selection follows rows the tree moves and reads back as nullptr once its row is removed or while
// model is unset.
class FakeView : public TokenTreeView {
public:
    QStandardItem* SelectedItem() const override {
        return (model && selected.isValid()) ? model->itemFromIndex(selected) : nullptr;
    }
    void SelectItem(QStandardItem* item) override {
        // A null item clears the selection; select_calls counts every call, the null ones
        // included.
        selected = item ? QPersistentModelIndex(item->index()) : QPersistentModelIndex();
        ++select_calls;
    }
    void ExpandItem(QStandardItem* item) override {
        // Expanded items are recorded by their text in call order, and a null item is ignored.
        if (item) expanded.push_back(item->text());
    }
    QStandardItemModel* model = nullptr;
    QPersistentModelIndex selected;
    std::vector<QString> expanded;
    int select_calls = 0;
};

// The tree's clock always returns this fixed value, so expiry checks against certificates made as
// kNow plus some days give the same result on every run.
inline constexpr std::int64_t kNow = 1'800'000'000;  // the injected clock's time
// Seconds in a day: kNow + 400 * kDay is a not-after 400 days past the injected time.
inline constexpr std::int64_t kDay = 86400;

class BrowserTest : public ::testing::Test {
protected:
    // Every module call lands in the fake because its function table is installed here; the policy
    // selects the simple layout, lists tokens before login and sets zero notice days.
    BrowserTest() {
        module.functions = fake.functions();
        policy.displaySimple = true;
        policy.displayDetailed = false;
        policy.enumerateBeforeLogin = true;
        policy.certUpdateNoticeDays = 0;
    }
    ~BrowserTest() override {
        // The tree is released before the monitor it was built on, and the module's table is
        // cleared while the fake still exists.
        tree.reset();
        monitor.reset();
        module.functions = nullptr;
    }

    // Builds the monitor's table from the fake and the tree on top of it.
    void Start() {
        // Tokens and objects must be added to fake before this call, because the monitor's table
        // is built from what the fake reports now; a failed enumeration stops the test here.
        monitor = std::make_unique<SlotMonitor>(module, nullptr);
        ASSERT_EQ(monitor->Enumerate(), CKR_OK);
        tree = std::make_unique<TokenTree>(module, *monitor, policy, owner, view);
        tree->SetClock([] { return kNow; });
        // The view needs the tree's model to turn its persistent selection back into an item.
        view.model = tree->model();
        // The detail list comes last because it takes the monitor, policy, tree and view.
        details = std::make_unique<DetailList>(module, *monitor, policy, *tree, view);
    }

    // Marks the slot's monitor entry as logged in; no login call reaches the fake.
    void LogIn(CK_SLOT_ID slot) { monitor->MarkLoggedIn(monitor->FindEntry(slot), 0); }

    // A certificate object with its label, value, ID and optional container name.
    CK_OBJECT_HANDLE AddCertificate(CK_SLOT_ID slot, const TestCertificate& cert,
                                    const std::string& id, const std::string& container = {},
                                    bool with_label = true) {
        // The X.509 attributes come from the test certificate; with_label adds "cert <id>", so id
        // "A" gives "cert A", and the container name goes into the vendor attribute only when it
        // is non-empty.
        FakeObject o;
        o.Set(CKA_CLASS, UlongBytes(CKO_CERTIFICATE))
            .Set(CKA_TOKEN, BoolBytes(true))
            .Set(CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509))
            .Set(CKA_VALUE, cert.der)
            .Set(CKA_SUBJECT, cert.subject)
            .Set(CKA_ISSUER, cert.issuer)
            .Set(CKA_SERIAL_NUMBER, cert.serial)
            .Set(CKA_ID, ToBytes(id));
        if (with_label) o.Set(CKA_LABEL, ToBytes("cert " + id));
        if (!container.empty()) o.Set(TARNEL_CKA_CONTAINER_NAME, ToBytes(container));
        // Handles come from one counter shared by every slot, so each added object gets a distinct
        // handle.
        return fake.AddObject(slot, o);
    }

    // Usage flags of a key; all default to false, so a test names only the ones it sets, as in
    // {.sign = true}.
    struct KeyUse {
        bool encrypt = false, verify = false, decrypt = false, sign = false;
    };
    CK_OBJECT_HANDLE AddKey(CK_SLOT_ID slot, CK_OBJECT_CLASS key_class, const TestCertificate& cert,
                            const std::string& id, KeyUse use, const std::string& container = {}) {
        FakeObject o;
        o.Set(CKA_CLASS, UlongBytes(key_class))
            .Set(CKA_TOKEN, BoolBytes(true))
            .Set(CKA_KEY_TYPE, UlongBytes(CKK_RSA))
            .Set(CKA_ID, ToBytes(id))
            .Set(CKA_MODULUS, cert.modulus)
            .Set(CKA_PUBLIC_EXPONENT, cert.exponent);
        // A public key gets encrypt, verify and a CKA_MODULUS_BITS of eight times the modulus
        // length, so a 128-byte modulus gives 1024; a private key gets decrypt, sign and
        // CKA_SENSITIVE true instead.
        if (key_class == CKO_PUBLIC_KEY) {
            o.Set(CKA_ENCRYPT, BoolBytes(use.encrypt)).Set(CKA_VERIFY, BoolBytes(use.verify));
            o.Set(CKA_MODULUS_BITS, UlongBytes(cert.modulus.size() * 8));
        } else {
            o.Set(CKA_DECRYPT, BoolBytes(use.decrypt)).Set(CKA_SIGN, BoolBytes(use.sign));
            o.Set(CKA_SENSITIVE, BoolBytes(true));
        }
        if (!container.empty()) o.Set(TARNEL_CKA_CONTAINER_NAME, ToBytes(container));
        return fake.AddObject(slot, o);
    }

    // An EC key of the certificate's curve with the given CKA_EC_POINT (none when empty).
    CK_OBJECT_HANDLE AddEcKey(CK_SLOT_ID slot, CK_OBJECT_CLASS key_class,
                              const TestCertificate& cert, const std::string& id,
                              const Bytes& point, KeyUse use, const std::string& container = {}) {
        FakeObject o;
        o.Set(CKA_CLASS, UlongBytes(key_class))
            .Set(CKA_TOKEN, BoolBytes(true))
            .Set(CKA_KEY_TYPE, UlongBytes(CKK_EC))
            .Set(CKA_ID, ToBytes(id))
            .Set(CKA_EC_PARAMS, cert.ec_params);
        if (!point.empty()) o.Set(CKA_EC_POINT, point);
        // EC keys take the same usage flags as RSA keys but get neither a bit length nor a
        // sensitive flag.
        if (key_class == CKO_PUBLIC_KEY) {
            o.Set(CKA_ENCRYPT, BoolBytes(use.encrypt)).Set(CKA_VERIFY, BoolBytes(use.verify));
        } else {
            o.Set(CKA_DECRYPT, BoolBytes(use.decrypt)).Set(CKA_SIGN, BoolBytes(use.sign));
        }
        if (!container.empty()) o.Set(TARNEL_CKA_CONTAINER_NAME, ToBytes(container));
        return fake.AddObject(slot, o);
    }

    // The key pairs of a token in the container layout, one line each, sorted: "<container> /
    // <pair text>: <tags of its objects, sorted>", with the tags given by object handle.
    QStringList PairsOf(CK_SLOT_ID slot,
                        const std::map<CK_OBJECT_HANDLE, std::string>& tags) const {
        // The token's children are containers, their children pairs, and the pairs' children
        // objects; each object maps to a tag through the handle in its item data, with "?" for an
        // item without data or with an unlisted handle. A missing token item gives an empty list,
        // and sorting both lists makes the result independent of tree order.
        QStringList pairs;
        QStandardItem* token = tree->FindTokenItem(slot);
        for (int c = 0; token && c < token->rowCount(); ++c) {
            QStandardItem* container = token->child(c);
            for (int p = 0; p < container->rowCount(); ++p) {
                QStandardItem* pair = container->child(p);
                QStringList members;
                for (int k = 0; k < pair->rowCount(); ++k) {
                    const auto value = ReadTokenTreeItem(pair->child(k));
                    auto tag = value ? tags.find(value->parameter) : tags.end();
                    members << (tag != tags.end() ? QString::fromStdString(tag->second)
                                                  : QStringLiteral("?"));
                }
                members.sort();
                pairs << container->text() + " / " + pair->text() + ": " + members.join(' ');
            }
        }
        pairs.sort();
        return pairs;
    }

    QStringList Describe() const { return tree->Describe(); }

    FakePkcs11 fake;
    Pkcs11Module module;
    PolicySettings policy{nullptr};
    RecordingOwner owner;
    FakeView view;
    std::unique_ptr<SlotMonitor> monitor;
    std::unique_ptr<TokenTree> tree;
    std::unique_ptr<DetailList> details;
};

}  // namespace tarnel::testing
