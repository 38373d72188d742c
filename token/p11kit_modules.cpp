// Reads p11-kit's module registry through its own API. The library is opened only when a module
// must be found by name or the registered ones listed: every program of the project starts
// without it (and without the libraries it brings), which is most starts.
#include "token/p11kit_modules.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "token/dl_handle.h"

namespace tarnel {
namespace {

// The p11-kit functions this file uses.
struct P11KitApi {
    DlHandle library;
    decltype(&p11_kit_modules_load) modules_load = nullptr;
    decltype(&p11_kit_modules_release) modules_release = nullptr;
    decltype(&p11_kit_module_get_name) module_get_name = nullptr;
    decltype(&p11_kit_module_get_filename) module_get_filename = nullptr;
};

template <typename Function>
bool Bind(void* library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(::dlsym(library, name));
    return out != nullptr;
}

// p11-kit's API, or nullopt when the library (the run-time package, soname 0) is not installed
// or lacks a function: then no module is registered as far as this program can tell.
std::optional<P11KitApi> OpenP11Kit() {
    P11KitApi api;
    api.library.reset(::dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_LOCAL));
    if (!api.library) return std::nullopt;
    void* library = api.library.get();
    if (!Bind(library, "p11_kit_modules_load", api.modules_load) ||
        !Bind(library, "p11_kit_modules_release", api.modules_release) ||
        !Bind(library, "p11_kit_module_get_name", api.module_get_name) ||
        !Bind(library, "p11_kit_module_get_filename", api.module_get_filename)) {
        return std::nullopt;
    }
    return api;
}

QString TakeString(char* text) {
    if (!text) return {};
    QString result = QString::fromLocal8Bit(text);
    std::free(text);
    return result;
}

}  // namespace

std::vector<RegisteredModule> ListRegisteredModules() {
    std::vector<RegisteredModule> result;
    // Opened at the first listing and kept for the rest of the process, as a linked library
    // would be.
    static const std::optional<P11KitApi> api = OpenP11Kit();
    if (!api) return result;
    // Unmanaged: p11-kit only loads each library and takes its function list.
    const auto release = [](CK_FUNCTION_LIST** modules) { api->modules_release(modules); };
    std::unique_ptr<CK_FUNCTION_LIST*, decltype(release)> modules(
        api->modules_load(nullptr, P11_KIT_MODULE_UNMANAGED), release);
    if (!modules) return result;
    for (CK_FUNCTION_LIST** m = modules.get(); *m; ++m) {
        RegisteredModule entry{TakeString(api->module_get_name(*m)),
                               TakeString(api->module_get_filename(*m))};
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
