// Test support for renaming, deletion and initialization: a host with a real token tree over the
// software token, the rename and initialization dialogs answered by a script, and a user interface
// that can act while a message is open.
#pragma once

#include <QPersistentModelIndex>
#include <QStandardItem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "admin/token_admin_operations.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "tests/admin/admin_fixture.h"

namespace tarnel::testing {

// PinScriptUserInterface that runs an action while a given message (by its index) is open and
// records every wait text.
class ActingUserInterface : public PinScriptUserInterface {
public:
    int ShowMessage(const QString& text, const QString& caption, std::uint32_t style) override {
        const int index = static_cast<int>(messages.size());
        const int answer = PinScriptUserInterface::ShowMessage(text, caption, style);
        if (auto it = during_message.find(index); it != during_message.end()) it->second();
        return answer;
    }
    std::map<int, std::function<void()>> during_message;
};

class TreeFake : public TokenTreeOwner, public TokenTreeView {
public:
    void CloseOwnedDialogs() override {}
    void UpdateButtons() override {}
    int ShowSelectedItemDetails() override { return 0; }
    QStandardItem* SelectedItem() const override {
        return model && selected.isValid() ? model->itemFromIndex(selected) : nullptr;
    }
    void SelectItem(QStandardItem* item) override {
        // A null item stores an empty persistent index, which clears the selection; it does not
        // keep the previous one.
        selected = item ? QPersistentModelIndex(item->index()) : QPersistentModelIndex();
    }
    void ExpandItem(QStandardItem*) override {}

    // Stays null until AdminHost has built its tree. Until then SelectedItem answers nullptr
    // whatever was selected.
    QStandardItemModel* model = nullptr;
    // The selection is held as a persistent index, not as an item pointer. If the selected row
    // leaves the model, the index turns invalid and SelectedItem returns nullptr instead of a
    // deleted item.
    QPersistentModelIndex selected;
};

// Every host call the operations make is either recorded in a public field or answered from one.
// The token tree is real and runs over the given module and monitor, while the fake supplies its
// owner and view.
class AdminHost : public TokenAdminHost {
public:
    AdminHost(Pkcs11Module& module, SlotMonitor& monitor, UserInterface& ui)
        : module_(module), monitor_(monitor), ui_(ui), settings(&LanguageManager::Instance()) {
        // Defaults are applied before the TokenTree is created with a reference to these settings.
        // Tests then change single flags on `settings` afterwards.
        settings.ApplyDefaults();
        tree_ = std::make_unique<TokenTree>(module, monitor, settings, fake, fake);
        // The fake can only turn its persistent index back into an item once it knows the tree's
        // model.
        fake.model = tree_->model();
    }

    UserInterface& ui() override { return ui_; }
    Pkcs11Module& module() override { return module_; }
    SlotMonitor& monitor() override { return monitor_; }
    QString caption() const override { return QStringLiteral("Tarnel PKI Manager"); }
    // A set override wins, so a test can pose as "nothing selected" or "unreadable" while an item
    // is really selected. Otherwise the selected item is traced up to its token item; with no
    // token above it the result is a default SelectedToken.
    SelectedToken Selection() override {
        if (selection_override) return *selection_override;
        QStandardItem* token = TokenTree::TokenItemOf(fake.SelectedItem());
        if (!token) return {};
        const auto value = ReadTokenTreeItem(token);
        return {SelectedToken::State::kToken, value->parameter, token->text()};
    }
    void RefreshToken(CK_SLOT_ID slot) override {
        // The slot is recorded first and the tree is then really refreshed, so a test can check
        // both the call and the label the tree shows afterwards.
        refreshed.push_back(slot);
        tree_->RefreshTokenTree(kRefreshToken, slot);
    }
    PolicySettings& policy() override { return settings; }
    TokenTree& tree() override { return *tree_; }
    QStandardItem* SelectedItem() override { return fake.SelectedItem(); }
    // Each change is appended, so a test can check that the first entry is true and the last is
    // false.
    void SetBusy(bool busy) override { busy_changes.push_back(busy); }
    void Pause(std::chrono::milliseconds) override {}
    // The prompt text is recorded and the test's soft-keyboard answer is reported through `soft`
    // when it is non-null. The PIN itself and the return code come from the scripted interface's
    // AskPin.
    int AskLoginFirst(const PinPrompt& prompt, SecureBuffer& pin, bool* soft) override {
        login_prompts.push_back(prompt.prompt);
        if (soft) *soft = soft_keyboard_answer;
        return ui_.AskPin(prompt, pin);
    }
    // The request is recorded and `during_dialog` runs as if the dialog were still open. Any
    // result other than kIdOk is returned as is and leaves `name` untouched.
    int AskTokenName(const RenameRequest& request, QString* name) override {
        rename_requests.push_back(request);
        if (during_dialog) during_dialog();
        if (name_result != kIdOk) return name_result;
        *name = new_name;
        return kIdOk;
    }
    // Like AskTokenName, a result other than kIdOk leaves `answer` unfilled. On kIdOk the PINs and
    // the global key are copied from the std::string fields; `global_key` is empty unless a test
    // sets it.
    int AskInitToken(const InitTokenRequest& request, InitTokenAnswer* answer) override {
        init_requests.push_back(request);
        if (during_dialog) during_dialog();
        if (init_result != kIdOk) return init_result;
        answer->name = init_name;
        answer->so_attempts = so_attempts;
        answer->user_attempts = user_attempts;
        answer->timeout_minutes = timeout_minutes;
        answer->so_pin = SecureBuffer(std::string_view(new_so_pin));
        answer->user_pin = SecureBuffer(std::string_view(new_user_pin));
        answer->global_key = SecureBuffer(std::string_view(global_key));
        return kIdOk;
    }

    // Rebuilds the tree and selects the item whose Describe() line (without indentation) is
    // `line`; the token when empty.
    QStandardItem* Select(const QString& line);
    // These are the tree's own Describe lines, which may be indented; callers compare them after
    // trimming.
    QStringList Lines() const { return tree_->Describe(); }

    TreeFake fake;
    std::optional<SelectedToken> selection_override;
    std::vector<CK_SLOT_ID> refreshed;
    std::vector<bool> busy_changes;
    QStringList login_prompts;
    bool soft_keyboard_answer = false;
    // Shared by the rename and initialization dialogs; empty by default, in which case nothing
    // runs.
    std::function<void()> during_dialog;
    std::vector<RenameRequest> rename_requests;
    // Any value other than kIdOk stands for the dialog ending without a name, and AskTokenName
    // returns it unchanged.
    int name_result = kIdOk;
    QString new_name;
    std::vector<InitTokenRequest> init_requests;
    int init_result = kIdOk;
    QString init_name = QStringLiteral("Fresh");
    // These defaults become the answers of the initialization dialog; tests overwrite single
    // fields before calling InitializeToken.
    int so_attempts = 10, user_attempts = 10, timeout_minutes = 0;
    std::string new_so_pin = "87654321", new_user_pin = "654321", global_key;

private:
    Pkcs11Module& module_;
    SlotMonitor& monitor_;
    UserInterface& ui_;

public:
    // Public so tests can switch policy flags, such as login before rename or delete, directly on
    // the host.
    PolicySettings settings;

private:
    std::unique_ptr<TokenTree> tree_;
};

// The rebuild comes first, so changes made behind the tree's back (through the module or the
// control tool) are in place before searching. Each item's key is "<kind> <text>", with -1 as the
// kind when the item holds no readable value, e.g. "6 Demo data". The search is depth-first,
// parents before children, and the first match wins. An empty `line` instead matches the first
// item of kind kImageToken. With no match the selection is cleared and nullptr is returned.
inline QStandardItem* AdminHost::Select(const QString& line) {
    tree_->RefreshTokenTree(kRefreshRebuild, 0);
    QStandardItem* found = nullptr;
    std::function<void(QStandardItem*)> walk = [&](QStandardItem* item) {
        // Once an item is found, every remaining call returns at once, so later siblings and
        // subtrees are not visited.
        if (found) return;
        const auto value = ReadTokenTreeItem(item);
        const QString text = QString::number(value ? value->kind : -1) + ' ' + item->text();
        if ((line.isEmpty() && value && value->kind == kImageToken) || text == line) {
            found = item;
            return;
        }
        for (int r = 0; r < item->rowCount(); ++r) walk(item->child(r));
    };
    QStandardItem* top = tree_->model()->invisibleRootItem();
    for (int r = 0; r < top->rowCount(); ++r) walk(top->child(r));
    fake.SelectItem(found);
    return found;
}

}  // namespace tarnel::testing
