// The token tree printed without a window.
#include "app/token_tree_listing.h"

#include <QStandardItem>
#include <QTextStream>
#include <cstdio>
#include <memory>

#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"
#include "token/slot_monitor.h"

namespace tarnel {

namespace {

// The tree's owner and view when nothing is shown: the selection is only remembered.
class ListOwner : public TokenTreeOwner, public TokenTreeView {
public:
    void CloseOwnedDialogs() override {}
    void UpdateButtons() override {}
    int ShowSelectedItemDetails() override { return 0; }
    QStandardItem* SelectedItem() const override { return selected_; }
    void SelectItem(QStandardItem* item) override { selected_ = item; }
    void ExpandItem(QStandardItem*) override {}

private:
    QStandardItem* selected_ = nullptr;
};

}  // namespace

int PrintTokenTree(Pkcs11Module& module, SlotMonitor& monitor) {
    // Read only: the policy decides the layout and is never written back from here.
    PolicySettings policy(&LanguageManager::Instance());
    if (!policy.Load()) policy.ApplyDefaults();
    ListOwner owner;
    TokenTree tree(module, monitor, policy, owner, owner);
    tree.RefreshTokenTree(kRefreshRebuild, 0);
    QTextStream out(stdout);
    for (const QString& line : tree.Describe()) out << line << '\n';
    return 0;
}

int ListTokenTreeWithoutWindow(const QString& module_path) {
    const ProductProfile& profile = ProductProfile::Instance();
    LanguageManager::Instance().InitLanguage(profile.VendorRegistryKey(),
                                             profile.ManagerLanguageFolder());
    Pkcs11Module module;
    if (!LoadPkcs11Module(module, profile, module_path)) {
        // The main window's message and caption, with the loader's reason on a second line.
        const QString key = profile.VendorRegistryKey();
        const QString product = key.mid(key.lastIndexOf(u'\\') + 1);
        const QString caption = QStringLiteral("%1 - %2").arg(
            TranslateText(10000, QStringLiteral("Tarnel PKI Manager")),
            TranslateText(10001, QStringLiteral("Admin Version")));
        QString text = TranslateText(
            33025, QStringLiteral("Please install %s correctly before using the manager"));
        text.replace(QStringLiteral("%s"), product);
        std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
        const QString reason = module.FailureText();
        if (!reason.isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(reason));
        return 1;
    }
    int code = 0;
    {
        auto monitor = std::make_unique<SlotMonitor>(module, nullptr);
        (void)monitor->Enumerate();
        code = PrintTokenTree(module, *monitor);
        module.Finalize();
    }
    module.Unload();
    return code;
}

}  // namespace tarnel
