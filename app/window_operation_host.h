// The main window as the host of the token administration operations: the part of the host
// interface every operation shares (user interface, module, slot table, caption, selected token,
// tree update), for any host interface derived from TokenOperationHost.
#pragma once

#include <QStandardItem>
#include <type_traits>

#include "admin/token_operation_host.h"
#include "app/token_manager_dlg.h"
#include "browser/token_tree.h"

namespace tarnel {

template <typename Host>
class WindowOperationHost : public Host {
    static_assert(std::is_base_of_v<TokenOperationHost, Host>);

public:
    explicit WindowOperationHost(CTokenManagerDlg& window) : window_(window) {}

    UserInterface& ui() override { return window_.ui(); }
    Pkcs11Module& module() override { return window_.module(); }
    SlotMonitor& monitor() override { return *window_.monitor(); }
    QString caption() const override { return window_.title(); }
    SelectedToken Selection() override {
        QStandardItem* token = TokenTree::TokenItemOf(window_.SelectedItem());
        if (!token || !window_.monitor()) return {};
        const auto value = ReadTokenTreeItem(token);
        if (!value) return {SelectedToken::State::kUnreadable, 0, QString()};
        return {SelectedToken::State::kToken, value->parameter, token->text()};
    }
    void RefreshToken(CK_SLOT_ID slot) override { window_.RefreshTree(kRefreshToken, slot); }

protected:
    CTokenManagerDlg& window_;
};

}  // namespace tarnel
