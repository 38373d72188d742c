// GUID names from QUuid.
#include "cert/guid_name.h"

#include <QUuid>
#include <cstdio>

namespace tarnel {

// The result is either empty or exactly 36 characters; callers can test for empty to detect
// failure.
std::string NewGuidName() {
    const QUuid id = QUuid::createUuid();
    if (id.isNull()) return {};
    char text[40] = {};
    const int n =
        std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      id.data1, id.data2, id.data3, id.data4[0], id.data4[1], id.data4[2],
                      id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
    // snprintf returns the length it formatted. Anything but 36 means a failed or cut-off format,
    // so the result is empty, as it is for a null id.
    return n == 36 ? std::string(text, 36) : std::string();
}

}  // namespace tarnel
