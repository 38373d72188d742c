// The software token's own attribute for key containers written through the provider entry
// points: the key spec (AT_KEYEXCHANGE 1 or AT_SIGNATURE 2) of a key or certificate object, a
// CK_ULONG. Any application may read it; only the provider sets it.
#pragma once

#include <p11-kit/pkcs11.h>

#define TARNEL_CKA_KEY_SPEC ((CK_ATTRIBUTE_TYPE)0x804E4B53UL)
