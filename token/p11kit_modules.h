// PKCS#11 modules registered with p11-kit (its module configuration files): their names and files,
// so that a module can be chosen by name (--module opensc) and the registered ones listed.
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace tarnel {

struct RegisteredModule {
    QString name;  // the configuration file's name without ".module"
    QString file;  // the module's library file as p11-kit resolves it
};

// The modules p11-kit's configuration registers for this program, in p11-kit's order. p11-kit
// loads each library to answer (no C_Initialize); modules that fail to load are left out. Empty
// when there are none (p11-kit reads the user's own configuration only for non-root users).
std::vector<RegisteredModule> ListRegisteredModules();

// The library file of the registered module `name`, or of the only one whose name begins with
// `name` and a "-" ("opensc" for "opensc-pkcs11"); nullopt otherwise.
std::optional<QString> RegisteredModuleFile(const QString& name);

// What --module means: a path (it contains a "/") or a library file name stays as given; any other
// word that names a registered module becomes that module's file. Unknown words stay as given, so
// that the loader reports them.
QString ResolveModuleArgument(const QString& argument);

}  // namespace tarnel
