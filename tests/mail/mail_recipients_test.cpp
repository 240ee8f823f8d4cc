/*
 * Checks how typed recipient text becomes address lists, how To, Cc and Bcc are combined, and whom
 * a reply to all goes to. Tables of inputs and expected results carry most of the work, with
 * single checks beside them where long lists are generated. Refusals go through a helper that
 * turns the thrown FormatException into its sentence, so a row can state the exact wording. Limits
 * are tried on both sides: 100 addresses pass and 101 fail, within one field and over the fields
 * together.
 */
#include "data/mail/records/mail_recipients.h"

#include "core/errors.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

// The sentence a parse fails with, or none.
std::optional<QString> failureOf(const std::function<void()>& parse)
{
    // Only FormatException is turned into a value. Another exception type leaves the helper and
    // fails the test, and input that is accepted gives nullopt, which never equals an expected
    // sentence.
    try {
        parse();
    } catch (const FormatException& error) {
        return error.message();
    }
    return std::nullopt;
}

QString addresses(int count, const QString& prefix = QStringLiteral("user"))
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("%1%2@example.com").arg(prefix).arg(i);
    return list.join(QStringLiteral(", "));
}

TEST(ParseMailRecipients, Fields)
{
    struct Case {
        QString text;
        QStringList expected;
    };
    // Blank text is an empty list and not an error. Comma and semicolon both separate, and of two
    // spellings that differ only in case the first is kept as written.
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral("   "), {}},
        {QStringLiteral(" a@x.com "), {QStringLiteral("a@x.com")}},
        {QStringLiteral("a@x.com; b@y.org,c@z.net"), {QStringLiteral("a@x.com"), QStringLiteral("b@y.org"), QStringLiteral("c@z.net")}},
        {QStringLiteral("A@X.com, a@x.COM, b@y.org"), {QStringLiteral("A@X.com"), QStringLiteral("b@y.org")}},
        {QStringLiteral("list+tag@x.com"), {QStringLiteral("list+tag@x.com")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseMailRecipients(c.text), c.expected) << c.text.toStdString();

    // 150 entries are over the limit of 100 but are all one address, so repeats must be removed
    // before counting. Entry 0 is the lower-case spelling, which is why that one is expected.
    QStringList same;
    for (int i = 0; i < 150; ++i)
        same << (i % 2 ? QStringLiteral("Same@Example.com") : QStringLiteral("same@example.com"));
    EXPECT_EQ(parseMailRecipients(same.join(QLatin1Char(','))), QStringList{QStringLiteral("same@example.com")});
    EXPECT_EQ(parseMailRecipients(addresses(100)).size(), 100);
}

TEST(ParseMailRecipients, Failures)
{
    struct Case {
        QString text;
        QString sentence;
    };
    // An empty part between or after separators is refused, although wholly blank text is not. The
    // sentence quotes the trimmed part, or nothing after the colon when it is empty. Control
    // characters have a sentence of their own, which wins over the one for an invalid address.
    const Case cases[] = {
        {QStringLiteral("a@x.com,"), QStringLiteral("Invalid recipient email address: ")},
        {QStringLiteral("a@x.com, ,b@y.org"), QStringLiteral("Invalid recipient email address: ")},
        {QStringLiteral("a@x.com, not an address"), QStringLiteral("Invalid recipient email address: not an address")},
        {QStringLiteral("Sam <sam@x.com>"), QStringLiteral("Invalid recipient email address: Sam <sam@x.com>")},
        {QStringLiteral("a@x.com\r\nBcc: evil@y.org"), QStringLiteral("Recipient addresses cannot include control characters.")},
        {QStringLiteral("a@x.com\tb@y.org"), QStringLiteral("Recipient addresses cannot include control characters.")},
        {QStringLiteral("a@x.com\x7f"), QStringLiteral("Recipient addresses cannot include control characters.")},
        {addresses(101), QStringLiteral("A maximum of 100 recipients is supported.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { parseMailRecipients(c.text); }), c.sentence) << c.text.toStdString();
}

TEST(MailRecipientGroups, DuplicatesAcrossFieldsAndLimits)
{
    const MailRecipientGroups groups(QStringLiteral("a@x.com, b@y.org"), QStringLiteral("B@Y.org; c@z.net"),
                                     QStringLiteral("C@z.NET, d@w.io, a@X.com"));
    EXPECT_EQ(groups.to(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@y.org")}));
    EXPECT_EQ(groups.cc(), QStringList{QStringLiteral("c@z.net")});
    EXPECT_EQ(groups.bcc(), QStringList{QStringLiteral("d@w.io")});
    EXPECT_EQ(groups.all(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@y.org"), QStringLiteral("c@z.net"),
                                         QStringLiteral("d@w.io")}));

    // 60 and 40 make exactly 100, the largest total that passes.
    EXPECT_EQ(MailRecipientGroups(addresses(60), addresses(40, QStringLiteral("cc"))).cc().size(), 40);
    struct Case {
        QString to, cc, bcc;
        QString sentence;
    };
    // 60 and 41 make 101 while each field stays under 100, so these rows can only fail on the
    // total. Cc or Bcc alone is not enough without a To recipient.
    const Case cases[] = {
        {QString(), QStringLiteral("a@x.com"), QString(), QStringLiteral("Enter at least one To recipient.")},
        {QStringLiteral("  "), QString(), QString(), QStringLiteral("Enter at least one To recipient.")},
        {addresses(60), addresses(41, QStringLiteral("cc")), QString(), QStringLiteral("Maximum 100 total recipients.")},
        {addresses(60), QString(), addresses(41, QStringLiteral("bcc")), QStringLiteral("Maximum 100 total recipients.")},
        // The first field that fails decides, in the order To, Cc, Bcc.
        {QStringLiteral("bad"), QStringLiteral("also bad"), QString(), QStringLiteral("Invalid recipient email address: bad")},
        {QStringLiteral("a@x.com"), QStringLiteral("x@y.z\n"), QString(),
         QStringLiteral("Recipient addresses cannot include control characters.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { MailRecipientGroups(c.to, c.cc, c.bcc); }), c.sentence);
    // Repeats across fields do not count twice toward the limit.
    EXPECT_EQ(MailRecipientGroups(addresses(100), addresses(100)).cc().size(), 0);
}

TEST(ReplyAllRecipients, Choices)
{
    // Written in mixed case on purpose: the rows spell the same address in other ways, and it must
    // still be recognised and left out.
    const QString me = QStringLiteral("Me@Example.com");
    struct Case {
        const char* name;
        ReplyAllSource message;
        QStringList to;
        QStringList cc;
    };
    // Only the user's own address is removed, so a sender listed in To remains there even when
    // Reply-To takes the sender's place. In the last row the invalid "bad" is dropped without an
    // error, To is then empty, kim moves up from Cc, and the repeated kim does not come back in
    // Cc.
    const Case cases[] = {
        {"invalid Reply-To: the sender",
         {.senderAddress = QStringLiteral("sam@x.com"), .replyToAddress = QStringLiteral("not valid"),
          .to = {QStringLiteral("me@example.com"), QStringLiteral("pat@y.org")}},
         {QStringLiteral("sam@x.com"), QStringLiteral("pat@y.org")}, {}},
        {"valid Reply-To replaces the sender",
         {.senderAddress = QStringLiteral("sam@x.com"), .replyToAddress = QStringLiteral(" list@x.com "),
          .to = {QStringLiteral("me@example.com")}, .cc = {QStringLiteral("kim@z.net")}},
         {QStringLiteral("list@x.com")}, {QStringLiteral("kim@z.net")}},
        {"sender also in To stays",
         {.senderAddress = QStringLiteral("sam@x.com"), .replyToAddress = QStringLiteral("list@x.com"),
          .to = {QStringLiteral("SAM@x.com")}},
         {QStringLiteral("list@x.com"), QStringLiteral("SAM@x.com")}, {}},
        {"only Cc left: its first moves to To",
         {.senderAddress = QStringLiteral("me@example.com"), .to = {QStringLiteral("ME@example.com"), QStringLiteral("bad")},
          .cc = {QStringLiteral("kim@z.net"), QStringLiteral("lee@z.net"), QStringLiteral("kim@z.net")}},
         {QStringLiteral("kim@z.net")}, {QStringLiteral("lee@z.net")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MailRecipientGroups groups = replyAllRecipients(me, c.message);
        EXPECT_EQ(groups.to(), c.to);
        EXPECT_EQ(groups.cc(), c.cc);
        EXPECT_TRUE(groups.bcc().isEmpty());
    }
    // With nobody but the user left there is no first Cc to move up, so the call throws instead of
    // returning empty groups.
    EXPECT_EQ(failureOf([&] {
                  replyAllRecipients(me, {.senderAddress = QStringLiteral("me@example.com"),
                                          .to = {QStringLiteral(" me@EXAMPLE.com")}});
              }),
              QStringLiteral("Enter at least one To recipient."));
}

}  // namespace
