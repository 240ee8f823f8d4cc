/*
 * Checks how a List-Unsubscribe header is read: which links are kept, which single mail address
 * and subject an unsubscribe message would use, and when a mail item counts as a subscription.
 * Unusable entries are passed over without an error, so a header with nothing usable gives an
 * empty list, no request and no subscription. The tables put good and bad entries side by side to
 * show that a bad one does not spoil the rest.
 */
#include "data/mail/records/mail_unsubscribe.h"

#include "data/mail/records/mail_item.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

// Flattens the destinations to strings, so that order, repeats and the normalised spelling can be
// compared in one go.
QStringList destinationsOf(const QString& header)
{
    QStringList out;
    for (const UnsubscribeDestination& destination : extractUnsubscribeDestinations(header))
        out << destination.uri.toString();
    return out;
}

TEST(ExtractUnsubscribeDestinations, KeepsHttpsAndMailtoInHeaderOrder)
{
    const QString longPath = QStringLiteral("https://x.test/") + QString(2048 - 15, QLatin1Char('a'));
    ASSERT_EQ(longPath.size(), 2048);
    struct Case {
        const char* name;
        QString header;
        QStringList expected;
    };
    // An entry has to stand in angle brackets, and blanks just inside them are trimmed. Port 443
    // may be written out and stays in the link, while another port drops it. With doubled brackets
    // the innermost pair counts, and the 2049-character row is the longest link plus one letter.
    const Case cases[] = {
        {"both, in order", QStringLiteral("<mailto:leave@list.test?subject=bye>, <https://list.test/u?id=1>"),
         {QStringLiteral("mailto:leave@list.test?subject=bye"), QStringLiteral("https://list.test/u?id=1")}},
        {"same link twice", QStringLiteral("<https://list.test/u>,<https://list.test/u>"), {QStringLiteral("https://list.test/u")}},
        {"blanks inside the brackets", QStringLiteral("< https://list.test/u >"), {QStringLiteral("https://list.test/u")}},
        {"port 443 written out", QStringLiteral("<https://list.test:443/u>"), {QStringLiteral("https://list.test:443/u")}},
        {"schemes in capitals", QStringLiteral("<HTTPS://list.test/u>"), {QStringLiteral("https://list.test/u")}},
        {"dropped: http, other port, user info, fragment, ftp",
         QStringLiteral("<http://list.test/u>, <https://list.test:8443/u>, <https://me@list.test/u>, "
                        "<https://list.test/u#x>, <ftp://list.test/u>"),
         {}},
        {"dropped: https without host, mailto without @, unparsable",
         QStringLiteral("<https:///path>, <mailto:nobody>, <https://exa mple.test/>"), {}},
        {"text outside brackets ignored", QStringLiteral("leave@list.test, https://list.test/u"), {}},
        {"2048 characters kept", QLatin1Char('<') + longPath + QLatin1Char('>'), {longPath}},
        {"2049 characters dropped", QLatin1Char('<') + longPath + QStringLiteral("b>"), {}},
        {"line break inside dropped", QStringLiteral("<https://list.test/\r\nu>"), {}},
        {"nested brackets take the inner run", QStringLiteral("<<https://list.test/u>>"), {QStringLiteral("https://list.test/u")}},
        {"empty", QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(destinationsOf(c.header), c.expected);
    }
    const auto both = extractUnsubscribeDestinations(QStringLiteral("<MAILTO:a@b.test>, <https://b.test/>"));
    // Stops the test here if an entry is missing, since the next lines index the list.
    ASSERT_EQ(both.size(), 2);
    // The scheme was written in capitals, so this also shows that the kind does not depend on its
    // case.
    EXPECT_TRUE(both[0].isEmail());
    EXPECT_FALSE(both[1].isEmail());
}

TEST(ExtractUnsubscribeEmailRequest, AddressAndSubject)
{
    struct Case {
        const char* name;
        QString header;
        std::optional<UnsubscribeEmailRequest> expected;
    };
    const QString subject130 = QString(130, QLatin1Char('s'));
    // U+1F600, two UTF-16 units, at units 120 and 121 or at 119 and 120.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The cut after 120 units would fall between the two halves of the emoji. Half a pair is not
    // valid text, so the whole emoji goes and 119 letters remain.
    const QString pairAcrossTheCut = QString(119, QLatin1Char('s')) + QStringLiteral("%F0%9F%98%80tail");
    // 118 letters and the pair make exactly 120 units, so the emoji is kept and just "tail" is
    // lost.
    const QString pairBeforeTheCut = QString(118, QLatin1Char('s')) + QStringLiteral("%F0%9F%98%80tail");
    // A missing subject, or one left blank after decoding, becomes "Unsubscribe". An entry must
    // come down to one recipient: a,b is passed over, while one address written twice in different
    // case counts as one and keeps its first spelling. Decoding comes before the address is
    // checked, so %0D%0A is refused as a line break, and %FF is refused because it is not valid
    // UTF-8. In subjects, runs of blanks and line breaks shrink to one space.
    const Case cases[] = {
        {"plain", QStringLiteral("<mailto:leave@list.test>"),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QStringLiteral("Unsubscribe")}},
        {"percent-encoded plus is decoded", QStringLiteral("<mailto:list%2Bunsub@example.com?subject=Remove%20me>"),
         UnsubscribeEmailRequest{QStringLiteral("list+unsub@example.com"), QStringLiteral("Remove me")}},
        {"two addresses are refused", QStringLiteral("<mailto:a@list.test,b@list.test>"), std::nullopt},
        {"a list of addresses is passed over for a single one",
         QStringLiteral("<mailto:a@list.test;b@list.test;c@list.test>, <mailto:leave@list.test>"),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QStringLiteral("Unsubscribe")}},
        {"one address written twice is one recipient", QStringLiteral("<mailto:leave@list.test,LEAVE@list.test>"),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QStringLiteral("Unsubscribe")}},
        {"https first, mailto still found", QStringLiteral("<https://list.test/u>, <mailto:leave@list.test>"),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QStringLiteral("Unsubscribe")}},
        {"an invalid mailto is passed over",
         QStringLiteral("<mailto:bad%20address@list.test>, <mailto:good@list.test?subject=x>"),
         UnsubscribeEmailRequest{QStringLiteral("good@list.test"), QStringLiteral("x")}},
        {"encoded line break in the address never gets through",
         QStringLiteral("<mailto:a@list.test%0D%0ABcc:evil@x.test>"), std::nullopt},
        {"broken percent escapes", QStringLiteral("<mailto:a%ZZ@list.test>, <mailto:a%FF@list.test>"), std::nullopt},
        {"subject of blanks and line breaks", QStringLiteral("<mailto:leave@list.test?subject=%20%0D%0A%09%20>"),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QStringLiteral("Unsubscribe")}},
        {"subject runs collapsed", QStringLiteral("<mailto:leave@list.test?subject=Stop%0D%0A%0D%0Anow%20%20please>"),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QStringLiteral("Stop now please")}},
        {"subject cut to 120", QStringLiteral("<mailto:leave@list.test?subject=") + subject130 + QLatin1Char('>'),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), subject130.left(120)}},
        {"a pair the cut would split goes whole",
         QStringLiteral("<mailto:leave@list.test?subject=") + pairAcrossTheCut + QLatin1Char('>'),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QString(119, QLatin1Char('s'))}},
        {"a pair ending at the cut stays",
         QStringLiteral("<mailto:leave@list.test?subject=") + pairBeforeTheCut + QLatin1Char('>'),
         UnsubscribeEmailRequest{QStringLiteral("leave@list.test"), QString(118, QLatin1Char('s')) + smile}},
        {"https only", QStringLiteral("<https://list.test/u>"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = extractUnsubscribeEmailRequest(c.header);
        // An assertion that ends the test, because the block below reads both optionals and may do
        // so only when both hold a value.
        ASSERT_EQ(request.has_value(), c.expected.has_value());
        if (request) {
            EXPECT_EQ(request->address, c.expected->address);
            EXPECT_EQ(request->subject, c.expected->subject);
        }
    }
}

TEST(MailItemIsSubscription, NeedsAUsableDestination)
{
    // Sets only the header, so the answer can depend on nothing else in the item.
    const auto item = [](const QString& header) {
        MailItem::Fields fields;
        fields.listUnsubscribe = header;
        return MailItem(fields);
    };
    EXPECT_TRUE(item(QStringLiteral("<mailto:leave@list.test>")).isSubscription());
    // One usable link is enough; the plain http link beside it is ignored.
    EXPECT_TRUE(item(QStringLiteral("<http://list.test/u>, <https://list.test/u>")).isSubscription());
    EXPECT_FALSE(item(QStringLiteral("<http://list.test/u>")).isSubscription());
    EXPECT_FALSE(item(QString()).isSubscription());
    // Not a stored key: the record keeps its 22.
    EXPECT_EQ(item(QStringLiteral("<mailto:leave@list.test>")).toJson().size(), 22u);
}

}  // namespace
