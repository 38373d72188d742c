// The token tree as text, one item per line (indented kind and text), without any window: what
// `tarnel-pki list` and the manager's `--list` print.
#pragma once

#include <QString>

namespace tarnel {

class Pkcs11Module;
class SlotMonitor;

// Prints the tree of the module's tokens to standard output; returns 0.
int PrintTokenTree(Pkcs11Module& module, SlotMonitor& monitor);

// The manager's --list: loads the module (module_path, or the profile's library when empty),
// lists the slots and prints the tree. A module that does not load gives the manager's message
// on standard error and 1. Needs only a QCoreApplication, so the listing costs no more than the
// tokens' own reading.
int ListTokenTreeWithoutWindow(const QString& module_path);

}  // namespace tarnel
