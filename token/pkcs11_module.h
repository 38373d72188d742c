// The bound PKCS#11 library: its dlopen handle, the standard function list and the vendor
// extension table (null when the library does not export one).
//
// Inside the manager slot ID 0 means "no slot". When a module numbers a reader 0, the binding
// hands out a forwarding function list that shifts every slot ID by one in both directions, so
// callers never see slot 0.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <memory>
#include <string>

#include "token/vendor_extensions.h"

namespace tarnel {

class ProductProfile;

class Pkcs11Module {
public:
    Pkcs11Module();
    ~Pkcs11Module();  // finalizes (if still initialized) and releases the library
    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;

    // The two tables, read by every part that talks to tokens. Read-only after loading.
    CK_FUNCTION_LIST* functions = nullptr;
    AuxFunctionList* extensions = nullptr;

    bool loaded() const;
    // Binds the tables again from the same library handle (the slot monitor keeps its own copy).
    // Returns the result of C_GetFunctionList / E_GetAuxFunctionList.
    CK_RV BindTables(CK_FUNCTION_LIST** functions_out, AuxFunctionList** extensions_out) const;
    // The two halves of BindTables. BindExtensions gives a null table and CKR_OK when the library
    // does not export E_GetAuxFunctionList.
    CK_RV BindFunctionList(CK_FUNCTION_LIST** functions_out) const;
    CK_RV BindExtensions(AuxFunctionList** extensions_out) const;

    // Another export of the same library (the key-container provider entry points), or null.
    void* ResolveSymbol(const char* name) const;

    // The result of C_Initialize (loading does not depend on it). The profile's library is
    // initialized with a null argument; a module named by path with CKF_OS_LOCKING_OK, because
    // the slot monitor calls it from its own thread.
    CK_RV initialize_result() const;
    // True when the module numbers a reader 0 and the tables shift slot IDs by one.
    bool slot_ids_shifted() const;

    // Why loading failed: the failing step and the loader's text (dlerror, or the CK_RV).
    const std::string& failure_step() const { return failure_step_; }
    const std::string& failure_reason() const { return failure_reason_; }
    // One line for the user: "<step>: <reason>".
    QString FailureText() const;

    // C_Finalize with a null argument; idempotent.
    void Finalize();
    // Releases the library once; idempotent. After KeepLoaded the tables are dropped but the
    // library stays mapped.
    void Unload();
    // Keeps the library mapped for the rest of the process: a thread that the module still holds
    // (a wait that ignored C_Finalize) returns into its code later.
    void KeepLoaded();

private:
    friend bool LoadPkcs11Module(Pkcs11Module&, const ProductProfile&, const QString&);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string failure_step_;
    std::string failure_reason_;
};

// Loads the library named by the profile by its bare file name (or module_path when not empty:
// any other PKCS#11 module), binds C_GetFunctionList and, when exported, E_GetAuxFunctionList,
// and calls C_Initialize (see initialize_result). False when the library cannot be loaded or either
// table cannot be obtained; the module then keeps the reason.
bool LoadPkcs11Module(Pkcs11Module& module, const ProductProfile& profile,
                      const QString& module_path = QString());

}  // namespace tarnel
