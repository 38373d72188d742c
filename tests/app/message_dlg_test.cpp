// The message box: results of its buttons and of Esc, the one-button layout, line breaks; and
// the wait window.
#include "app/message_dlg.h"

#include <QApplication>
#include <QGlyphRun>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include "app/dialog_units.h"
#include "token/user_interface.h"
#include "app/wait_dlg.h"

namespace tarnel {

// The tests call the blocking ShowMessage. WhenShown queues an action that runs inside the
// dialog's modal event loop and either answers or inspects the dialog.
class MessageDlgTest : public QObject {
    Q_OBJECT

private:
    // Acts on the message box once it is shown.
    static void WhenShown(std::function<void(CMessageDlg*)> act) {
        // A zero-delay timer fires only once events are processed, which first happens inside the
        // modal loop that ShowMessage starts; by then the box is the active modal widget.
        QTimer::singleShot(0, [act] {
            auto* dlg = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget());
            QVERIFY(dlg);
            act(dlg);
        });
    }

private slots:
    // Each row gives a style, a button ID or Esc, and the expected result: Esc gives No on a
    // question but Cancel on an error.
    void answers_data() {
        QTest::addColumn<quint32>("style");
        QTest::addColumn<QString>("action");  // "1", "2" (buttons) or "esc"
        QTest::addColumn<int>("result");
        QTest::newRow("question yes") << quint32(kStyleQuestion) << "1" << kIdYes;
        QTest::newRow("question no") << quint32(kStyleQuestionForeground) << "2" << kIdNo;
        QTest::newRow("question esc is no") << quint32(kStyleQuestion) << "esc" << kIdNo;
        QTest::newRow("information ok") << quint32(kStyleInformation) << "1" << kIdOk;
        QTest::newRow("error esc is cancel") << quint32(kStyleError) << "esc" << kIdCancel;
    }

    void answers() {
        QFETCH(quint32, style);
        QFETCH(QString, action);
        QFETCH(int, result);
        WhenShown([action](CMessageDlg* dlg) {
            if (action == "esc") {
                QTest::keyClick(dlg, Qt::Key_Escape);
            } else {
                // Clicks the button whose control ID is 1 or 2, as given in the row.
                FindControl<QPushButton>(dlg, action.toInt())->click();
            }
        });
        QCOMPARE(ShowMessage("Text", "Caption", style), result);
    }

    void layout_and_texts() {
        bool checked = false;
        WhenShown([&checked](CMessageDlg* dlg) {
            auto* ok = FindControl<QPushButton>(dlg, 1);
            auto* cancel = FindControl<QPushButton>(dlg, 2);
            QCOMPARE(dlg->windowTitle(), QString("Caption"));
            QVERIFY(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
            // One button, in the place of the hidden second one.
            QVERIFY(cancel->isHidden());
            // With the second button hidden, the single OK button must take its exact geometry.
            QCOMPARE(ok->geometry(), cancel->geometry());
            QCOMPARE(ok->text(), QString("OK"));
            auto* text = FindControl<QPlainTextEdit>(dlg, CMessageDlg::kTextId);
            QVERIFY(text->isReadOnly());
            // "\r\n" must give exactly two blocks, with no empty block left by the carriage
            // return.
            QCOMPARE(text->document()->blockCount(), 2);
            QCOMPARE(text->document()->findBlockByNumber(1).text(), QString("second line"));
            checked = true;
            dlg->accept();
        });
        ShowMessage("first line\r\nsecond line", "Caption", kStyleInformation);
        QVERIFY(checked);

        checked = false;
        WhenShown([&checked](CMessageDlg* dlg) {
            QCOMPARE(FindControl<QPushButton>(dlg, 1)->text(), QString("YES"));
            QCOMPARE(FindControl<QPushButton>(dlg, 2)->text(), QString("NO"));
            QVERIFY(FindControl<QPushButton>(dlg, 2)->isVisible());
            checked = true;
            // reject() on a question must give No, the same result as Esc.
            dlg->reject();
        });
        QCOMPARE(ShowMessage("Sure?", "Caption", kStyleQuestion), kIdNo);
        QVERIFY(checked);
    }

    // Every character of a message is drawn with a glyph of some installed font, never as the
    // empty box of a missing one: the full-width comma of the time-out message, and the scripts
    // of the translations.
    void texts_have_glyphs_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("time-out message")
            << QStringLiteral("Token timed out\r\nTo continue\uFF0CPlease login again");
        QTest::newRow("simplified Chinese") << QStringLiteral("令牌超时，请重新登录");
        QTest::newRow("traditional Chinese") << QStringLiteral("權杖逾時，請重新登入");
        QTest::newRow("Japanese") << QStringLiteral("トークンがタイムアウトしました。");
        QTest::newRow("Korean") << QStringLiteral("토큰 시간이 초과되었습니다");
        QTest::newRow("Russian") << QStringLiteral("Время ожидания токена истекло");
        QTest::newRow("Persian") << QStringLiteral("زمان توکن به پایان رسید");
    }

    void texts_have_glyphs() {
        QFETCH(QString, text);
        int glyphs = 0;
        QStringList missing;
        WhenShown([&](CMessageDlg* dlg) {
            auto* edit = FindControl<QPlainTextEdit>(dlg, CMessageDlg::kTextId);
            // Each block is laid out separately in the edit's font.
            for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next()) {
                // Laid out as the edit lays out its lines, in its font.
                QTextLayout layout(b.text(), edit->font());
                layout.beginLayout();
                // createLine is called until it returns an invalid line, which lays out the whole
                // text with no width limit.
                while (layout.createLine().isValid()) {
                }
                layout.endLayout();
                for (const QGlyphRun& run : layout.glyphRuns()) {
                    for (quint32 glyph : run.glyphIndexes()) {
                        ++glyphs;
                        // Glyph index 0 is a font's missing-glyph entry, so any zero is recorded
                        // with the family of the font that produced it.
                        if (glyph == 0) missing << run.rawFont().familyName();
                    }
                }
            }
            dlg->accept();
        });
        ShowMessage(text, "Caption", kStyleInformation);
        // Requiring at least half as many glyphs as characters keeps an empty layout from passing
        // without a check; the 10-character Chinese row needs 5 or more.
        QVERIFY(glyphs >= text.size() / 2);
        QVERIFY2(missing.isEmpty(), qPrintable("no glyph in " + missing.join(", ")));
    }

    // ShowText shows the wait window without a modal loop, so its state can be checked directly
    // after the call.
    void wait_window_is_painted_with_its_text() {
        QWidget owner;
        owner.resize(400, 300);
        owner.show();
        CWaitDlg wait(&owner);
        wait.ShowText("Logging in.Please wait...");
        QVERIFY(wait.isVisible());
        QVERIFY(wait.windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(FindControl<QLabel>(&wait, CWaitDlg::kTextId)->text(),
                 QString("Logging in.Please wait..."));
    }
};

}  // namespace tarnel

// QTEST_MAIN creates a QApplication, which the dialogs need as widgets.
QTEST_MAIN(tarnel::MessageDlgTest)
#include "message_dlg_test.moc"
