// The rename, deletion and initialization operations behind the main window's Change Token Name,
// Delete... (and the Delete key) and Initialize buttons, and tarnel-pki's rename, delete and init
// commands. They talk to the user only through the host's UserInterface and dialogs.
//
// Each returns 1 when it ran (its outcome was reported), 0 when nothing was done or a failure or
// refusal was reported, -1 when a dialog or question ended with neither OK/Yes nor Cancel/No.
#pragma once

#include <QByteArray>
#include <QString>

#include "admin/token_admin_host.h"

namespace tarnel {

// Renames the selected token with the vendor label call and reads the label back.
int RenameToken(TokenAdminHost& host);

// Deletes what is selected in the tree: one object, the objects of a group, a key container with
// everything in it, or all data of the token.
// `outcome`, when given, receives the result as the wait window showed it.
struct AdminOutcome {
    bool succeeded = false;
    QString text;
};
int DeleteSelection(TokenAdminHost& host, AdminOutcome* outcome = nullptr);

// Erases and re-initializes the selected token (the only one present) with the parameters of the
// initialization dialog.
int InitializeToken(TokenAdminHost& host, AdminOutcome* outcome = nullptr);

// A token name as the 32-byte label field takes it: its UTF-8 form cut at a character boundary to
// at most 32 bytes, padded with blanks to 32 bytes.
QByteArray PaddedTokenLabel(const QString& name);

// The UTF-8 form of name cut to at most max_bytes without splitting a character.
QByteArray Utf8Prefix(const QString& name, int max_bytes);

}  // namespace tarnel
