// Installs the certificate operations (Import, Export, Certificate View) behind the main window's
// buttons.
#pragma once

namespace tarnel {

class CTokenManagerDlg;

void InstallCertificateOperations(CTokenManagerDlg& window);

}  // namespace tarnel
