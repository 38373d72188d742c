// Widget tests of the secure edit controls, offscreen: typing, editing keys, refusals, the length
// limit, Clear, Escape and Enter, and that no plain copy of the PIN stays between keystrokes.
#include "secure_input/sec_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethodEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

using namespace tarnel;

namespace {

constexpr int kEditId = 1201;

// A dialog holding one secure edit (of either variant) with the focus, and an OK default button.
struct Fixture {
    explicit Fixture(bool control = true) {
        edit = control ? new CSecEditCtrl(&dialog) : new CSecEdit(&dialog);
        edit->setProperty("controlId", kEditId);
        ok = new QPushButton(QStringLiteral("OK"), &dialog);
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(edit);
        layout->addWidget(ok);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        edit->setFocus();
        spy = std::make_unique<QSignalSpy>(edit, &CSecEdit::secEditChanged);
    }
    // Notifications are posted: let the pending ones arrive before counting anew.
    void ResetCount() {
        QCoreApplication::processEvents();
        spy->clear();
    }
    // Notifications are posted: let them arrive, then count.
    int Notifications() {
        QCoreApplication::processEvents();
        return static_cast<int>(spy->count());
    }

    QDialog dialog;
    CSecEdit* edit = nullptr;
    QPushButton* ok = nullptr;
    std::unique_ptr<QSignalSpy> spy;
};

}  // namespace

class SecEditTest : public QObject {
    Q_OBJECT
private slots:
    void typedDigitsShowAsAsterisksAndStaySealed();
    void editingKeys_data();
    void editingKeys();
    void pasteUndoAndMouseChangeNothing();
    void lengthLimitPostsNoNotification();
    void clearEmptiesAndNotifiesOnce();
    void charactersOutsidePrintableRangeAreNotStored();
    void hiddenFieldTakesNoKeys();
    void escapeAndEnter_data();
    void escapeAndEnter();
    void divergenceIsReportedAndAbandoned();
    void setTextSelection();
};

void SecEditTest::typedDigitsShowAsAsterisksAndStaySealed() {
    Fixture f;
    QVERIFY(f.edit->hasFocus());
    QVERIFY(!f.edit->testAttribute(Qt::WA_InputMethodEnabled));
    QVERIFY(f.edit->inputMethodHints() & Qt::ImhSensitiveData);
    const QString digits = QStringLiteral("4711");
    for (QChar ch : digits) {
        QTest::keyClick(f.edit, ch.toLatin1());
        // Between keystrokes only the sealed bytes hold the PIN.
        QVERIFY(!f.edit->HasPlainCopy());
        const SecureBuffer& sealed = f.edit->SealedBytes();
        QCOMPARE(sealed.size(), static_cast<std::size_t>(f.edit->GetTextLength() * 2));
    }
    QCOMPARE(f.edit->text(), QStringLiteral("****"));
    const QByteArray sealed(f.edit->SealedBytes().chars(),
                            static_cast<qsizetype>(f.edit->SealedBytes().size()));
    QVERIFY(sealed != QByteArray(reinterpret_cast<const char*>(digits.utf16()), 8));
    QCOMPARE(f.Notifications(), 4);
    QCOMPARE(f.spy->at(0).at(0).toInt(), kEditId);
    QCOMPARE(f.edit->GetText(), digits);
    QVERIFY(!f.edit->HasPlainCopy());
    const SecureBuffer bytes = f.edit->GetTextBytes();
    QCOMPARE(QByteArray(bytes.chars(), static_cast<qsizetype>(bytes.size())), QByteArray("4711"));
}

void SecEditTest::editingKeys_data() {
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLength");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("notifications");
    QTest::newRow("selected middle two replaced by a digit") << 1 << 2 << int('9') << "194" << 1;
    QTest::newRow("insert in the middle") << 2 << 0 << int('5') << "12534" << 1;
    QTest::newRow("backspace after the third") << 3 << 0 << int(Qt::Key_Backspace) << "124" << 1;
    QTest::newRow("delete before the fourth") << 3 << 0 << int(Qt::Key_Delete) << "123" << 1;
    QTest::newRow("delete a selection") << 0 << 2 << int(Qt::Key_Delete) << "34" << 1;
    QTest::newRow("backspace at the start") << 0 << 0 << int(Qt::Key_Backspace) << "1234" << 0;
    QTest::newRow("delete at the end") << 4 << 0 << int(Qt::Key_Delete) << "1234" << 0;
}

void SecEditTest::editingKeys() {
    QFETCH(int, selStart);
    QFETCH(int, selLength);
    QFETCH(int, key);
    QFETCH(QString, expected);
    QFETCH(int, notifications);
    Fixture f;
    f.edit->SetText(QStringLiteral("1234"));
    if (selLength > 0)
        f.edit->setSelection(selStart, selLength);
    else
        f.edit->setCursorPosition(selStart);
    if (key < 128)
        QTest::keyClick(f.edit, static_cast<char>(key));
    else
        QTest::keyClick(f.edit, static_cast<Qt::Key>(key));
    QCOMPARE(f.edit->text(), QString(expected.size(), QLatin1Char('*')));
    QCOMPARE(f.edit->GetText(), expected);
    QCOMPARE(f.Notifications(), notifications);
    QVERIFY(!f.edit->isUndoAvailable());
}

void SecEditTest::pasteUndoAndMouseChangeNothing() {
    Fixture f;
    QGuiApplication::clipboard()->setText(QStringLiteral("999"));
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    f.ResetCount();
    QTest::keyClick(f.edit, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(f.edit, Qt::Key_Insert, Qt::ShiftModifier);
    QTest::keyClick(f.edit, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(f.edit, Qt::Key_X, Qt::ControlModifier);
    QTest::keyClick(f.edit, Qt::Key_Backspace, Qt::ControlModifier);
    // Meta+L is left to the desktop (screen lock); it types nothing.
    QTest::keyClick(f.edit, Qt::Key_L, Qt::MetaModifier);
    QTest::mouseClick(f.edit, Qt::MiddleButton);
    QTest::mouseClick(f.edit, Qt::RightButton);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(2, 2),
                           f.edit->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(f.edit, &menu);
    QCOMPARE(f.edit->contextMenuPolicy(), Qt::NoContextMenu);
    QCOMPARE(f.edit->text(), QStringLiteral("**"));
    QCOMPARE(f.edit->GetText(), QStringLiteral("12"));
    QVERIFY(!f.edit->isUndoAvailable());
    QCOMPARE(f.Notifications(), 0);
}

void SecEditTest::lengthLimitPostsNoNotification() {
    Fixture f;
    f.edit->setMaxLength(4);
    QTest::keyClicks(f.edit, QStringLiteral("1234"));
    QCOMPARE(f.Notifications(), 4);
    f.ResetCount();
    QTest::keyClick(f.edit, '5');
    QCOMPARE(f.edit->GetText(), QStringLiteral("1234"));
    QCOMPARE(f.Notifications(), 0);
    // With a selection the key still replaces it.
    f.edit->setSelection(0, 4);
    QTest::keyClick(f.edit, '5');
    QCOMPARE(f.edit->GetText(), QStringLiteral("5"));
    QCOMPARE(f.Notifications(), 1);
    // SetText keeps the window and the real text in step at the limit.
    f.edit->SetText(QStringLiteral("123456"));
    QCOMPARE(f.edit->text(), QStringLiteral("****"));
    QCOMPARE(f.edit->GetText(), QStringLiteral("1234"));
}

void SecEditTest::clearEmptiesAndNotifiesOnce() {
    Fixture f;
    QTest::keyClicks(f.edit, QStringLiteral("123"));
    QCOMPARE(f.Notifications(), 3);
    f.ResetCount();
    f.edit->Clear();
    QCOMPARE(f.edit->text(), QString());
    QCOMPARE(f.edit->GetText(), QString());
    QVERIFY(f.edit->SealedBytes().empty());
    QCOMPARE(f.Notifications(), 1);
}

void SecEditTest::charactersOutsidePrintableRangeAreNotStored() {
    Fixture f;
    QTest::keyClick(f.edit, Qt::Key_Eacute, Qt::NoModifier);
    QKeyEvent control(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString(QChar(0x01)));
    QCoreApplication::sendEvent(f.edit, &control);
    QInputMethodEvent im;
    im.setCommitString(
        QString::fromUtf8("\xc3\xa9"
                          "7\xe4\xb8\xad"));
    QCoreApplication::sendEvent(f.edit, &im);
    QCOMPARE(f.edit->GetText(), QStringLiteral("7"));
    QCOMPARE(f.edit->text(), QStringLiteral("*"));
}

void SecEditTest::hiddenFieldTakesNoKeys() {
    Fixture f;
    f.edit->hide();
    QVERIFY(!f.edit->IsActive());
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    QCOMPARE(f.edit->GetText(), QString());
    QCOMPARE(f.Notifications(), 0);
}

void SecEditTest::escapeAndEnter_data() {
    QTest::addColumn<bool>("control");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");  // -1: dialog still open
    QTest::newRow("class-based: Escape stays") << true << int(Qt::Key_Escape) << -1;
    QTest::newRow("class-based: Enter is OK")
        << true << int(Qt::Key_Return) << int(QDialog::Accepted);
    QTest::newRow("thread mode: Escape cancels")
        << false << int(Qt::Key_Escape) << int(QDialog::Rejected);
    QTest::newRow("thread mode: Enter is OK")
        << false << int(Qt::Key_Return) << int(QDialog::Accepted);
}

void SecEditTest::escapeAndEnter() {
    QFETCH(bool, control);
    QFETCH(int, key);
    QFETCH(int, result);
    Fixture f(control);
    int finished = -1;
    QObject::connect(&f.dialog, &QDialog::finished, [&](int r) { finished = r; });
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    QTest::keyClick(f.edit, static_cast<Qt::Key>(key));
    QCOMPARE(finished, result);
    QCOMPARE(f.edit->GetText(), QStringLiteral("12"));
}

void SecEditTest::divergenceIsReportedAndAbandoned() {
    Fixture f;
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    f.ResetCount();
    // Someone writes the window text behind the control's back.
    static_cast<QLineEdit*>(f.edit)->setText(QStringLiteral("******"));
    f.edit->setCursorPosition(5);
    QTest::ignoreMessage(QtDebugMsg, "Unknown situation occured!!!");
    QTest::keyClick(f.edit, '3');
    QCOMPARE(f.edit->GetText(), QStringLiteral("12"));
    QCOMPARE(f.Notifications(), 0);
    QVERIFY(!f.edit->HasPlainCopy());
    f.edit->Clear();
    QCOMPARE(f.edit->text(), QString());
}

void SecEditTest::setTextSelection() {
    Fixture attached(false);
    attached.edit->SetText(QStringLiteral("12"), true);
    QCOMPARE(attached.edit->selectedText(), QStringLiteral("**"));
    attached.edit->SetText(QStringLiteral("123"), false);
    QVERIFY(!attached.edit->hasSelectedText());
    Fixture control(true);
    control.edit->SetText(QStringLiteral("12"), true);
    QVERIFY(!control.edit->hasSelectedText());
    QCOMPARE(control.edit->GetText(), QStringLiteral("12"));
}

QTEST_MAIN(SecEditTest)
#include "sec_edit_test.moc"
