// tarnel-pki's rename, delete and init commands: the manager's rename, deletion and
// initialization operations with the dialogs' values taken from the command line.
#pragma once

namespace tarnel {

struct PkiContext;

int RunRenameCommand(PkiContext& c);
int RunDeleteCommand(PkiContext& c);
int RunInitCommand(PkiContext& c);

}  // namespace tarnel
