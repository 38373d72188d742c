// tarnel-pki's certificate commands: import, export and show, run through the same operations as
// the manager's buttons (the import workflow with the dialog's choices taken from the arguments).
#pragma once

namespace tarnel {

struct PkiContext;

// import FILE [--container NAME | --new-container NAME] [--key-spec exchange|signature]
//             [--all-certificates] [--password-file FILE]
int RunPkiImport(PkiContext& context);
// export --object ID|LABEL OUT.cer
int RunPkiExport(PkiContext& context);
// show CERT: the viewer's fields as text.
int RunPkiShow(PkiContext& context);

}  // namespace tarnel
