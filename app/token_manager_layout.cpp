// The main window's button panels (user and administrator) laid out in the frame by the
// policy's function mask, the enabled states of the buttons, and show/hide of the detail list.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>

#include "app/dialog_units.h"
#include "app/token_manager_dlg.h"
#include "token/user_interface.h"
#include "config/language_manager.h"
#include "resources/icons.h"
#include "token/slot_monitor.h"

namespace tarnel {

namespace {

// Pairs a button id with its bit in the policy's function mask; a button whose bit is clear is
// hidden.
struct PanelButton {
    int id;
    std::uint32_t bit;
};

// User panel buttons after the login button, in layout order.
constexpr PanelButton kUserButtons[] = {
    {kIdImport, kFunctionImport},    {kIdExport, kFunctionExport},
    {kIdDelete, kFunctionDelete},    {kIdChangeUserPin, kFunctionUserPin},
    {kIdRename, kFunctionTokenName}, {kIdViewCertificate, kFunctionView},
};
constexpr PanelButton kAdminButtons[] = {
    {kIdUnblock, kFunctionUnlock},
    {kIdInitialize, kFunctionInit},
    {kIdChangeSoPin, kFunctionSoPin},
};
// Seven steps hold the login button and the six user buttons, three the admin buttons: an
// available height of 210 gives a step of 30 in the user panel and 70 in the admin panel.
constexpr int kUserPanelSteps = 7;
constexpr int kAdminPanelSteps = 3;

}  // namespace

// The buttons' area is the frame inset by 2 pixels on the left and 10 at the top.
QRect CTokenManagerDlg::ButtonFrame() const {
    QRect r = frame_->geometry();
    r.setLeft(r.left() + 2);
    r.setTop(r.top() + 10);
    return r;
}

int CTokenManagerDlg::AvailableHeight() const {
    // The toggle button's height and 2 more pixels are kept free of buttons.
    return ButtonFrame().height() - control(kIdPanelToggle)->height() - 2;
}

void CTokenManagerDlg::LayOutPanel(bool switched) {
    const QRect frame = ButtonFrame();
    const int available = AvailableHeight();
    const int step = available / (admin_panel_ ? kAdminPanelSteps : kUserPanelSteps);
    QPushButton* login = button(kIdLogin);
    // When the frame is too small for one step, the buttons keep their present positions.
    if (switched && login->height() >= step) return;
    const std::uint32_t mask = policy_.functionMask;
    // The login button's width centres every button in the frame; a frame narrower than the button
    // puts them at its left edge.
    const int x = frame.left() + std::max(0, (frame.width() - login->width()) / 2);

    if (admin_panel_) {
        // The admin panel starts below the toggle, which stands at the frame's top while this
        // panel is shown.
        int y = frame.top() + 5 + control(kIdPanelToggle)->height();
        for (const PanelButton& pb : kAdminButtons) {
            QPushButton* b = button(pb.id);
            if (mask & pb.bit) {
                b->move(x, y);
                b->show();
                y += step;
            } else {
                b->hide();
            }
        }
        return;
    }

    int y = frame.top() + 5;
    if (mask & kFunctionLogin) {
        login->move(x, y);
        login->show();
    } else {
        login->hide();
    }
    // The step is taken even when the login button is hidden, so its place stays empty.
    y += step;
    for (const PanelButton& pb : kUserButtons) {
        QPushButton* b = button(pb.id);
        if (!(mask & pb.bit)) {
            b->hide();
            continue;
        }
        // The fit test compares the frame's available height with the button's bottom in window
        // coordinates; a button that fails it stays at its resource position.
        if (available >= y + b->height()) {
            b->move(x, y);
            b->show();
            y += step;
        } else {
            b->show();
        }
    }
    // The admin buttons are always hidden in the user panel, whatever the mask.
    for (const PanelButton& pb : kAdminButtons) button(pb.id)->hide();
}

void CTokenManagerDlg::TogglePanel() {
    auto* toggle = FindControl<QToolButton>(this, kIdPanelToggle);
    // The toggle works only while it is visible.
    if (!toggle->isVisible()) return;
    const QRect frame = ButtonFrame();
    const int user_ids[] = {kIdLogin,  kIdImport,          kIdChangeUserPin, kIdExport,
                            kIdRename, kIdViewCertificate, kIdDelete};
    // Both panels' buttons are shown first; LayOutPanel then hides those the mask leaves out. The
    // toggle moves to the frame's top for the admin panel and to the bottom of the available
    // height for the user panel.
    if (!admin_panel_) {
        for (int id : user_ids) button(id)->hide();
        for (const PanelButton& pb : kAdminButtons) button(pb.id)->show();
        admin_panel_ = true;
        toggle->setIcon(ResourceIcon(kIconArrowUp));
        toggle->move(frame.left(), frame.top());
    } else {
        for (const PanelButton& pb : kAdminButtons) button(pb.id)->hide();
        for (int id : user_ids) button(id)->show();
        admin_panel_ = false;
        toggle->setIcon(ResourceIcon(kIconArrowDown));
        toggle->move(frame.left(), frame.top() + AvailableHeight());
    }
    // Enabled states are set for the new panel before the buttons are placed.
    UpdateButtons();
    LayOutPanel(true);
}

void CTokenManagerDlg::DisableMovingFocus(std::initializer_list<int> ids) {
    QWidget* focus = focusWidget();
    for (int id : ids) {
        QPushButton* b = button(id);
        // A disabled button loses the keyboard focus, so a focused button about to be disabled
        // hands the focus to the login button first.
        if (b && b == focus) button(kIdLogin)->setFocus();
    }
    SetEnabled(ids, false);
}

void CTokenManagerDlg::SetEnabled(std::initializer_list<int> ids, bool enabled) {
    for (int id : ids) {
        // An id without a push button is skipped.
        if (QPushButton* b = button(id)) b->setEnabled(enabled);
    }
}

void CTokenManagerDlg::UpdateButtons() {
    view_check_->setVisible(policy_.displayDetailed && !detail_hidden_);

    QStandardItem* selected = SelectedItem();
    QStandardItem* token = TokenTree::TokenItemOf(selected);
    const auto token_value = ReadTokenTreeItem(token);
    // Without a token above the selection, a readable item or a monitor, all of the current
    // panel's buttons are disabled; the login caption is reset only when the selected item is a
    // kImageRoot item.
    if (!token || !token_value || !monitor_) {
        const auto value = ReadTokenTreeItem(selected);
        if (value && value->kind == kImageRoot) button(kIdLogin)->setText(QStringLiteral("&Login"));
        if (!admin_panel_) {
            DisableMovingFocus(
                {kIdImport, kIdDelete, kIdChangeUserPin, kIdViewCertificate, kIdRename, kIdExport});
        } else {
            SetEnabled({kIdUnblock, kIdInitialize, kIdChangeSoPin}, false);
        }
        return;
    }

    const CK_SLOT_ID slot = token_value->parameter;
    (void)monitor_->SelectSlot(slot);
    const SlotEntry* entry = monitor_->FindEntry(slot);
    const bool logged_in = entry && entry->logged_in.load() != 0;
    QPushButton* login = button(kIdLogin);
    // In the admin panel a logged-in token leaves the admin buttons to the item checks below,
    // while a token that is not logged in disables them.
    if (logged_in) {
        welcome_->setText(TranslateText(10002, QStringLiteral("Welcome to Tarnel PKI Manager.")));
        if (!admin_panel_) {
            login->setText(QStringLiteral("&Logout"));
            SetEnabled({kIdImport, kIdDelete, kIdExport}, true);
        }
    } else {
        welcome_->setText(TranslateText(
            kIdWelcome, QStringLiteral("Welcome to Tarnel PKI Manager. Please log in.")));
        if (!admin_panel_) {
            login->setText(QStringLiteral("&Login"));
            DisableMovingFocus({kIdImport, kIdDelete, kIdExport});
        } else {
            SetEnabled({kIdUnblock, kIdInitialize, kIdChangeSoPin}, false);
        }
    }
    welcome_->update();
    login->update();

    const auto value = ReadTokenTreeItem(selected);
    if (!value) {
        // The login state is already updated when an unreadable selected item reports the error.
        ui_->ShowMessage(TranslateText(33003, QStringLiteral("Error")), title_, kStyleInformation);
        return;
    }
    // Any item other than a kImageRoot item enables the rename and PIN buttons (admin panel: all
    // three admin buttons); certificate kinds also enable View and Export, other kinds disable
    // them.
    if (value->kind != kImageRoot) {
        if (!admin_panel_) {
            SetEnabled({kIdRename, kIdChangeUserPin}, true);
        } else {
            SetEnabled({kIdUnblock, kIdInitialize, kIdChangeSoPin}, true);
        }
        if (IsCertificateKind(value->kind)) {
            SetEnabled({kIdViewCertificate, kIdExport}, true);
            return;
        }
        SetEnabled({kIdViewCertificate, kIdExport}, false);
    } else if (!admin_panel_) {
        SetEnabled({kIdRename, kIdChangeUserPin}, false);
    } else {
        SetEnabled({kIdUnblock, kIdInitialize, kIdChangeSoPin}, false);
    }
}

void CTokenManagerDlg::HideDetail() {
    if (detail_hidden_) return;
    // The tree takes the list's place down to five pixels above the "Show detail" switch, which
    // stands at the list's bottom edge.
    QRect tree = tree_view_->geometry();
    tree.setBottom(control(kIdShowDetail)->geometry().top() - 6);
    tree_view_->setGeometry(tree);
    for (int id : {kIdHideDetail, kIdHideDetailLabel, kIdViewCheck, kIdList}) control(id)->hide();
    for (int id : {kIdShowDetailLabel, kIdShowDetail}) control(id)->show();
    detail_hidden_ = true;
    // The focused Hide switch is now hidden, so the focus moves to the Show switch.
    control(kIdShowDetail)->setFocus();
}

void CTokenManagerDlg::ShowDetail() {
    if (!detail_hidden_) return;
    // The View check box is shown again only when the policy allows detailed display, as in
    // UpdateButtons.
    if (policy_.displayDetailed) view_check_->show();
    QRect tree = tree_view_->geometry();
    // The tree shrinks back to end just above the Hide switch, leaving the list its place.
    tree.setBottom(control(kIdHideDetail)->geometry().top() - 6);
    tree_view_->setGeometry(tree);
    for (int id : {kIdHideDetail, kIdHideDetailLabel, kIdList}) control(id)->show();
    for (int id : {kIdShowDetailLabel, kIdShowDetail}) control(id)->hide();
    detail_hidden_ = false;
    control(kIdHideDetail)->setFocus();
}

}  // namespace tarnel
