// Token tree: layouts, event kinds and their selection rules, lookup helpers, and modules that
// misbehave.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "tests/browser/browser_fixture.h"

namespace tarnel::testing {
namespace {

using Tree = BrowserTest;

TEST_F(Tree, CertificateLayoutPlacesKeysUnderTheirCertificateAndGroupsTheRest) {
    fake.AddToken(1, "ALICEKEY");  // eight letters, 24 blanks
    const auto alice = MakeTestCertificate({{"CN", "Alice"}}, kNow + 400 * kDay, 0);
    const auto bob = MakeTestCertificate({{"CN", "Bob"}}, kNow + 400 * kDay, 1);
    AddCertificate(1, alice, "A");
    AddCertificate(1, bob, "B", {}, /*with_label=*/false);  // not listed
    // Alice's keys share her certificate's ID "A" and are listed under it. Bob's "Z" keys meet no
    // certificate and fall into the Private Key and Public Key groups.
    AddKey(1, CKO_PRIVATE_KEY, alice, "A", {});
    AddKey(1, CKO_PUBLIC_KEY, alice, "A", {});
    AddKey(1, CKO_PRIVATE_KEY, bob, "Z", {});  // no certificate with this ID
    AddKey(1, CKO_PUBLIC_KEY, bob, "Z", {});
    AddKey(1, CKO_PRIVATE_KEY, bob, "", {});  // empty CKA_ID: skipped
    // Data objects gather in the Data group, and the one with an empty label reads "no label
    // data".
    fake.AddObject(1, FakeObject{}
                          .Set(CKA_CLASS, UlongBytes(CKO_DATA))
                          .Set(CKA_TOKEN, BoolBytes(true))
                          .Set(CKA_LABEL, ToBytes("notes")));
    fake.AddObject(1, FakeObject{}
                          .Set(CKA_CLASS, UlongBytes(CKO_DATA))
                          .Set(CKA_TOKEN, BoolBytes(true))
                          .Set(CKA_LABEL, {}));
    Start();
    tree->RefreshTokenTree(kRefreshRebuild, 0);

    const QStringList expected = {
        "0 Token List",          "  2 ALICEKEY",        "    5 Alice's Test CA ID",
        "      7 Certificate",   "      6 Private Key", "      3 Public Key",
        "    5 Private Key",     "      6 Private Key", "    5 Public Key",
        "      3 Public Key",    "    9 Data",          "      6 notes",
        "      6 no label data",
    };
    // The padding is trimmed, so the token item reads ALICEKEY. Bob's unlabelled certificate is
    // missing, so the count below is 1.
    EXPECT_EQ(Describe(), expected);
    SlotEntry* entry = monitor->FindEntry(1);
    EXPECT_EQ(entry->cert_count.load(), 1u);
    EXPECT_NE(entry->session.load(), 0u);
    EXPECT_EQ(entry->session_flags.load(), 6u);
    // Exactly one session was opened, serial and read-write.
    ASSERT_EQ(fake.open_flags.size(), 1u);
    EXPECT_EQ(fake.open_flags[0], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // No search is left open after the listing.
    EXPECT_EQ(fake.active_searches, 0);
    // Kind 4 selects the first token and expands the whole tree.
    EXPECT_EQ(view.SelectedItem(), tree->FindTokenItem(1));
    EXPECT_NE(std::find(view.expanded.begin(), view.expanded.end(), "Token List"),
              view.expanded.end());
    // The certificate-label node carries the certificate handle and the kind/image pair 5/9.
    const auto label = ReadTokenTreeItem(tree->FindTokenItem(1)->child(0));
    EXPECT_EQ(label->image, kImageContainer);
    EXPECT_EQ(label->kind, kImageGroup);
}

TEST_F(Tree, NoObjectsBeforeLoginWhenListingBeforeLoginIsOff) {
    // With listing before login off and no login, no session is opened and the token has no
    // children.
    policy.enumerateBeforeLogin = false;
    fake.AddToken(1, "T1");
    AddCertificate(1, MakeTestCertificate({{"CN", "A"}}, kNow + kDay), "A");
    Start();
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    EXPECT_EQ(Describe(), (QStringList{"0 Token List", "  2 T1"}));
    EXPECT_TRUE(fake.open_flags.empty());
}

TEST_F(Tree, ContainerLayoutClassifiesKeyPairsByKeyUsage) {
    fake.AddToken(1, "T1");
    const auto sig = MakeTestCertificate({{"CN", "Signer"}}, kNow + 10 * kDay, 0);
    const auto enc = MakeTestCertificate({{"CN", "Crypt"}}, kNow + 400 * kDay, 1);
    const auto lone = MakeTestCertificate({{"CN", "Lone"}}, kNow + 400 * kDay, 2);
    // c-sign and c-empty are container objects. c-enc exists only as the container name on Crypt's
    // objects, yet it still gets its own item after them.
    fake.AddObject(1, FakeObject{}
                          .Set(CKA_CLASS, UlongBytes(TARNEL_CKO_CONTAINER))
                          .Set(CKA_TOKEN, BoolBytes(true))
                          .Set(TARNEL_CKA_CONTAINER_NAME, ToBytes("c-sign")));
    fake.AddObject(1, FakeObject{}
                          .Set(CKA_CLASS, UlongBytes(TARNEL_CKO_CONTAINER))
                          .Set(CKA_TOKEN, BoolBytes(true))
                          .Set(TARNEL_CKA_CONTAINER_NAME, ToBytes("c-empty")));
    AddCertificate(1, sig, "S", "c-sign");
    AddKey(1, CKO_PRIVATE_KEY, sig, "S", {.sign = true}, "c-sign");
    AddKey(1, CKO_PUBLIC_KEY, sig, "S", {.verify = true}, "c-sign");
    // A private key that both decrypts and signs is classified Key Exchange. Crypt's pair has no
    // public key.
    AddKey(1, CKO_PRIVATE_KEY, enc, "E", {.decrypt = true, .sign = true}, "c-enc");
    AddCertificate(1, enc, "E", "c-enc");
    // Without container names: all share the placeholder container, matched across it.
    AddKey(1, CKO_PUBLIC_KEY, lone, "L", {});
    AddCertificate(1, lone, "L");
    // Orphan has no key, and Lone's public key has no usage flags, so both show as Data in the
    // placeholder.
    AddCertificate(1, MakeTestCertificate({{"CN", "Orphan"}}, kNow + 400 * kDay, 3), "O");
    // Signer expires in 10 days, inside the 30-day period, so its certificate is marked [Update
    // Needed].
    policy.certUpdateNoticeDays = 30;
    Start();
    LogIn(1);
    tree->RefreshTokenTree(kRefreshRebuild, 0);

    const QString placeholder = TokenTree::PlaceholderContainerText();
    const QStringList expected = {
        "0 Token List",
        "  2 T1",
        "    9 c-sign",
        "      5 Signature(Signature/Validation only)",
        "        7 [Update Needed]Signer's Test CA ID",
        "        6 Private Key",
        "        3 Public Key",
        "    9 c-empty",
        "    9 c-enc",
        "      5 Key Exchange(Encryption/Decryption etc.)",
        "        7 Crypt's Test CA ID",
        "        6 Private Key",
        "    9 " + placeholder,
        "      5 Data",
        "        8 Lone's Test CA ID",
        "        3 Public Key",
        "      5 Data",
        "        8 Orphan's Test CA ID",
    };
    EXPECT_EQ(Describe(), expected);
    // All four certificates count, whatever container holds them.
    EXPECT_EQ(monitor->FindEntry(1)->cert_count.load(), 4u);
    QStandardItem* token = tree->FindTokenItem(1);
    EXPECT_FALSE(TokenTree::IsPlaceholderContainer(token->child(0)));
    // The placeholder comes after the three named containers, at child 3.
    EXPECT_TRUE(TokenTree::IsPlaceholderContainer(token->child(3)));
    EXPECT_EQ(fake.active_searches, 0);
}

// Without container names every key pair shares the placeholder container. Pairs are told apart
// by their public value: two pairs that share a CKA_ID (as SoftHSM2 and OpenSC tokens often have)
// stay apart, whatever order the token lists the objects in; CKA_ID places a private key that has
// no public value.
TEST_F(Tree, ContainerLayoutPairsKeysByTheirPublicValue) {
    fake.AddToken(1, "T1");
    const auto a = MakeTestCertificate({{"CN", "A"}}, kNow + 400 * kDay, 0);
    // A and B both carry CKA_ID "01", so only their public keys tell them apart. B's encrypt and
    // decrypt usage makes it Key Exchange.
    const auto b = MakeTestCertificate({{"CN", "B"}}, kNow + 400 * kDay, 1);
    const auto e = MakeTestCertificate({{"CN", "E"}}, kNow + 400 * kDay, kFirstEcKey);
    // The tag 04 and the point's length put E's public point inside an OCTET STRING. E's private
    // key has no public value and is placed by CKA_ID "E".
    Bytes wrapped_e = {0x04, static_cast<CK_BYTE>(e.ec_point.size())};
    wrapped_e.insert(wrapped_e.end(), e.ec_point.begin(), e.ec_point.end());
    // Each entry creates one object when called, so a case adds the nine objects in its own order
    // and records which handle is which.
    const std::map<std::string, std::function<CK_OBJECT_HANDLE()>> objects = {
        {"certA", [&] { return AddCertificate(1, a, "01"); }},
        {"pubA", [&] { return AddKey(1, CKO_PUBLIC_KEY, a, "01", {.verify = true}); }},
        {"privA", [&] { return AddKey(1, CKO_PRIVATE_KEY, a, "01", {.sign = true}); }},
        {"certB", [&] { return AddCertificate(1, b, "01"); }},
        {"pubB", [&] { return AddKey(1, CKO_PUBLIC_KEY, b, "01", {.encrypt = true}); }},
        {"privB", [&] { return AddKey(1, CKO_PRIVATE_KEY, b, "01", {.decrypt = true}); }},
        {"certE", [&] { return AddCertificate(1, e, "E"); }},
        {"pubE", [&] { return AddEcKey(1, CKO_PUBLIC_KEY, e, "E", wrapped_e, {.verify = true}); }},
        {"privE", [&] { return AddEcKey(1, CKO_PRIVATE_KEY, e, "E", {}, {.sign = true}); }},
    };
    const QString box = TokenTree::PlaceholderContainerText() + " / ";
    const QStringList expected = {
        box + "Key Exchange(Encryption/Decryption etc.): certB privB pubB",
        box + "Signature(Signature/Validation only): certA privA pubA",
        box + "Signature(Signature/Validation only): certE privE pubE",
    };
    // Whatever order the token lists its objects in, the result must be the same three pairs.
    struct Case {
        const char* what;
        std::vector<std::string> order;
    } cases[] = {
        {"pair by pair",
         {"certA", "pubA", "privA", "certB", "pubB", "privB", "certE", "pubE", "privE"}},
        {"certificates first",
         {"certA", "certB", "certE", "pubA", "pubB", "pubE", "privA", "privB", "privE"}},
        {"private keys first",
         {"privE", "privB", "privA", "pubB", "pubA", "pubE", "certB", "certA", "certE"}},
        {"interleaved",
         {"privA", "certB", "pubE", "privE", "pubA", "certE", "privB", "certA", "pubB"}},
    };
    Start();
    LogIn(1);
    for (const Case& c : cases) {
        // The previous case's objects are dropped, and new objects get new handles, so tags maps
        // only this case.
        fake.readers[1].objects.clear();
        std::map<CK_OBJECT_HANDLE, std::string> tags;
        for (const std::string& name : c.order) tags[objects.at(name)()] = name;
        tree->RefreshTokenTree(kRefreshRebuild, 0);
        EXPECT_EQ(PairsOf(1, tags), expected) << c.what;
    }
}

// A key's CKA_EC_POINT may be the bare point instead of an OCTET STRING around it. A bare P-256
// point whose X begins with 3F also parses as an OCTET STRING of exactly its length; the curve's
// field size tells the forms apart, so the key still meets its certificate.
TEST_F(Tree, ContainerLayoutMatchesEcPointsInEitherForm) {
    fake.AddToken(1, "T1");
    const auto cert = MakeTestCertificate({{"CN", "X"}}, kNow + 400 * kDay, kFirstEcKeyWithX3F);
    // A P-256 point is 65 bytes: 04, then 32 bytes of X and 32 of Y. Read as DER, the header
    // announces 63 bytes, and 2 + 63 = 65, so the bare point also looks like a complete wrapped
    // value.
    ASSERT_EQ(cert.ec_point.size(), 65u);
    ASSERT_EQ(cert.ec_point[1], 0x3F);
    // The wrapped form is 67 bytes: tag 04, length 65, then the point.
    Bytes wrapped = {0x04, 65};
    wrapped.insert(wrapped.end(), cert.ec_point.begin(), cert.ec_point.end());
    std::map<CK_OBJECT_HANDLE, std::string> tags;
    // Containers "bare" and "wrapped" each get a certificate and both keys, with the point in one
    // form.
    for (const auto& [box, point] : {std::pair{std::string("bare"), cert.ec_point},
                                     std::pair{std::string("wrapped"), wrapped}}) {
        tags[AddCertificate(1, cert, "X", box)] = "cert";
        tags[AddEcKey(1, CKO_PUBLIC_KEY, cert, "X", point, {.verify = true}, box)] = "pub";
        tags[AddEcKey(1, CKO_PRIVATE_KEY, cert, "X", point, {.sign = true}, box)] = "priv";
    }
    // A lone public key in container "key" has no certificate, so it forms a pair of its own.
    tags[AddEcKey(1, CKO_PUBLIC_KEY, cert, "X", cert.ec_point, {.verify = true}, "key")] = "pub";
    Start();
    LogIn(1);
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    EXPECT_EQ(PairsOf(1, tags), (QStringList{
                                    "bare / Signature(Signature/Validation only): cert priv pub",
                                    "key / Signature(Signature/Validation only): pub",
                                    "wrapped / Signature(Signature/Validation only): cert priv pub",
                                }));
    // The lookup helper outside a listing reads the key's curve as well.
    QStandardItem* key = TokenTree::FindChildByText(tree->FindTokenItem(1), "key");
    ASSERT_NE(key, nullptr);
    const CK_SESSION_HANDLE session = monitor->FindEntry(1)->session.load();
    // xy drops the leading 04, leaving 64 bytes of X and Y, and the helper still finds the key's
    // pair from that.
    const std::vector<CK_BYTE> xy(cert.ec_point.begin() + 1, cert.ec_point.end());
    EXPECT_EQ(tree->FindContainerHoldingValue(key, session, xy, false), key->child(0));
}

// The view elides long texts; every item offers its whole text, as it reads after the listing
// has relabelled it, as a tooltip.
TEST_F(Tree, EveryItemShowsItsFullTextAsTooltip) {
    fake.AddToken(1, "T1");
    const std::string long_name(64, 'N');  // the longest common name
    const auto cert = MakeTestCertificate({{"CN", long_name}}, kNow + 2 * kDay, 0);
    AddCertificate(1, cert, "A");
    AddKey(1, CKO_PRIVATE_KEY, cert, "A", {.sign = true});
    policy.certUpdateNoticeDays = 30;
    Start();
    // The certificate layout is checked before login, and the container layout after it.
    for (bool logged_in : {false, true}) {
        if (logged_in) LogIn(1);
        tree->RefreshTokenTree(kRefreshRebuild, 0);
        int items = 0;
        // A depth-first walk with an explicit stack visits every item below the invisible root,
        // from Token List down, comparing each tooltip with the item's text.
        std::vector<QStandardItem*> stack{tree->model()->invisibleRootItem()};
        while (!stack.empty()) {
            QStandardItem* item = stack.back();
            stack.pop_back();
            for (int r = 0; r < item->rowCount(); ++r) {
                QStandardItem* child = item->child(r);
                EXPECT_EQ(tree->model()->data(child->index(), Qt::ToolTipRole).toString(),
                          child->text());
                stack.push_back(child);
                ++items;
            }
        }
        // At least five items in each layout, so an empty tree cannot pass.
        EXPECT_GE(items, 5);
    }
    // The relabelled certificate of the container layout carries its whole name.
    EXPECT_TRUE(Describe().contains("        7 [Update Needed]" +
                                    QString::fromStdString(long_name) + "'s Test CA ID"));
}

TEST_F(Tree, NearExpiryFollowsTheConfiguredPeriod) {
    Start();
    struct Case {
        int days;
        std::int64_t not_after;
        bool expected;
    } cases[] = {
        {30, kNow + 10 * kDay, true}, {30, kNow + 30 * kDay, true}, {30, kNow + 31 * kDay, false},
        {0, kNow - kDay, true},       {0, kNow + kDay, false},      {-1, kNow - 400 * kDay, false},
    };
    // With 30 days, 10 and 30 days left count as near (the bound is inclusive) and 31 does not.
    // With 0, only an already expired certificate is near. With -1, even one expired 400 days ago
    // is not.
    for (const Case& c : cases) {
        policy.certUpdateNoticeDays = c.days;
        const auto cert = MakeTestCertificate({{"CN", "X"}}, c.not_after);
        EXPECT_EQ(tree->IsCertificateNearExpiry(cert.der), c.expected)
            << c.days << " days, not after " << c.not_after - kNow;
    }
    // An empty value and a malformed one are both not near expiry.
    EXPECT_FALSE(tree->IsCertificateNearExpiry({}));
    const CK_BYTE garbage[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(tree->IsCertificateNearExpiry(garbage));
}

TEST_F(Tree, InsertionRemovalAndRefreshKeepOrMoveTheSelection) {
    fake.AddToken(1, "ONE");
    fake.AddToken(2, "TWO");
    fake.readers[2].present = false;
    AddCertificate(1, MakeTestCertificate({{"CN", "A"}}, kNow + 400 * kDay), "A");
    Start();
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    // TWO is absent, so all four lines come from the root and token ONE.
    EXPECT_EQ(Describe().size(), 4);

    // A token arrives while a token holds the selection: the selection stays.
    view.SelectItem(tree->FindTokenItem(1)->child(0)->child(0));
    fake.readers[2].present = true;
    // The monitor learns of the insertion before the tree is refreshed for slot 2.
    monitor->HandleEvent(2, TARNEL_EVENT_TOKEN_INSERTED);
    tree->RefreshTokenTree(kRefreshInserted, 2);
    ASSERT_NE(tree->FindTokenItem(2), nullptr);
    EXPECT_EQ(TokenTree::TokenItemOf(view.SelectedItem()), tree->FindTokenItem(1));

    // Refreshing the selected token closes the dialogs, relists it, takes a new label and
    // refills the list.
    std::memcpy(fake.readers[1].info.label, "RENAMED", 7);
    tree->RefreshTokenTree(kRefreshToken, 1);
    EXPECT_EQ(tree->FindTokenItem(1)->text(), "RENAMED");
    EXPECT_EQ(owner.close_dialogs, 1);
    EXPECT_EQ(owner.update_buttons, 1);
    EXPECT_EQ(owner.show_details, 1);
    EXPECT_EQ(TokenTree::TokenItemOf(view.SelectedItem()), tree->FindTokenItem(1));

    // Removing a token that does not hold the selection changes nothing else.
    fake.readers[2].present = false;
    tree->RefreshTokenTree(kRefreshRemoved, 2);
    EXPECT_EQ(tree->FindTokenItem(2), nullptr);
    // Still 1: removing an unselected token closed no dialogs.
    EXPECT_EQ(owner.close_dialogs, 1);
    EXPECT_EQ(TokenTree::TokenItemOf(view.SelectedItem()), tree->FindTokenItem(1));

    // Removing the selected token closes the dialogs and selects the root's first child.
    fake.readers[1].present = false;
    tree->RefreshTokenTree(kRefreshRemoved, 1);
    EXPECT_EQ(owner.close_dialogs, 2);
    EXPECT_EQ(Describe(), QStringList{"0 Token List"});
    // Only the Token List root remains, and it takes the selection.
    EXPECT_EQ(view.SelectedItem(), tree->root());
}

TEST_F(Tree, SessionLossRelistsInTheCertificateLayout) {
    fake.AddToken(1, "ONE");
    const auto cert = MakeTestCertificate({{"CN", "A"}}, kNow + 400 * kDay);
    AddCertificate(1, cert, "A", "box");
    AddKey(1, CKO_PRIVATE_KEY, cert, "A", {.sign = true}, "box");
    Start();
    LogIn(1);
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    // In the container layout the token's first child is the container "box".
    EXPECT_EQ(tree->FindTokenItem(1)->child(0)->text(), "box");
    view.SelectItem(tree->FindTokenItem(1)->child(0)->child(0)->child(0));

    // The monitor is marked logged out before the refresh, as after a lost session.
    monitor->MarkLoggedOut(monitor->FindEntry(1), 0);
    tree->RefreshTokenTree(kRefreshSessionLost, 1);
    EXPECT_EQ(owner.close_dialogs, 1);
    EXPECT_EQ(owner.update_buttons, 1);
    // The first child is now the certificate's item, as in the certificate layout, and the
    // selection stays within token 1.
    EXPECT_EQ(tree->FindTokenItem(1)->child(0)->text(), "A's Test CA ID");
    EXPECT_EQ(TokenTree::TokenItemOf(view.SelectedItem()), tree->FindTokenItem(1));
}

TEST_F(Tree, TokenItemOfFollowsTheKind) {
    fake.AddToken(7, "SEVEN");
    const auto cert = MakeTestCertificate({{"CN", "A"}}, kNow + 400 * kDay);
    AddCertificate(7, cert, "A", "box");
    AddKey(7, CKO_PUBLIC_KEY, cert, "A", {.verify = true}, "box");
    Start();
    LogIn(7);
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    QStandardItem* token = tree->FindTokenItem(7);
    ASSERT_NE(token, nullptr);
    // Slots 0 and 8 have no token item.
    EXPECT_EQ(tree->FindTokenItem(0), nullptr);
    EXPECT_EQ(tree->FindTokenItem(8), nullptr);
    QStandardItem* container = token->child(0);
    QStandardItem* pair = container->child(0);
    EXPECT_EQ(TokenTree::TokenItemOf(tree->root()), nullptr);
    EXPECT_EQ(TokenTree::TokenItemOf(token), token);
    EXPECT_EQ(TokenTree::TokenItemOf(container), token);
    EXPECT_EQ(TokenTree::TokenItemOf(pair), token);
    EXPECT_EQ(TokenTree::TokenItemOf(pair->child(0)), token);
    EXPECT_EQ(TokenTree::TokenItemOf(pair->child(1)), token);
    EXPECT_EQ(TokenTree::TokenItemOf(nullptr), nullptr);
    // A free-standing item has no token item, whether it carries no values or values written by
    // WriteTokenTreeItem.
    QStandardItem plain("no values");
    EXPECT_EQ(TokenTree::TokenItemOf(&plain), nullptr);
    WriteTokenTreeItem(&plain, {10, 10, 1});
    EXPECT_EQ(TokenTree::TokenItemOf(&plain), nullptr);

    // The lookup helpers outside a listing read what they need.
    const CK_SESSION_HANDLE session = monitor->FindEntry(7)->session.load();
    // Starting from the container, the helper finds the pair holding the modulus with either flag.
    // An empty value finds nothing.
    EXPECT_EQ(tree->FindContainerHoldingValue(container, session, cert.modulus, false), pair);
    EXPECT_EQ(tree->FindContainerHoldingValue(container, session, cert.modulus, true), pair);
    EXPECT_EQ(tree->FindContainerHoldingValue(container, session, {}, true), nullptr);
    // Text matching is case-sensitive.
    EXPECT_EQ(TokenTree::FindChildByText(token, "box"), container);
    EXPECT_EQ(TokenTree::FindChildByText(token, "Box"), nullptr);
}

TEST_F(Tree, MisbehavingModuleEndsTheListingCleanly) {
    fake.AddToken(1, "ONE");
    const auto cert = MakeTestCertificate({{"CN", "A"}}, kNow + 400 * kDay);
    const CK_OBJECT_HANDLE c = AddCertificate(1, cert, "A");
    const CK_OBJECT_HANDLE k1 = AddKey(1, CKO_PRIVATE_KEY, cert, "A", {});
    AddKey(1, CKO_PUBLIC_KEY, cert, "A", {});
    // The certificate's CKA_ID comes back with an absurd length and counts as absent, so the
    // private key no longer meets the certificate.
    fake.huge_lengths.insert({c, CKA_ID});        // garbage length: treated as absent
    // k1 + 1 is the public key added next. Its class cannot be read, so the listing stops there
    // and no Public Key group appears.
    fake.fail_reads.insert({k1 + 1, CKA_CLASS});  // unreadable class ends the listing
    Start();
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    EXPECT_EQ(Describe(),
              (QStringList{"0 Token List", "  2 ONE", "    5 A's Test CA ID", "      7 Certificate",
                           "    5 Private Key", "      6 Private Key"}));
    // Even the listing that stopped early closed its search.
    EXPECT_EQ(fake.active_searches, 0);

    // A token whose session cannot be opened stays empty; one whose searches fail too.
    fake.fail_open_session = true;
    // The recorded session is cleared, so the rebuild must open a new one, which now fails.
    monitor->ClearSession(monitor->FindEntry(1));
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    EXPECT_EQ(Describe(), (QStringList{"0 Token List", "  2 ONE"}));
    fake.fail_open_session = false;
    // Sessions open now, but C_FindObjectsInit fails: the token stays empty and no search is left
    // open.
    fake.fail_find_init = true;
    tree->RefreshTokenTree(kRefreshRebuild, 0);
    EXPECT_EQ(Describe(), (QStringList{"0 Token List", "  2 ONE"}));
    EXPECT_EQ(fake.active_searches, 0);
}

// The listing's PKCS#11 cost per object stays fixed (it does not grow with the token).
TEST_F(Tree, ListingMakesAFixedNumberOfCallsPerObject) {
    fake.AddToken(1, "ONE");
    constexpr int kPairs = 60;
    for (int i = 0; i < kPairs; ++i) {
        // Key indices cycle over 0 to 3, so the pairs reuse four RSA keys, while serials 1 to 60
        // keep the certificates distinct.
        const auto cert =
            MakeTestCertificate({{"CN", "U" + std::to_string(i)}}, kNow + 400 * kDay, i % 4, i + 1);
        const std::string id = "id" + std::to_string(i);
        const std::string box = "box" + std::to_string(i);
        AddCertificate(1, cert, id, box);
        AddKey(1, CKO_PRIVATE_KEY, cert, id, {.sign = true}, box);
        AddKey(1, CKO_PUBLIC_KEY, cert, id, {.verify = true}, box);
    }
    Start();
    // 60 pairs of certificate, private key and public key make 180 objects.
    const double objects = 3.0 * kPairs;
    for (bool container : {false, true}) {
        // The rebuild sets the token up, and the counters are cleared after it, so only
        // ListTokenObjects is measured.
        tree->RefreshTokenTree(kRefreshRebuild, 0);
        fake.calls.clear();
        tree->ListTokenObjects(1, container);
        const double per_object = fake.total_calls() / objects;
        // With 180 objects, the bounds allow at most 1440 calls in the certificate layout and 2160
        // in the container layout.
        EXPECT_LE(per_object, container ? 12.0 : 8.0) << "container layout " << container;
    }
}

}  // namespace
}  // namespace tarnel::testing
