// The main window against the software token with two demo tokens: start-up, slot events from
// another process, coalescing, login-state events and the idle time-out, the button panels by
// function mask, the detail list switches, exit confirmation and the close request.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHelpEvent>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QTreeView>
#include <memory>

#include "app/dialog_units.h"
#include "app/dialog_user_interface.h"
#include "app/slot_event.h"
#include "app/token_manager_dlg.h"
#include "app/wait_dlg.h"
#include "browser/detail_list.h"
#include "browser/token_tree.h"
#include "scripted_user_interface.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {

namespace {
// Compared exactly, so the CRLF and the full-width comma must match what the window shows; used by
// the time-out row and by the idle time-out test.
const QString kTimedOut =
    QString::fromUtf8("Token timed out\r\nTo continue\uFF0CPlease login again");
// The PIN LogIn passes to LoginWithPin; the tests expect the user login with it to succeed on the
// demo tokens.
const char kUserPin[] = "123456";
}  // namespace

// initTestCase prepares the token store and two demo tokens once, each test builds its own window
// through Start, and cleanup destroys it, so no window or monitor outlives its test.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Holds the token store, runtime and configuration folders set in initTestCase, so the tests
    // never use the user's own.
    QTemporaryDir dir_;
    // Control program of the software token, expected next to the test binary.
    QString softtoken_;
    // Needed later to put token 2 back into its reader and to change token 1's settings.
    QStringList token_ids_;  // demo tokens in readers 1 and 2
    // Records each message the window shows and supplies scripted answers; Start replaces it so
    // messages of an earlier test are not counted.
    ScriptedUserInterface ui_;
    std::unique_ptr<CTokenManagerDlg> window_;

    // Runs the control program and waits up to 30 seconds; a time-out or non-zero exit code logs
    // stderr and returns false. Only on success is the trimmed stdout written to out.
    bool Control(const QStringList& args, QString* out = nullptr) {
        QProcess p;
        p.start(softtoken_, args);
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            qWarning() << "tarnel-softtoken" << args << p.readAllStandardError();
            return false;
        }
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        return true;
    }

    // A started window; the policy defaults with the given function mask and display mode.
    CTokenManagerDlg* Start(std::uint32_t mask = kAllFunctions, bool detailed = false,
                            bool own_dialogs = false) {
        // A fresh recorder per window, so ui_.messages holds only what this window showed.
        ui_ = ScriptedUserInterface();
        CTokenManagerDlg::Options options;
        // With own_dialogs the window gets no user_interface, so its own dialogs are used; the
        // wait-window test needs that for the real wait dialog.
        if (!own_dialogs) options.user_interface = &ui_;
        // Defaults first, then the mask and the two display flags, which are always set as
        // opposites.
        options.load_policy = [mask, detailed](PolicySettings& p) {
            p.ApplyDefaults();
            p.functionMask = mask;
            p.displayDetailed = detailed;
            p.displaySimple = !detailed;
        };
        window_ = std::make_unique<CTokenManagerDlg>(options);
        // nullptr lets QVERIFY(Start()) fail the test; window_ keeps the failed window until
        // cleanup.
        if (!window_->Initialize()) return nullptr;
        window_->show();
        return window_.get();
    }

    // The push button of the window with that control id.
    QPushButton* Button(int id) { return FindControl<QPushButton>(window_.get(), id); }
    // Each token is a child row of this item.
    QStandardItem* Root() { return window_->tree()->root(); }

    // The Field column (first value of each row) of the detail list, in row order.
    QStringList DetailFields() {
        QStringList out;
        for (const auto& row : window_->detail_list()->Rows()) out << row.first;
        return out;
    }

    // Opens a session on a slot and logs the user in, recorded in the monitor as an operation
    // of the manager would.
    bool LogIn(CK_SLOT_ID slot) {
        SlotMonitor* m = window_->monitor();
        SlotEntry* entry = m->FindEntry(slot);
        if (!entry) return false;
        // An open session already held by the monitor is reused; a new read-write one is opened
        // only when it holds none.
        CK_SESSION_HANDLE session = entry->session.load();
        CK_FUNCTION_LIST* f = window_->module().functions;
        if (!session && f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session) != CKR_OK) {
            return false;
        }
        if (LoginWithPin(f, session, CKU_USER, kUserPin) != CKR_OK) return false;
        // The monitor state is what the window reads, so it is updated before UpdateButtons sets
        // the Login text and which buttons are enabled.
        m->SetSession(entry, session, 2);
        m->MarkLoggedIn(entry, 0);
        window_->UpdateButtons();
        return true;
    }

private slots:
    // Runs once before all tests; skips the whole suite when the software token program is
    // missing.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        softtoken_ = QCoreApplication::applicationDirPath() + "/tarnel-softtoken";
        if (!QFile::exists(softtoken_)) QSKIP("the software token is not built");
        // Store, runtime and configuration paths all point into the temporary folder; the runtime
        // folder is created up front.
        qputenv("TARNEL_SOFTTOKEN_DIR", dir_.filePath("store").toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir_.filePath("run").toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir_.filePath("xdg").toUtf8());
        QDir().mkpath(dir_.filePath("run"));
        // One demo token per reader; the token id is taken from the last line of the program's
        // output.
        for (const char* reader : {"1", "2"}) {
            QString id;
            QVERIFY(Control({"demo", "--reader", reader}, &id));
            token_ids_ << id.split('\n').last().trimmed();
        }
    }

    // Runs after every test, so the next Start begins with no window or monitor left over.
    void cleanup() { window_.reset(); }

    // Checks the title, two tokens with the first selected and its objects listed before any
    // login, the token detail rows, and the button states with no message shown.
    void startup_shows_both_tokens_first_selected() {
        QVERIFY(Start());
        QCOMPARE(window_->windowTitle(), QString("Tarnel PKI Manager - Admin Version"));
        QVERIFY(Root());
        QCOMPARE(Root()->rowCount(), 2);
        QCOMPARE(window_->SelectedItem(), Root()->child(0));
        QCOMPARE(Root()->child(0)->text(), QString("TARNEL MERIDIAN"));
        QVERIFY(Root()->child(0)->rowCount() > 0);  // objects listed before login
        const QStringList fields = DetailFields();
        for (const char* f :
             {"Token Name", "Manufacuerer", "Model", "Serial Number", "Total Memory", "Free Memory",
              "Max PIN length", "Min PIN length", "Hardware Version", "Firmware Version", "CN"}) {
            QVERIFY2(fields.contains(f), f);
        }
        // Nine information rows and the token name, besides the subject rows.
        QCOMPARE(fields.count() - fields.count("CN") - fields.count("SerialNumber of Subject"), 10);
        QCOMPARE(Button(kIdLogin)->text(), QString("&Login"));
        // Before login Import is disabled while Change User PIN is already enabled.
        QVERIFY(!Button(kIdImport)->isEnabled());
        QVERIFY(Button(kIdChangeUserPin)->isEnabled());
        QVERIFY(ui_.messages.isEmpty());
    }

    // The control program changes the readers from another process; the window must follow with no
    // call from the test, within 3 seconds each time.
    void removal_and_insertion_from_another_process() {
        QVERIFY(Start());
        QCOMPARE(Root()->rowCount(), 2);
        QVERIFY(Control({"remove", "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(Root()->rowCount(), 1, 3000);
        QVERIFY(Control({"insert", token_ids_.at(1), "2"}));
        QTRY_COMPARE_WITH_TIMEOUT(Root()->rowCount(), 2, 3000);
        // After reinsertion the token's objects are listed again, not only its node.
        QTRY_VERIFY_WITH_TIMEOUT(Root()->child(1)->rowCount() > 0, 3000);
    }

    // Minor events are queued and coalesced; this checks the timing and that only one tree refresh
    // comes of a burst.
    void burst_of_minor_events_gives_one_refresh() {
        QVERIFY(Start());
        QSignalSpy refreshed(window_.get(), &CTokenManagerDlg::treeRefreshed);
        // Three minor events for slot 1, posted rather than sent so they arrive through the event
        // loop.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::postEvent(window_.get(), new SlotEvent(1, 0x804));
        QTRY_COMPARE(window_->event_queue().count(), 3);
        // Below the immediate threshold nothing is refreshed while the events wait in the queue.
        QCOMPARE(refreshed.count(), 0);
        // Up to 8 seconds for the quiet period to pass; the queue then empties with one refresh of
        // kind kRefreshToken for slot 1.
        QTRY_COMPARE_WITH_TIMEOUT(window_->event_queue().count(), 0, 8000);
        QCOMPARE(refreshed.count(), 1);
        QCOMPARE(refreshed.at(0).at(0).toInt(), int(kRefreshToken));
        QCOMPARE(refreshed.at(0).at(1).toULongLong(), 1ULL);

        // Four at once are processed when the fourth arrives.
        refreshed.clear();
        // A fourth queued event triggers processing at once, so one refresh follows without
        // waiting for a quiet period.
        for (int i = 0; i < 4; ++i)
            QCoreApplication::postEvent(window_.get(), new SlotEvent(2, 0x804));
        QTRY_COMPARE(refreshed.count(), 1);
        QCOMPARE(window_->event_queue().count(), 0);
    }

    // Columns: the event code, whether the user is logged in first, and the one message expected
    // (empty when none).
    void login_state_events_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<QString>("message");
        QTest::newRow("time-out") << 0x808 << true << kTimedOut;
        QTest::newRow("locked") << 0x805 << true << QString("User is locked");
        QTest::newRow("PIN changed")
            << 0x806 << true
            << QString::fromUtf8(
                   "User PIN has been changed by another application(e.g the web "
                   "browser).Please login again.\r\nTo continue\uFF0CPlease login again");
        // Without a login the same code as the time-out row shows no message and refreshes
        // nothing.
        QTest::newRow("not logged in: nothing") << 0x808 << false << QString();
    }

    void login_state_events() {
        QFETCH(int, code);
        QFETCH(bool, logged_in);
        QFETCH(QString, message);
        QVERIFY(Start());
        if (logged_in) {
            QVERIFY(LogIn(1));
            QCOMPARE(Button(kIdLogin)->text(), QString("&Logout"));
        }
        QSignalSpy refreshed(window_.get(), &CTokenManagerDlg::treeRefreshed);
        QCoreApplication::postEvent(window_.get(), new SlotEvent(1, std::uint32_t(code)));
        // Delivers the posted event at once, so the checks below need no waiting.
        QCoreApplication::sendPostedEvents(window_.get());
        // In every row the login flag of slot 1 ends cleared.
        QCOMPARE(window_->monitor()->FindEntry(1)->logged_in.load(), 0u);
        if (message.isEmpty()) {
            QVERIFY(ui_.messages.isEmpty());
            QCOMPARE(refreshed.count(), 0);
            return;
        }
        // Exactly one message with the row's text, captioned with the window title in information
        // style, and the button reads Login again.
        QCOMPARE(ui_.texts(), QStringList{message});
        QCOMPARE(ui_.messages.first().caption, window_->title());
        QCOMPARE(ui_.messages.first().style, kStyleInformation);
        QCOMPARE(Button(kIdLogin)->text(), QString("&Login"));
        // The session stays open for listing.
        QVERIFY(window_->monitor()->FindEntry(1)->session.load() != 0);
    }

    // The token itself reports the idle time-out; the window must log out, close its dialog over
    // the token and report it.
    void idle_timeout_reported_by_the_token_logs_out() {
        // A 300 ms idle time-out is set on token 1 before the window starts.
        QVERIFY(Control({"set", token_ids_.at(0), "--timeout-ms", "300"}));
        QVERIFY(Start());
        QVERIFY(LogIn(1));
        // After login the monitor holds a non-zero idle time-out for the slot.
        QVERIFY(window_->monitor()->FindEntry(1)->idle_timeout.load() != 0);
        // A dialog of the manager open over the token (a PIN dialog, say) is closed first.
        QPointer<QDialog> pin_dialog = new QDialog(window_.get());  // owned by the window
        pin_dialog->setWindowTitle(window_->windowTitle());
        pin_dialog->show();
        // Up to 8 seconds for the time-out to reach the window and be reported.
        QTRY_VERIFY_WITH_TIMEOUT(!ui_.messages.isEmpty(), 8000);
        // The QPointer also covers the dialog being deleted: the check needs it either gone or
        // hidden.
        QVERIFY(pin_dialog && !pin_dialog->isVisible());
        QCOMPARE(ui_.texts(), QStringList{kTimedOut});
        QCOMPARE(window_->monitor()->FindEntry(1)->logged_in.load(), 0u);
        // The window is destroyed before the time-out is set back to 0, so later tests log in
        // without an idle time-out.
        window_.reset();
        QVERIFY(Control({"set", token_ids_.at(0), "--timeout-ms", "0"}));
    }

    // The Login button either runs the login operation or logs out, depending on the login state
    // of the selected token.
    void login_button_logs_a_logged_in_token_out() {
        QVERIFY(Start());
        int logins = 0;
        // A counter stands in for the login operation and returns 1, so its runs can be counted
        // with no PIN dialog.
        window_->SetOperation(Operation::kLogin, [&logins] { return ++logins, 1; });
        Button(kIdLogin)->click();
        QCOMPARE(logins, 1);  // not logged in: the login operation runs
        QVERIFY(LogIn(1));
        QVERIFY(Button(kIdImport)->isEnabled());
        QSignalSpy refreshed(window_.get(), &CTokenManagerDlg::treeRefreshed);
        // Logged in, the click logs out: the login operation is not run again, the login flag is
        // cleared, the session is kept and the tree is refreshed once.
        Button(kIdLogin)->click();
        QCOMPARE(logins, 1);
        const SlotEntry* e = window_->monitor()->FindEntry(1);
        QCOMPARE(e->logged_in.load(), 0u);
        QVERIFY(e->session.load() != 0);  // kept for listing
        QCOMPARE(refreshed.count(), 1);
        QCOMPARE(Button(kIdLogin)->text(), QString("&Login"));
        QVERIFY(!Button(kIdImport)->isEnabled());
        QVERIFY(ui_.messages.isEmpty());
        // Slot 0 is no token.
        QCOMPARE(window_->LogoutToken(0, 0), 0);
        QCOMPARE(ui_.texts(), QStringList{"Please select the token to use"});
    }

    // Unlike the login-state events above, this event clears the login with no message.
    void session_invalidated_drops_login_and_session() {
        QVERIFY(Start());
        QVERIFY(LogIn(1));
        QCoreApplication::postEvent(window_.get(), new SlotEvent(1, 0x807));
        QCoreApplication::sendPostedEvents(window_.get());
        const SlotEntry* e = window_->monitor()->FindEntry(1);
        QCOMPARE(e->logged_in.load(), 0u);
        QVERIFY(ui_.messages.isEmpty());
        QCOMPARE(Button(kIdLogin)->text(), QString("&Login"));
    }

    void wait_window_holds_back_slot_events() {
        // The window's own dialogs are needed here, so the real wait dialog is shown.
        QVERIFY(Start(kAllFunctions, false, true));
        QCOMPARE(Root()->rowCount(), 2);
        // While the wait dialog is visible, a posted removal for slot 2 is processed but leaves
        // the tree unchanged.
        window_->ui().BeginWait("Working...");
        QVERIFY(window_->dialog_ui()->wait_dialog()->isVisible());
        QCoreApplication::postEvent(window_.get(), new SlotEvent(2, 0x803));
        QCoreApplication::processEvents();
        QCOMPARE(Root()->rowCount(), 2);  // an operation may hold items of this tree
        // After EndWait the held event is applied and token 2's node goes.
        window_->ui().EndWait();
        QTRY_COMPARE(Root()->rowCount(), 1);
        // The token is still in its reader: bring its node back.
        QCoreApplication::postEvent(window_.get(), new SlotEvent(2, 0x802));
        QTRY_COMPARE(Root()->rowCount(), 2);
    }

    // Columns: the function mask and the buttons visible on the user panel and on the admin panel,
    // in panel order.
    void function_mask_data() {
        QTest::addColumn<quint32>("mask");
        QTest::addColumn<QList<int>>("user_shown");
        QTest::addColumn<QList<int>>("admin_shown");
        // Login stays on the user panel in every row; with this mask the admin panel shows
        // nothing.
        QTest::newRow("login only") << quint32(0x001) << QList<int>{kIdLogin} << QList<int>{};
        QTest::newRow("import only")
            << quint32(0x011) << QList<int>{kIdLogin, kIdImport} << QList<int>{};
        QTest::newRow("everything")
            << quint32(kAllFunctions)
            << QList<int>{kIdLogin,         kIdImport, kIdExport,         kIdDelete,
                          kIdChangeUserPin, kIdRename, kIdViewCertificate}
            << QList<int>{kIdUnblock, kIdInitialize, kIdChangeSoPin};
        QTest::newRow("initialize only")
            << quint32(0x101) << QList<int>{kIdLogin} << QList<int>{kIdInitialize};
    }

    // Checks which buttons each mask shows on each panel, their order down the frame, and
    // switching panels both ways.
    void function_mask() {
        QFETCH(quint32, mask);
        QFETCH(QList<int>, user_shown);
        QFETCH(QList<int>, admin_shown);
        QVERIFY(Start(mask));
        const QList<int> all = {kIdLogin,         kIdImport,     kIdExport,          kIdDelete,
                                kIdChangeUserPin, kIdRename,     kIdViewCertificate, kIdUnblock,
                                kIdInitialize,    kIdChangeSoPin};
        // Walks all in its fixed order, so comparing with the row checks both which buttons are
        // shown and their order.
        auto shown = [&] {
            QList<int> out;
            for (int id : all)
                if (Button(id)->isVisible()) out << id;
            return out;
        };
        QCOMPARE(shown(), user_shown);
        // Shown buttons are stacked down the frame in order, one step apart.
        for (qsizetype i = 1; i < user_shown.size(); ++i) {
            QVERIFY(Button(user_shown[i])->y() > Button(user_shown[i - 1])->y());
        }
        Button(kIdChangeUserPin)->setFocus();
        // The toggle switches to the admin panel, and a second click brings back the same user
        // buttons.
        FindControl<QAbstractButton>(window_.get(), kIdPanelToggle)->click();
        QVERIFY(window_->admin_panel());
        QCOMPARE(shown(), admin_shown);
        FindControl<QAbstractButton>(window_.get(), kIdPanelToggle)->click();
        QVERIFY(!window_->admin_panel());
        QCOMPARE(shown(), user_shown);
    }

    // Halving the frame leaves some buttons no room at their places; those are moved inside the
    // frame while the others keep their geometry.
    void buttons_that_do_not_fit_keep_their_place() {
        QVERIFY(Start());
        const QList<int> order = {kIdImport,        kIdExport, kIdDelete,
                                  kIdChangeUserPin, kIdRename, kIdViewCertificate};
        QMap<int, QRect> before;
        for (int id : order) before[id] = Button(id)->geometry();
        auto* frame = FindControl<QGroupBox>(window_.get(), kIdButtonFrame);
        QRect g = frame->geometry();
        // Only the frame's height is halved; its top and width stay.
        g.setHeight(g.height() / 2);
        frame->setGeometry(g);
        window_->LayOutPanel(false);
        // In the fixed order every moved button must come before every kept one: a moved button
        // after a kept one fails the check on kept.
        int moved = 0, kept = 0;
        for (int id : order) {
            QVERIFY(Button(id)->isVisible());
            if (Button(id)->geometry() == before[id]) {
                ++kept;
            } else {
                QCOMPARE(kept, 0);  // once one does not fit, none after it is moved
                QVERIFY(Button(id)->geometry().bottom() < g.bottom());
                ++moved;
            }
        }
        QVERIFY(moved > 0);
        QVERIFY(kept > 0);
    }

    // In the detailed presentation the check box switches a certificate's details between
    // attribute names and captions, and is only enabled for items that have details.
    void view_check_box_switches_presentation() {
        QVERIFY(Start(kAllFunctions, true));
        auto* view = FindControl<QCheckBox>(window_.get(), kIdViewCheck);
        QVERIFY(view->isVisible());
        QVERIFY(view->isChecked());
        QStandardItem* cert = nullptr;
        QStandardItem* token = Root()->child(0);
        // Searches the two levels below the first token for the first item ReadTokenTreeItem
        // reports as a certificate kind.
        for (int i = 0; i < token->rowCount() && !cert; ++i) {
            for (int j = 0; j < token->child(i)->rowCount() && !cert; ++j) {
                const auto v = ReadTokenTreeItem(token->child(i)->child(j));
                if (v && IsCertificateKind(v->kind)) cert = token->child(i)->child(j);
            }
        }
        QVERIFY(cert);
        window_->SelectItem(cert);
        // Detailed shows attribute names such as CKA_SUBJECT; the click switches to captions such
        // as Certificate Name.
        QTRY_VERIFY(DetailFields().contains("CKA_SUBJECT"));
        QVERIFY(view->isEnabled());
        QVERIFY(Button(kIdViewCertificate)->isEnabled());
        view->click();
        QVERIFY(!view->isChecked());
        QVERIFY(DetailFields().contains("Certificate Name"));
        QVERIFY(!DetailFields().contains("CKA_SUBJECT"));
        // Selecting the root empties the list and disables the check box.
        window_->SelectItem(Root());
        QTRY_VERIFY(DetailFields().isEmpty());
        QVERIFY(!view->isEnabled());

        // Rebuilt in the simple presentation, where the check box is hidden.
        window_.reset();
        QVERIFY(Start(kAllFunctions, false));
        QVERIFY(!FindControl<QCheckBox>(window_.get(), kIdViewCheck)->isVisible());
    }

    // Hiding the list hands its space to the tree and swaps the hide switch for the show switch;
    // showing it restores the layout.
    void detail_list_hides_and_shows() {
        QVERIFY(Start(kAllFunctions, true));
        auto* tree = FindControl<QTreeView>(window_.get(), kIdTree);
        auto* list = FindControl<QTableView>(window_.get(), kIdList);
        // Kept to check that the tree returns to this height once the list is shown again.
        const int tree_height = tree->height();
        // The switch of each state is visible, inside the window and clear of the tree.
        auto check_switch = [&](std::initializer_list<int> ids) {
            for (int id : ids) {
                QWidget* w = window_->control(id);
                QVERIFY2(w->isVisible(), qPrintable(QString::number(id)));
                QVERIFY2(window_->rect().contains(w->geometry()), qPrintable(QString::number(id)));
                QVERIFY2(!w->geometry().intersects(tree->geometry()),
                         qPrintable(QString::number(id)));
            }
        };
        check_switch({kIdHideDetail, kIdHideDetailLabel});
        // Hiding the list also hides the view check box.
        FindControl<QAbstractButton>(window_.get(), kIdHideDetail)->click();
        QVERIFY(!list->isVisible());
        QVERIFY(!window_->control(kIdViewCheck)->isVisible());
        check_switch({kIdShowDetail, kIdShowDetailLabel});
        // The tree takes the list's place.
        QVERIFY(tree->geometry().bottom() > list->geometry().center().y());
        // The show switch lines up with the bottom of the hidden list.
        QCOMPARE(window_->control(kIdShowDetail)->geometry().bottom(), list->geometry().bottom());
        FindControl<QAbstractButton>(window_.get(), kIdShowDetail)->click();
        QVERIFY(list->isVisible());
        QVERIFY(window_->control(kIdViewCheck)->isVisible());
        QVERIFY(!window_->control(kIdShowDetail)->isVisible());
        check_switch({kIdHideDetail, kIdHideDetailLabel});
        QCOMPARE(tree->height(), tree_height);
    }

    // Long tree texts are elided by the view; the tooltip gives the whole text. The Field
    // column shows every caption of every item in both presentations whole.
    void long_texts_can_be_read() {
        // Finds the longest text in the tree, checks that it is elided and that its tooltip gives
        // it whole, then checks each detail caption fits the Field column.
        QVERIFY(Start(kAllFunctions, true));
        auto* tree = FindControl<QTreeView>(window_.get(), kIdTree);
        auto* list = FindControl<QTableView>(window_.get(), kIdList);
        QTRY_VERIFY(window_->isVisible());

        QStandardItem* longest = nullptr;
        // Depth-first walk from the root collecting every item; on equal lengths the first item
        // found stays the longest.
        std::vector<QStandardItem*> stack{Root()};
        std::vector<QStandardItem*> items;
        while (!stack.empty()) {
            QStandardItem* item = stack.back();
            stack.pop_back();
            items.push_back(item);
            for (int r = 0; r < item->rowCount(); ++r) stack.push_back(item->child(r));
            if (!longest || item->text().size() > longest->text().size()) longest = item;
        }
        QVERIFY(longest);
        tree->scrollTo(longest->index());
        const QRect rect = tree->visualRect(longest->index());
        // It does not fit beside its indentation and icon: the view elides it.
        QVERIFY(rect.left() + tree->iconSize().width() +
                    tree->fontMetrics().horizontalAdvance(longest->text()) >
                tree->viewport()->width());
        // A quarter of the rect's width left of its centre, still inside the item.
        const QPoint at = rect.center() - QPoint(rect.width() / 4, 0);
        // The tooltip request goes straight to the viewport, as hovering there would send it.
        QHelpEvent help(QEvent::ToolTip, at, tree->viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree->viewport(), &help);
        QTRY_COMPARE(QToolTip::text(), longest->text());
        QToolTip::hideText();

        // Focus-frame margin plus one on each side of the cell; a caption that eliding at the
        // remaining width leaves unchanged is shown whole.
        const int margin =
            list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
        const QFontMetrics metrics(list->font());
        int rows = 0;
        // Both presentations; the check box is clicked only when its state differs from the one
        // wanted.
        for (bool detailed : {false, true}) {
            auto* view = FindControl<QCheckBox>(window_.get(), kIdViewCheck);
            if (view->isChecked() != detailed) view->click();
            for (QStandardItem* item : items) {
                window_->SelectItem(item);
                window_->ShowSelectedItemDetails();
                for (const QString& caption : DetailFields()) {
                    const QString shown = metrics.elidedText(caption, Qt::ElideRight,
                                                             list->columnWidth(0) - 2 * margin);
                    QCOMPARE(shown, caption);
                    ++rows;
                }
            }
        }
        // Needs more than 50 rows so the check covers a good share of the captions.
        QVERIFY(rows > 50);
    }

    // Exit and Escape ask the same question; an answer other than yes keeps the window, the tree,
    // the login and the session.
    void exit_answered_no_keeps_everything() {
        QVERIFY(Start());
        QVERIFY(LogIn(1));
        const CK_SESSION_HANDLE session = window_->monitor()->FindEntry(1)->session.load();
        const int tokens = Root()->rowCount();
        Button(kIdExit)->click();
        // Escape asks the same question as the Exit button.
        QTest::keyClick(window_.get(), Qt::Key_Escape);
        QCOMPARE(ui_.texts(), (QStringList{"Are you sure to quit?", "Are you sure to quit?"}));
        QCOMPARE(ui_.messages.first().caption, window_->title());
        QVERIFY(window_->isVisible());
        QCOMPARE(Root()->rowCount(), tokens);
        QCOMPARE(window_->monitor()->FindEntry(1)->logged_in.load(), 1u);
        QCOMPARE(window_->monitor()->FindEntry(1)->session.load(), session);

        // Enter outside a button is the dialog's OK command: the same question, captioned with
        // the product title.
        ui_.messages.clear();
        if (QWidget* focus = window_->focusWidget()) focus->clearFocus();
        QTest::keyClick(window_.get(), Qt::Key_Return);
        QCOMPARE(ui_.texts(), QStringList{"Are you sure to quit?"});
        QCOMPARE(ui_.messages.first().caption, QString("Tarnel PKI Manager"));
        QVERIFY(window_->isVisible());

        // With yes scripted, Exit hides the window.
        ui_.answers = {kIdYes};
        Button(kIdExit)->click();
        QVERIFY(!window_->isVisible());
    }

    // Delete and Enter in the tree run nothing else, and Login with no token selected shows a
    // message.
    void keyboard_rules() {
        QVERIFY(Start(0x001));  // delete hidden
        int deletes = 0;
        window_->SetOperation(Operation::kDelete, [&deletes] { return ++deletes, 1; });
        auto* tree = FindControl<QTreeView>(window_.get(), kIdTree);
        tree->setFocus();
        // Delete is hidden by the mask, so the key runs no delete operation.
        QTest::keyClick(tree, Qt::Key_Delete);
        QCOMPARE(deletes, 0);
        // Enter in the tree expands, it does not ask to quit.
        QTest::keyClick(tree, Qt::Key_Return);
        QVERIFY(ui_.messages.isEmpty());
        // Login without a token selected.
        window_->SelectItem(Root());
        Button(kIdLogin)->click();
        QCOMPARE(ui_.texts(), QStringList{"lease Select the Token to Login"});
    }

    // A click on a shown button runs its operation and leaves the focus on it; once the button is
    // hidden, a direct clicked signal runs nothing.
    void operations_run_only_while_visible() {
        QVERIFY(Start());
        int renames = 0;
        window_->SetOperation(Operation::kRename, [&renames] { return ++renames, 1; });
        Button(kIdRename)->click();
        QCOMPARE(renames, 1);
        QCOMPARE(window_->focusWidget(), Button(kIdRename));
        // The admin panel hides Rename, so the clicked signal invoked below must not run the
        // rename operation.
        FindControl<QAbstractButton>(window_.get(), kIdPanelToggle)->click();
        QMetaObject::invokeMethod(Button(kIdRename), "clicked");
        QCOMPARE(renames, 1);
    }

    // Only argument 1 acts: it rejects the dialog titled like the window, leaves a dialog with
    // another title open and hides the window.
    void close_request_closes_dialogs_first() {
        QVERIFY(Start());
        QDialog owned(window_.get());
        owned.setWindowTitle(window_->windowTitle());
        owned.show();
        QDialog other(window_.get());
        other.setWindowTitle("Something else");
        other.show();
        // Argument 2 leaves the owned dialog and the window as they are.
        window_->OnCloseRequest(2);  // ignored
        QVERIFY(owned.isVisible());
        window_->OnCloseRequest(1);
        QVERIFY(!owned.isVisible());
        // The dialog was rejected, not accepted.
        QCOMPARE(owned.result(), 0);
        QVERIFY(other.isVisible());
        QVERIFY(!window_->isVisible());
    }

    // A module path that does not exist: Initialize fails and one message shows.
    void missing_library_is_reported_with_the_reason() {
        ui_ = ScriptedUserInterface();
        CTokenManagerDlg::Options options;
        options.user_interface = &ui_;
        options.module_path = dir_.filePath("no-such-module.so");
        options.load_policy = [](PolicySettings& p) { p.ApplyDefaults(); };
        CTokenManagerDlg window(options);
        QVERIFY(!window.Initialize());
        QCOMPARE(ui_.messages.size(), 1);
        // Two CRLF-separated lines: the install request, then the reason, which names the missing
        // file, in error style.
        const QStringList lines = ui_.messages.first().text.split("\r\n");
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0],
                 QString("Please install Tarnel Meridian correctly before using the manager"));
        QVERIFY(lines[1].contains("no-such-module.so"));
        QCOMPARE(ui_.messages.first().style, kStyleError);
    }
};

}  // namespace tarnel

// Creates the application and runs every private slot of MainWindowTest; the moc include below is
// needed because Q_OBJECT is declared in this file.
QTEST_MAIN(tarnel::MainWindowTest)
#include "main_window_test.moc"
