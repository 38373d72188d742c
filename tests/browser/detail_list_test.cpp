// Detail list: token information rows, subject name rows, the KXCOS firmware format, key and
// certificate rows in both presentations, and the "view" check box requests.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/browser/browser_fixture.h"

namespace tarnel::testing {
namespace {

using Rows = QList<QPair<QString, QString>>;

// SetInfo must follow fake.AddToken for the slot, because it writes into that reader's token
// information and relies on AddToken having blanked the other text fields.
class Details : public BrowserTest {
protected:
    void SetInfo(CK_SLOT_ID slot, const char* model, CK_BYTE fw_major, CK_BYTE fw_minor) {
        CK_TOKEN_INFO& info = fake.readers[slot].info;
        std::memcpy(info.manufacturerID, "Tarnel", 6);
        // The model field is blank-padded and the text is cut at 16 bytes, so a longer model loses
        // its tail.
        std::memset(info.model, ' ', sizeof info.model);
        std::memcpy(info.model, model, std::min<std::size_t>(std::strlen(model), 16));
        std::memcpy(info.serialNumber, "0042", 4);
        info.ulTotalPublicMemory = 65536;
        // Free memory marked unavailable is shown as "-" in the rows.
        info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info.ulMaxPinLen = 16;
        info.ulMinPinLen = 6;
        info.hardwareVersion = {1, 2};
        info.firmwareVersion = {fw_major, fw_minor};
    }
    // Selects the item and fills the list.
    DetailFillResult Fill(QStandardItem* item, bool detailed) {
        view.SelectItem(item);
        return details->ShowSelectedItemDetails(detailed);
    }
    // Returns the first row with that caption; "<absent>" stands for a caption the list does not
    // hold.
    QString Value(const QString& field) const {
        for (const auto& row : details->Rows())
            if (row.first == field) return row.second;
        return "<absent>";
    }
};

TEST_F(Details, TokenRowsWithSubjectNamesOfTheFirstCertificate) {
    fake.AddToken(1, "MY TOKEN");
    SetInfo(1, "Model X", 0x21, 3);
    const auto cert = MakeTestCertificate(
        {{"CN", "First"}, {"serialNumber", "S-77"}, {"CN", "Second"}}, kNow + 400 * kDay);
    AddCertificate(1, cert, "A");
    Start();
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    // The stale text checks that filling the details writes the token's label back onto its tree
    // item.
    tree->FindTokenItem(1)->setText("stale");

    const DetailFillResult r = Fill(tree->FindTokenItem(1), false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.view, ViewCheckBox::kDisable);
    // The name rows follow the first certificate's subject in reverse order and give serialNumber
    // its own caption; firmware byte 0x21 is shown in decimal, so 0x21 and 3 give 33.3.
    const Rows expected = {
        {"Token Name", "MY TOKEN"},
        {"CN", "Second"},
        {"SerialNumber of Subject", "S-77"},
        {"CN", "First"},
        {"Manufacuerer", "Tarnel"},
        {"Model", "Model X"},
        {"Serial Number", "0042"},
        {"Total Memory", "65536"},
        {"Free Memory", "-"},
        {"Max PIN length", "16"},
        {"Min PIN length", "6"},
        {"Hardware Version", "1.2"},
        {"Firmware Version", "33.3"},
    };
    EXPECT_EQ(details->Rows(), expected);
    EXPECT_EQ(tree->FindTokenItem(1)->text(), "MY TOKEN");
    // The caption id role of the first and the last of the 13 rows is checked against the values
    // the list assigns.
    EXPECT_EQ(details->model()->item(0, 0)->data(kCaptionIdRole).toInt(), 30013);
    EXPECT_EQ(details->model()->item(12, 0)->data(kCaptionIdRole).toInt(), 30012);
}

TEST_F(Details, TokenWithoutCertificateHasNoNameRows) {
    fake.AddToken(1, "EMPTY");
    // For a KXCOS model the same firmware bytes 0x21 and 3 are shown as "2.1-3" instead of "33.3".
    SetInfo(1, "KXCOS/QR-24D", 0x21, 3);
    Start();
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    const DetailFillResult r = Fill(tree->FindTokenItem(1), false);
    EXPECT_EQ(r.result, 1);
    // Without a certificate the check box is left as it was; the token with one disabled it.
    EXPECT_EQ(r.view, ViewCheckBox::kUnchanged);
    // Neither Token Name nor any subject row appears, leaving the 9 information rows.
    EXPECT_EQ(details->Rows().size(), 9);  // the information rows, no name rows
    EXPECT_EQ(Value("Token Name"), "<absent>");
    EXPECT_EQ(Value("Firmware Version"), "2.1-3");

    // A token whose information cannot be read leaves the list as it was.
    fake.readers[1].present = false;
    // With present false the fake's GetTokenInfo fails with CKR_TOKEN_NOT_PRESENT.
    EXPECT_EQ(Fill(tree->FindTokenItem(1), false).result, 0);
    EXPECT_EQ(Value("Firmware Version"), "2.1-3");
}

TEST_F(Details, KeyRowsInBothPresentations) {
    fake.AddToken(1, "T");
    const auto cert = MakeTestCertificate({{"CN", "A"}}, kNow + 400 * kDay);
    AddCertificate(1, cert, "A", "box");
    const CK_OBJECT_HANDLE priv = AddKey(1, CKO_PRIVATE_KEY, cert, "A", {.sign = true}, "box");
    const CK_OBJECT_HANDLE pub = AddKey(1, CKO_PUBLIC_KEY, cert, "A", {.verify = true}, "box");
    // Erasing CKA_ENCRYPT leaves the attribute missing: the simple rows show "No" for it, the
    // detailed rows "-".
    fake.readers[1].objects[pub].attributes.erase(CKA_ENCRYPT);
    // The label's trailing blanks are trimmed in the CKA_LABEL row.
    fake.readers[1].objects[priv].Set(CKA_LABEL, ToBytes("key A   "));
    Start();
    LogIn(1);
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    // The token's first child is the container and its first child the pair; rows 1 and 2 of the
    // pair are the private and public key items.
    QStandardItem* pair = tree->FindTokenItem(1)->child(0)->child(0);
    QStandardItem* priv_item = pair->child(1);
    QStandardItem* pub_item = pair->child(2);
    ASSERT_EQ(ReadTokenTreeItem(pub_item)->kind, kImagePublicKey);

    DetailFillResult r = Fill(pub_item, false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.view, ViewCheckBox::kEnable);
    EXPECT_EQ(details->Rows().size(), 7);
    EXPECT_EQ(Value("Container Name"), "box");
    // An ID is shown as hex, then its text: "A" is 41.
    EXPECT_EQ(Value("ID"), "41   |  A");
    EXPECT_EQ(Value("Key Length"), "1024");
    EXPECT_EQ(Value("available for Verification"), "Yes");
    EXPECT_EQ(Value("available for Encryption"), "No");
    // The modulus row uses the same hex-then-text form.
    EXPECT_TRUE(Value("N").contains("  |  "));

    Fill(pub_item, true);
    EXPECT_EQ(details->Rows().size(), 20);
    EXPECT_EQ(details->Rows().front().first, "CKA_MODULUS");
    EXPECT_EQ(details->Rows().back(), (QPair<QString, QString>{"CKA_CONTAINER_NAME", "box"}));
    EXPECT_EQ(Value("CKA_ENCRYPT"), "-");
    // CKA_VERIFY's one byte 01 is shown as "01" with "." for its unprintable text.
    EXPECT_EQ(Value("CKA_VERIFY"), "01   |  .");

    r = Fill(priv_item, false);
    EXPECT_EQ(r.view, ViewCheckBox::kEnable);
    const Rows friendly = {{"Container Name", "box"},
                           {"ID", "41   |  A"},
                           {"Key Length", "1024"},
                           {"available for Signature", "Yes"},
                           {"available for Decryption", "No"}};
    EXPECT_EQ(details->Rows(), friendly);

    Fill(priv_item, true);
    // The fake holds none of the RSA private parts, so each of them reads "-".
    EXPECT_EQ(details->Rows().size(), 28);
    for (const char* secret : {"CKA_PRIVATE_EXPONENT", "CKA_PRIME_1", "CKA_PRIME_2",
                               "CKA_EXPONENT_1", "CKA_EXPONENT_2", "CKA_COEFFICIENT"})
        EXPECT_EQ(Value(secret), "-") << secret;
    EXPECT_EQ(Value("CKA_LABEL"), "key A");
    EXPECT_EQ(Value("CKA_SENSITIVE"), "01   |  .");
}

TEST_F(Details, CertificateRowsInBothPresentations) {
    fake.AddToken(1, "T");
    const auto cert = MakeTestCertificate({{"CN", "Alice"}}, kNow + 400 * kDay);
    AddCertificate(1, cert, "A");
    Start();
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    // Without a container name the certificate is the first child of the token's first child.
    QStandardItem* cert_item = tree->FindTokenItem(1)->child(0)->child(0);

    DetailFillResult r = Fill(cert_item, false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.view, ViewCheckBox::kEnable);
    // No container name on this certificate: its row is left out.
    const Rows friendly = {{"Certificate Name", "Alice's Test CA ID"},
                           {"Certificate ID", "41   |  A"}};
    EXPECT_EQ(details->Rows(), friendly);

    Fill(cert_item, true);
    EXPECT_EQ(details->Rows().size(), 12);
    // CKA_VALUE is shown as "..." rather than its bytes, and attributes the object lacks are shown
    // as "-".
    EXPECT_EQ(Value("CKA_VALUE"), "...");
    EXPECT_EQ(Value("CKA_LABEL"), "cert A");
    EXPECT_EQ(Value("CKA_CONTAINER_NAME"), "-");
    EXPECT_EQ(Value("CKA_TRUSTED"), "-");
}

TEST_F(Details, RootGroupsAndContainers) {
    fake.AddToken(1, "T");
    const auto cert = MakeTestCertificate({{"CN", "A"}}, kNow + 400 * kDay);
    AddCertificate(1, cert, "A", "box");
    Start();
    LogIn(1);
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    QStandardItem* container = tree->FindTokenItem(1)->child(0);

    // A container node gives a single row and disables the check box.
    DetailFillResult r = Fill(container, false);
    EXPECT_EQ(r.view, ViewCheckBox::kDisable);
    EXPECT_EQ(details->Rows(), (Rows{{"Certificate Container", "box"}}));
    EXPECT_EQ(details->model()->item(0, 0)->data(kCaptionIdRole).toInt(), 30008);

    // Key-pair node: emptied; the box is left alone in simple display, disabled otherwise.
    r = Fill(container->child(0), false);
    EXPECT_TRUE(details->Rows().isEmpty());
    EXPECT_EQ(r.view, ViewCheckBox::kUnchanged);
    policy.displaySimple = false;
    // With simple display off the same pair node disables the box.
    EXPECT_EQ(Fill(container->child(0), false).view, ViewCheckBox::kDisable);

    // Filling the container first gives the root fill a non-empty list that it must be seen to
    // empty.
    Fill(container, false);
    r = Fill(tree->root(), false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.view, ViewCheckBox::kDisable);
    EXPECT_TRUE(details->Rows().isEmpty());

    view.SelectItem(nullptr);
    // With nothing selected the fill reports 0.
    EXPECT_EQ(details->ShowSelectedItemDetails(false).result, 0);
}

// The window sizes the Field column from CaptionTexts: every caption any item shows in either
// presentation is among them.
TEST_F(Details, CaptionTextsCoverEveryRow) {
    fake.AddToken(1, "T1");
    SetInfo(1, "Model X", 1, 0);
    const auto cert = MakeTestCertificate({{"CN", "A"}, {"serialNumber", "7"}}, kNow + 400 * kDay);
    AddCertificate(1, cert, "A", "box");
    AddKey(1, CKO_PUBLIC_KEY, cert, "A", {.verify = true}, "box");
    AddKey(1, CKO_PRIVATE_KEY, cert, "A", {.sign = true}, "box");
    Start();
    const QStringList captions = DetailList::CaptionTexts();
    int rows = 0;
    for (bool logged_in : {false, true}) {
        if (logged_in) LogIn(1);
        tree->RefreshTokenTree(kRefreshRebuild, 0);
        // A depth-first walk visits every item from the root, filling each in both presentations,
        // both before and after login.
        std::vector<QStandardItem*> stack{tree->root()};
        while (!stack.empty()) {
            QStandardItem* item = stack.back();
            stack.pop_back();
            for (int r = 0; r < item->rowCount(); ++r) stack.push_back(item->child(r));
            for (bool detailed : {false, true}) {
                Fill(item, detailed);
                for (const auto& row : details->Rows()) {
                    EXPECT_TRUE(captions.contains(row.first)) << row.first.toStdString();
                    ++rows;
                }
            }
        }
    }
    // More than 100 rows shows the walk really filled rows, so the caption check cannot pass on an
    // empty tree.
    EXPECT_GT(rows, 100);
}

}  // namespace
}  // namespace tarnel::testing
