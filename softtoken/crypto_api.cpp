// The PKCS#11 entry points of the token's cryptographic functions: digests, signatures and
// their verification, encryption and decryption, key pair generation, object copies and the
// operation state. Each is a thin wrapper around the module.
#include "softtoken/crypto_operation.h"
#include "softtoken/entry_guard.h"

using tarnel::softtoken::CryptoOperation;
using tarnel::softtoken::Guarded;
using tarnel::softtoken::Module;
using tarnel::softtoken::OperationKind;
using tarnel::softtoken::WithModule;

namespace {

// Starts an operation of this kind on the session. Digests pass CK_INVALID_HANDLE as the key.
CK_RV Init(CK_SESSION_HANDLE h, OperationKind kind, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return WithModule([&](Module& mod) { return mod.OperationInit(h, kind, m, key); });
}

// Runs one step of the session's operation of this kind with the module lock released:
// body(operation, keep) computes and sets keep when the operation goes on afterwards.
template <typename F>
CK_RV Step(CK_SESSION_HANDLE h, OperationKind kind, F&& body) {
    // The module lock is held only while BeginStep hands out the session's operation and while
    // EndStep takes it back. It is released while body computes, so a long signature or decryption
    // does not hold up calls on other sessions.
    return Guarded([&]() -> CK_RV {
        Module& m = Module::Instance();
        std::unique_lock<std::mutex> lock(m.mu);
        if (!m.initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        std::shared_ptr<CryptoOperation> op;
        CK_RV rv = m.BeginStep(h, kind, op);
        if (rv != CKR_OK) return rv;
        bool keep = false;
        // Its destructor runs after body returns or throws. It relocks and calls EndStep with the
        // current keep, so the operation is always given back. keep starts false, so an exception
        // ends the operation.
        struct Return {
            std::unique_lock<std::mutex>& lock;
            Module& m;
            CK_SESSION_HANDLE h;
            OperationKind kind;
            const std::shared_ptr<CryptoOperation>& op;
            bool& keep;
            ~Return() {
                lock.lock();
                m.EndStep(h, kind, op, keep);
            }
        };
        // The unlock must come before give_back is built. On exit give_back is destroyed first,
        // relocking for EndStep, and then lock's own destructor releases the mutex again.
        lock.unlock();
        Return give_back{lock, m, h, kind, op, keep};
        return body(*op, keep);
    });
}

// A step's result leaves the operation running after a length query (CKR_OK with no output
// buffer) or a short buffer, or when the call did not belong to the operation's mode.
bool Keeps(CK_RV rv, const void* out) {
    // For example, C_Sign with a null output buffer returns CKR_OK with the required length, and
    // the operation stays so that the caller can repeat the call with a buffer. Any other error,
    // or output actually written, ends it.
    return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !out) || rv == CKR_OPERATION_ACTIVE;
}

CK_RV Single(CK_SESSION_HANDLE h, OperationKind kind, CK_BYTE_PTR in, CK_ULONG in_len,
             CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return Step(h, kind, [&](CryptoOperation& op, bool& keep) {
        CK_RV rv = op.Single(in, in_len, out, out_len);
        keep = Keeps(rv, out);
        return rv;
    });
}

CK_RV Update(CK_SESSION_HANDLE h, OperationKind kind, CK_BYTE_PTR in, CK_ULONG in_len) {
    return Step(h, kind, [&](CryptoOperation& op, bool& keep) {
        CK_RV rv = op.Update(in, in_len);
        // Any failed update ends the whole operation; only CKR_OK keeps it running.
        keep = rv == CKR_OK;
        return rv;
    });
}

CK_RV Final(CK_SESSION_HANDLE h, OperationKind kind, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return Step(h, kind, [&](CryptoOperation& op, bool& keep) {
        CK_RV rv = op.Final(out, out_len);
        keep = Keeps(rv, out);
        return rv;
    });
}

}  // namespace

extern "C" {

TARNEL_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
    return Init(h, OperationKind::kDigest, m, CK_INVALID_HANDLE);
}
TARNEL_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                             CK_ULONG_PTR out_len) {
    return Single(h, OperationKind::kDigest, in, in_len, out, out_len);
}
TARNEL_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {
    return Update(h, OperationKind::kDigest, in, in_len);
}
// Feeds a key into the session's digest through the module directly, not through Step.
TARNEL_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    return WithModule([&](Module& mod) { return mod.DigestKey(h, key); });
}
TARNEL_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return Final(h, OperationKind::kDigest, out, out_len);
}

TARNEL_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OperationKind::kSign, m, key);
}
TARNEL_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                           CK_ULONG_PTR out_len) {
    return Single(h, OperationKind::kSign, in, in_len, out, out_len);
}
TARNEL_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {
    return Update(h, OperationKind::kSign, in, in_len);
}
TARNEL_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return Final(h, OperationKind::kSign, out, out_len);
}

TARNEL_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OperationKind::kVerify, m, key);
}
TARNEL_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG data_len,
                             CK_BYTE_PTR signature, CK_ULONG signature_len) {
    return Step(h, OperationKind::kVerify, [&](CryptoOperation& op, bool& keep) {
        CK_RV rv = op.Verify(data, data_len, signature, signature_len);
        // A wrong signature or any other result ends the verification. Only CKR_OPERATION_ACTIVE,
        // a call that did not belong to the operation's mode, keeps it.
        keep = rv == CKR_OPERATION_ACTIVE;
        return rv;
    });
}
TARNEL_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {
    return Update(h, OperationKind::kVerify, in, in_len);
}
TARNEL_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR signature,
                                  CK_ULONG signature_len) {
    // keep is never set, so the verification ends whatever the result.
    return Step(h, OperationKind::kVerify, [&](CryptoOperation& op, bool&) {
        return op.VerifyFinal(signature, signature_len);
    });
}

TARNEL_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OperationKind::kEncrypt, m, key);
}
TARNEL_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                              CK_ULONG_PTR out_len) {
    return Single(h, OperationKind::kEncrypt, in, in_len, out, out_len);
}
// Only the input is passed on; the output buffer and its length are left untouched.
TARNEL_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len,
                                    CK_BYTE_PTR, CK_ULONG_PTR) {
    return Update(h, OperationKind::kEncrypt, in, in_len);
}
TARNEL_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return Final(h, OperationKind::kEncrypt, out, out_len);
}

TARNEL_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OperationKind::kDecrypt, m, key);
}
TARNEL_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                              CK_ULONG_PTR out_len) {
    return Single(h, OperationKind::kDecrypt, in, in_len, out, out_len);
}
// As with encryption, the output buffer and its length are ignored.
TARNEL_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len,
                                    CK_BYTE_PTR, CK_ULONG_PTR) {
    return Update(h, OperationKind::kDecrypt, in, in_len);
}
TARNEL_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return Final(h, OperationKind::kDecrypt, out, out_len);
}

TARNEL_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub,
                                      CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv,
                                      CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR pub_key,
                                      CK_OBJECT_HANDLE_PTR priv_key) {
    return WithModule([&](Module& mod) {
        return mod.GenerateKeyPair(h, m, pub, pub_count, priv, priv_count, pub_key, priv_key);
    });
}

TARNEL_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    return WithModule([&](Module& mod) { return mod.CopyObject(h, object, templ, count, out); });
}

// With a null state buffer the module is asked for the length, as with any PKCS#11 length query.
TARNEL_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state,
                                        CK_ULONG_PTR length) {
    return WithModule([&](Module& mod) { return mod.OperationState(h, state, length); });
}
// The encryption and authentication key handles are not passed on; only the saved state is
// restored.
TARNEL_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state, CK_ULONG length,
                                        CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return WithModule([&](Module& mod) { return mod.SetOperationState(h, state, length); });
}

}  // extern "C"
