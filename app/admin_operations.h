// Hooks the token administration into the main window: the Login, Change User PIN, Unblock and
// Change SO PIN buttons run the operations of admin/, and the window's user interface asks for
// PINs with the login and change-PIN dialogs.
#pragma once

namespace tarnel {

class CTokenManagerDlg;

void InstallAdminOperations(CTokenManagerDlg& window);

}  // namespace tarnel
