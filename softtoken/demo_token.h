// Realistic demo contents for a software token, made with OpenSSL at run time: key pairs with
// certificates in named containers, a CA certificate, a data object, a certificate that expires
// soon and an expired one.
#pragma once

#include "softtoken/token_model.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

constexpr char kDemoLabel[] = "TARNEL MERIDIAN";
constexpr char kDemoUserPin[] = "123456";
constexpr char kDemoSoPin[] = "12345678";

// Adds the demo objects to a freshly initialized token whose token key is given.
void AddDemoObjects(TokenRecord& token, const SecureBuffer& token_key);

}  // namespace tarnel::softtoken
