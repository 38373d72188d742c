// Loading, binding, initializing and releasing the PKCS#11 library.
#include "token/pkcs11_module.h"

#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "token/ck_rv_text.h"
#include "token/dl_handle.h"
#include "token/product_profile.h"
#include "token/slot_id_mapping.h"

namespace tarnel {

struct Pkcs11Module::Impl {
    DlHandle library;
    CK_FUNCTION_LIST* real_functions = nullptr;
    AuxFunctionList* real_extensions = nullptr;
    bool initialized = false;
    bool shifted = false;
    bool keep_loaded = false;
    CK_RV initialize_result = CKR_CRYPTOKI_NOT_INITIALIZED;
};

namespace {

template <typename Fn>
Fn Symbol(void* library, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

// Opens a library by bare file name from the program's own search path (its run path and the
// rest of the loader's list, as dlinfo reports them for the main program). dlopen alone searches
// the run path of the object that calls it, which is not the program when a sanitizer's runtime
// intercepts dlopen.
DlHandle OpenFromProgramSearchPath(const QByteArray& name) {
    DlHandle program(::dlopen(nullptr, RTLD_NOW));
    if (!program) return nullptr;
    Dl_serinfo size{};
    if (::dlinfo(program.get(), RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size == 0) {
        return nullptr;
    }
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    *info = size;
    if (::dlinfo(program.get(), RTLD_DI_SERINFO, info) != 0) return nullptr;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const QByteArray path = QByteArray(info->dls_serpath[i].dls_name) + '/' + name;
        if (DlHandle library{::dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL)}) return library;
    }
    return nullptr;
}

}  // namespace

Pkcs11Module::Pkcs11Module() : impl_(std::make_unique<Impl>()) {}

Pkcs11Module::~Pkcs11Module() {
    Unload();
}

bool Pkcs11Module::loaded() const {
    return impl_->library != nullptr;
}

CK_RV Pkcs11Module::initialize_result() const {
    return impl_->initialize_result;
}

bool Pkcs11Module::slot_ids_shifted() const {
    return impl_->shifted;
}

CK_RV Pkcs11Module::BindFunctionList(CK_FUNCTION_LIST** functions_out) const {
    if (!functions_out) return CKR_ARGUMENTS_BAD;
    *functions_out = nullptr;
    if (!impl_->library) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto get_list = Symbol<CK_C_GetFunctionList>(impl_->library.get(), "C_GetFunctionList");
    if (!get_list) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_FUNCTION_LIST* list = nullptr;
    const CK_RV rv = get_list(&list);
    if (rv != CKR_OK) return rv;
    if (!list) return CKR_GENERAL_ERROR;
    *functions_out = impl_->shifted ? SlotIdMapping::Functions() : list;
    return CKR_OK;
}

CK_RV Pkcs11Module::BindExtensions(AuxFunctionList** extensions_out) const {
    if (!extensions_out) return CKR_ARGUMENTS_BAD;
    *extensions_out = nullptr;
    if (!impl_->library) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto get_aux = Symbol<TarnelFnGetAuxFunctionList>(impl_->library.get(), "E_GetAuxFunctionList");
    if (!get_aux) return CKR_OK;
    AuxFunctionList* table = nullptr;
    const CK_RV rv = get_aux(&table);
    if (rv != CKR_OK) return rv;
    *extensions_out = impl_->shifted && table ? SlotIdMapping::Extensions() : table;
    return CKR_OK;
}

CK_RV Pkcs11Module::BindTables(CK_FUNCTION_LIST** functions_out,
                               AuxFunctionList** extensions_out) const {
    const CK_RV rv = BindFunctionList(functions_out);
    if (rv != CKR_OK) return rv;
    return BindExtensions(extensions_out);
}

void* Pkcs11Module::ResolveSymbol(const char* name) const {
    return impl_->library && name ? ::dlsym(impl_->library.get(), name) : nullptr;
}

QString Pkcs11Module::FailureText() const {
    if (failure_step_.empty()) return QString();
    return QString::fromLocal8Bit(failure_step_ + ": " + failure_reason_);
}

void Pkcs11Module::Finalize() {
    if (!impl_->initialized) return;
    impl_->initialized = false;
    if (impl_->real_functions && impl_->real_functions->C_Finalize) {
        (void)impl_->real_functions->C_Finalize(nullptr);
    }
}

void Pkcs11Module::Unload() {
    if (!impl_->library) return;
    // Unloading an initialized library would leave its threads running in unmapped code.
    Finalize();
    if (impl_->shifted) SlotIdMapping::Uninstall(impl_->real_functions);
    functions = nullptr;
    extensions = nullptr;
    impl_->real_functions = nullptr;
    impl_->real_extensions = nullptr;
    impl_->shifted = false;
    impl_->initialize_result = CKR_CRYPTOKI_NOT_INITIALIZED;
    if (impl_->keep_loaded) {
        // Deliberately never closed: dlclose would unmap code a thread is still running in.
        (void)impl_->library.release();
        impl_->keep_loaded = false;
    }
    impl_->library.reset();
}

void Pkcs11Module::KeepLoaded() {
    impl_->keep_loaded = impl_->library != nullptr;
}

bool LoadPkcs11Module(Pkcs11Module& module, const ProductProfile& profile,
                      const QString& module_path) {
    module.Unload();
    module.failure_step_.clear();
    module.failure_reason_.clear();
    auto fail = [&module](std::string step, std::string reason) {
        module.Unload();
        module.failure_step_ = std::move(step);
        module.failure_reason_ = std::move(reason);
        return false;
    };

    // A bare file name goes through the loader's search order (the program's run path first).
    const QString name = module_path.isEmpty() ? profile.Pkcs11LibraryName() : module_path;
    if (name.isEmpty()) return fail("dlopen", "no library file name");
    const QByteArray file = QFile::encodeName(name);
    // A path is opened by the loader as it stands: a FIFO or a device there would block dlopen
    // (and the program) forever. Only a regular file, after symbolic links, is handed to it. A
    // bare name is found by the loader in its own folders.
    if (file.contains('/')) {
        struct stat st {};
        if (::stat(file.constData(), &st) != 0) {
            return fail("dlopen", file.toStdString() + ": " + std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode))
            return fail("dlopen", file.toStdString() + ": not a regular file");
    }
    ::dlerror();
    DlHandle library(::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const std::string reason = LastDlError();
        if (!file.contains('/')) library = OpenFromProgramSearchPath(file);
        if (!library) return fail("dlopen", reason);
    }

    ::dlerror();
    auto get_list = Symbol<CK_C_GetFunctionList>(library.get(), "C_GetFunctionList");
    if (!get_list) {
        return fail("C_GetFunctionList",
                    LastDlError("the library does not export C_GetFunctionList"));
    }
    CK_FUNCTION_LIST* list = nullptr;
    CK_RV rv = get_list(&list);
    if (rv != CKR_OK) return fail("C_GetFunctionList", CkRvText(rv));
    if (!list) return fail("C_GetFunctionList", "no function list returned");

    AuxFunctionList* table = nullptr;
    if (auto get_aux = Symbol<TarnelFnGetAuxFunctionList>(library.get(), "E_GetAuxFunctionList")) {
        rv = get_aux(&table);
        if (rv != CKR_OK) return fail("E_GetAuxFunctionList", CkRvText(rv));
    }

    auto& impl = *module.impl_;
    impl.library = std::move(library);
    impl.real_functions = list;
    impl.real_extensions = table;
    // The product's library is built for calls from several threads and gets a null argument.
    // Any other module is told so explicitly: the monitor thread calls it while the user
    // interface does, and a module initialized with null may drop its own locking (SoftHSM2).
    if (!list->C_Initialize) {
        impl.initialize_result = CKR_FUNCTION_NOT_SUPPORTED;
    } else if (module_path.isEmpty()) {
        impl.initialize_result = list->C_Initialize(nullptr);
    } else {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        impl.initialize_result = list->C_Initialize(&args);
        if (impl.initialize_result == CKR_CANT_LOCK) {
            impl.initialize_result = list->C_Initialize(nullptr);
        }
    }
    impl.initialized = true;

    if (SlotIdMapping::ModuleUsesSlotZero(list)) {
        if (!SlotIdMapping::Install(list, table)) {
            return fail("slot mapping", "another module that numbers a reader 0 is already bound");
        }
        impl.shifted = true;
        module.functions = SlotIdMapping::Functions();
        module.extensions = table ? SlotIdMapping::Extensions() : nullptr;
    } else {
        module.functions = list;
        module.extensions = table;
    }
    return true;
}

}  // namespace tarnel
