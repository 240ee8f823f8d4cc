#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(DecodeStrictUtf8, AcceptsOnlyWhollyValidInput)
{
    const std::pair<QByteArray, std::optional<QString>> cases[] = {
        {QByteArray(), QString()},
        {QByteArray("plain"), QStringLiteral("plain")},
        {QByteArray("\xE2\x82\xAC 5"), QStringLiteral("€ 5")},
        {QByteArray("\xF0\x9F\x93\xA7"), QStringLiteral("📧")},
        {QByteArray("\xEF\xBB\xBFxml"), QStringLiteral("xml")},
        {QByteArray("a \xEF\xBF\xBD sent as such"), QStringLiteral("a \uFFFD sent as such")},
        {QByteArray("ends inside \xE2\x82"), std::nullopt},
        {QByteArray("\xF0\x9F\x93"), std::nullopt},
        {QByteArray("\xC3\x28"), std::nullopt},
        {QByteArray("\xC0\xAF"), std::nullopt},      // overlong
        {QByteArray("\xED\xA0\x80"), std::nullopt},  // a surrogate
        {QByteArray("\xFF"), std::nullopt},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(decodeStrictUtf8(bytes), expected) << bytes.toHex(' ').toStdString();
}

}  // namespace
