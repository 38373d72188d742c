// Hooks renaming, deletion and initialization into the main window: the Change Token Name,
// Delete... (and the Delete key) and Initialize buttons run the operations of admin/, with the
// rename and initialization dialogs.
#pragma once

namespace tarnel {

class CTokenManagerDlg;

void InstallTokenAdminOperations(CTokenManagerDlg& window);

}  // namespace tarnel
