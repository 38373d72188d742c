// An in-process PKCS#11 module for the browser tests: readers, tokens and objects held in memory,
// a CK_FUNCTION_LIST whose entries act on them, call counters and switches that make single
// calls fail the way broken modules do.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnel::testing {

using Bytes = std::vector<CK_BYTE>;

Bytes ToBytes(const std::string& text);
Bytes UlongBytes(CK_ULONG value);
Bytes BoolBytes(bool value);

struct FakeObject {
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    FakeObject& Set(CK_ATTRIBUTE_TYPE type, Bytes value) {
        attributes[type] = std::move(value);
        return *this;
    }
};

struct FakeSlot {
    bool present = true;
    CK_TOKEN_INFO info{};
    std::map<CK_OBJECT_HANDLE, FakeObject> objects;
};

class FakePkcs11 {
public:
    FakePkcs11();  // becomes the instance the function list acts on
    ~FakePkcs11();
    FakePkcs11(const FakePkcs11&) = delete;
    FakePkcs11& operator=(const FakePkcs11&) = delete;

    CK_FUNCTION_LIST* functions();

    // Adds a slot with a present token labelled label (blank-padded to 32 bytes).
    FakeSlot& AddToken(CK_SLOT_ID slot, const std::string& label);
    // Adds an object and returns its handle (handles are unique over all readers).
    CK_OBJECT_HANDLE AddObject(CK_SLOT_ID slot, FakeObject object);

    std::map<CK_SLOT_ID, FakeSlot> readers;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    std::vector<CK_FLAGS> open_flags;  // flags of every C_OpenSession

    // Counters.
    std::map<std::string, int> calls;
    int total_calls() const;
    int active_searches = 0;

    // Broken-module switches.
    std::set<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE>> fail_reads;    // GENERAL_ERROR
    std::set<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE>> huge_lengths;  // absurd length
    bool fail_open_session = false;
    bool fail_find_init = false;

    // Entry points (static, act on the current instance).
    struct Search {
        std::vector<CK_OBJECT_HANDLE> found;
        std::size_t next = 0;
    };
    std::map<CK_SESSION_HANDLE, Search> searches;
    CK_SESSION_HANDLE next_session = 100;
    CK_OBJECT_HANDLE next_object = 1000;
};

}  // namespace tarnel::testing
