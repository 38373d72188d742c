// Reads p11-kit's module registry through its own API.
#include "token/p11kit_modules.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <memory>

namespace tarnel {
namespace {

struct ModulesRelease {
    void operator()(CK_FUNCTION_LIST** modules) const { p11_kit_modules_release(modules); }
};

QString TakeString(char* text) {
    if (!text) return {};
    QString result = QString::fromLocal8Bit(text);
    std::free(text);
    return result;
}

}  // namespace

std::vector<RegisteredModule> ListRegisteredModules() {
    std::vector<RegisteredModule> result;
    // Unmanaged: p11-kit only loads each library and takes its function list.
    std::unique_ptr<CK_FUNCTION_LIST*, ModulesRelease> modules(
        p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
    if (!modules) return result;
    for (CK_FUNCTION_LIST** m = modules.get(); *m; ++m) {
        RegisteredModule entry{TakeString(p11_kit_module_get_name(*m)),
                               TakeString(p11_kit_module_get_filename(*m))};
        if (!entry.name.isEmpty()) result.push_back(std::move(entry));
    }
    return result;
}

std::optional<QString> RegisteredModuleFile(const QString& name) {
    const std::vector<RegisteredModule> modules = ListRegisteredModules();
    for (const RegisteredModule& m : modules) {
        if (m.name == name && !m.file.isEmpty()) return m.file;
    }
    // "opensc" for "opensc-pkcs11": a word that begins exactly one registered name.
    const RegisteredModule* only = nullptr;
    for (const RegisteredModule& m : modules) {
        if (m.name.startsWith(name + u'-') && !m.file.isEmpty()) {
            if (only) return std::nullopt;
            only = &m;
        }
    }
    if (only) return only->file;
    return std::nullopt;
}

QString ResolveModuleArgument(const QString& argument) {
    if (argument.isEmpty() || argument.contains(u'/') || argument.contains(QLatin1String(".so"))) {
        return argument;
    }
    return RegisteredModuleFile(argument).value_or(argument);
}

}  // namespace tarnel
