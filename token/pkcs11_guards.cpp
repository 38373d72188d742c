// Session and search guards and the single-attribute read.
#include "token/pkcs11_guards.h"

namespace tarnel {

ScopedSession::ScopedSession(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) : functions_(functions) {
    // With no function list, no session is opened: result_ stays CKR_GENERAL_ERROR and the handle
    // stays 0.
    if (!functions_) return;
    result_ = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                        &handle_);
    // On failure the handle is zeroed, whatever the module wrote into it, because 0 is what tells
    // the destructor there is no session to close.
    if (result_ != CKR_OK) handle_ = 0;
}

ScopedSession::~ScopedSession() {
    if (functions_ && handle_) (void)functions_->C_CloseSession(handle_);
}

ObjectSearch::ObjectSearch(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                           std::span<CK_ATTRIBUTE> templ)
    : functions_(functions), session_(session) {
    if (functions_ == nullptr || functions_->C_FindObjectsInit == nullptr ||
        functions_->C_FindObjects == nullptr || functions_->C_FindObjectsFinal == nullptr)
        return;
    // An empty template is passed as null with a count of 0, which matches every object.
    init_result_ = functions_->C_FindObjectsInit(session_, templ.empty() ? nullptr : templ.data(),
                                                 static_cast<CK_ULONG>(templ.size()));
    result_ = init_result_;
    // Only a search that started is active, so C_FindObjectsFinal is never called for one that did
    // not.
    active_ = init_result_ == CKR_OK;
}

ObjectSearch::~ObjectSearch() {
    Finish();
}

bool ObjectSearch::Next(CK_OBJECT_HANDLE* object) {
    // After 200,000 objects, Next stops even if the module keeps answering; result() then keeps
    // the last call's value.
    if (!active_ || returned_ >= kMaxObjects) return false;
    // A module that fails or finds nothing may still have written the buffer: the caller's
    // handle is set only for an object actually returned.
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    result_ = functions_->C_FindObjects(session_, &found, 1, &count);
    // CKR_OK with a count of 0 is the normal end. Any count other than 1 is also taken as the end.
    if (result_ != CKR_OK || count != 1) return false;
    ++returned_;
    *object = found;
    return true;
}

std::vector<CK_OBJECT_HANDLE> ObjectSearch::Take(std::size_t max) {
    std::vector<CK_OBJECT_HANDLE> out;
    CK_OBJECT_HANDLE h = 0;
    while (out.size() < max && Next(&h)) out.push_back(h);
    return out;
}

void ObjectSearch::Finish() {
    // active_ is cleared first, so the destructor running after an explicit Finish does not end
    // the search twice.
    if (!active_) return;
    active_ = false;
    (void)functions_->C_FindObjectsFinal(session_);
}

CK_RV ReadAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>* value) {
    value->clear();
    if (!functions) return CKR_ARGUMENTS_BAD;
    // The first pass has a null pValue, so the module only reports the length.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = functions->C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) return rv;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > kMaxAttributeLength)
        return CKR_GENERAL_ERROR;
    // The module is still told the length from the first pass. The extra zero byte lies outside
    // that length and is dropped by the resize.
    std::vector<std::uint8_t> buffer(a.ulValueLen + 1, 0);
    a.pValue = buffer.data();
    rv = functions->C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) return rv;
    // A second reply longer than the first is rejected rather than trusted.
    if (a.ulValueLen > buffer.size() - 1) return CKR_GENERAL_ERROR;
    buffer.resize(a.ulValueLen);
    *value = std::move(buffer);
    return CKR_OK;
}

void DestroyObjects(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                    std::span<const CK_OBJECT_HANDLE> objects) {
    if (!functions) return;
    // Every object is attempted; one failed destroy does not stop the others.
    for (CK_OBJECT_HANDLE h : objects) (void)functions->C_DestroyObject(session, h);
}

}  // namespace tarnel
