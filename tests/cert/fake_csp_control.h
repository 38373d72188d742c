// Control interface of the fake key-container module used by the import tests. Tests resolve
// these with dlsym from the same loaded instance the importer uses.
#pragma once

#include <p11-kit/pkcs11.h>
#include <stddef.h>

extern "C" {
// Back to one empty token in slot 1 (logged out, plenty of memory, RSA 512-4096, no faults).
typedef void (*FakeCspResetFn)(void);
// Sets a switch by name:
//   "capacity"        total public memory in bytes (every attribute value counts)
//   "write_protect"   1: creating objects and containers fails as on a write-protected card
//   "rsa_min", "rsa_max"  the RSA mechanism range
//   "fail_create_at"  the Nth C_CreateObject from now fails with CKR_DEVICE_MEMORY (0 = never)
//   "remove_after"    the token is removed after N more object-creating calls (0 = never)
//   "set_key_error"   CPSetKeyParam fails with this Windows error (0 = never)
//   "present"         0 removes the token, 1 inserts it
typedef void (*FakeCspSetFn)(const char* name, unsigned long value);
// Number of calls of a function by name since the reset ("C_CreateObject", "CPImportKey", ...).
typedef unsigned long (*FakeCspCallsFn)(const char* name);
// Number of objects on the token; with a container name, of that container only.
typedef unsigned long (*FakeCspCountFn)(const char* container);
// Adds an RSA private and public key of the given key spec to a container (a fresh modulus).
typedef void (*FakeCspAddKeyFn)(const char* container, unsigned long key_spec);
}
