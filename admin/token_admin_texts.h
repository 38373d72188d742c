// Texts of renaming, deletion and initialization that have no number of their own in the
// program's older language files; each is translated like every other text.
#pragma once

namespace tarnel {

enum TokenAdminTextId : int {
    kTextRenameUnsupported = 34130,  // a standard module cannot rename a token
    kTextDeleteCounts = 34131,       // "%d object(s) deleted, %d not deleted"
    kTextStandardInitNote = 34132,   // the initialization dialog on a standard module
    kTextCurrentSoPin = 34133,  // a standard module re-initializes only with the current SO PIN
    kTextVisibleCharacters = 34134,  // "Please input VISIBLE characters" (rename dialog)
};

}  // namespace tarnel
