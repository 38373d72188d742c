// EC points in the forms modules store them, reduced to the form certificates give.
#include "browser/certificate_values.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

TEST(EcPoint, ReducedToTheCoordinates) {
    const QByteArray xy = QByteArray::fromHex("0102030405060708");
    const QByteArray raw = QByteArray::fromHex("04") + xy;
    struct Case {
        const char* what;
        QByteArray stored;
        QByteArray expected;
    } cases[] = {
        {"DER OCTET STRING around an uncompressed point", QByteArray::fromHex("0409") + raw, xy},
        {"uncompressed point", raw, xy},
        {"coordinates only", xy, xy},
        {"long-form length", QByteArray::fromHex("048109") + raw, xy},
        {"length that does not fit is left alone", QByteArray::fromHex("0420") + xy,
         QByteArray::fromHex("0420") + xy},
        {"compressed point is left alone", QByteArray::fromHex("0203040506"),
         QByteArray::fromHex("0203040506")},
        {"empty", QByteArray(), QByteArray()},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizeEcPoint(c.stored), c.expected) << c.what;
}

}  // namespace
}  // namespace tarnel
