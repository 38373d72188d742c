// Fresh GUID strings that name key containers and certificate identifiers.
#pragma once

#include <string>

namespace tarnel {

// A new random GUID as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X": 36 upper-case
// characters. Empty when no GUID could be made.
std::string NewGuidName();

}  // namespace tarnel
