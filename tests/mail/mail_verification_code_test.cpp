/*
 * Checks how a one-time code is found in a mail's subject and text, and how that search is applied
 * to a stored mail item. The first table fixes which words and digit patterns make a code and how
 * markup is reduced to text beforehand. The later tests fix the length limit of a search, the
 * difference between reading the plain body and the HTML body, and that the answer follows the
 * item's current text.
 */
#include "data/mail/reading/mail_verification_code.h"

#include "data/mail/records/mail_item.h"
#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

TEST(FindMailVerificationCode, RealLookingMessages)
{
    struct Case {
        const char* name;
        QString subject;
        QString text;
        std::optional<QString> code;
    };
    // Wraps the expected text in the optional type the search returns, so that rows with and
    // without a code read alike.
    const auto code = [](const char* text) { return std::optional<QString>(QString::fromUtf8(text)); };
    // Four digits count only near a keyword: "login PIN is 4821" gives a code, "order #4821" does
    // not. Nine digits give none, not even a shorter part of them. Codes with letters depend on
    // the mix, as AB12 fails and AB123 passes. Tags vanish without leaving a word boundary between
    // table cells, and text inside a style element is searched while comments are not. If subject
    // and body both hold a code, the subject's is returned.
    const Case cases[] = {
        {"code in the subject, empty text", QStringLiteral("Your verification code: 482913"), QString(),
         code("482913")},
        {"mixed case kept as written", QStringLiteral("Sign in to Acme"),
         QStringLiteral("Hi Ann,\n\nYour sign-in code is 7H3KQ9.\n\nIt expires in 10 minutes."), code("7H3KQ9")},
        {"adjacent paragraphs read as one run", QStringLiteral("Acme account"),
         QStringLiteral("<p>Your verification code:</p><p>551203</p><p>\u00a0</p><p>Do not share it.</p>"), code("551203")},
        {"four digits after a keyword", QStringLiteral("Bank notice"), QStringLiteral("Your login PIN is 4821."),
         code("4821")},
        {"four digits without a keyword", QStringLiteral("Order update"),
         QStringLiteral("Your order #4821 ships today."), std::nullopt},
        {"code before 'is your' and a keyword", QStringLiteral("Welcome to Acme"),
         QStringLiteral("9931 is your confirmation code."), code("9931")},
        {"nine digits are never a code", QStringLiteral("Acme"),
         QStringLiteral("Your verification code is 123456789"), std::nullopt},
        {"a word after the keyword is skipped, the number found later", QStringLiteral("Acme"),
         QStringLiteral("Your verification code below: 246810"), code("246810")},
        {"two letters and two digits are skipped", QStringLiteral("Acme"), QStringLiteral("Security code: AB12"),
         std::nullopt},
        {"two letters and three digits are a code", QStringLiteral("Acme"), QStringLiteral("Security code: AB123"),
         code("AB123")},
        {"keyword inside a longer word", QStringLiteral("Acme"), QStringLiteral("Reconfirm with 583920 today"),
         code("583920")},
        {"glued to a word fails the boundary", QStringLiteral("Acme"),
         QStringLiteral("<td>Your passcode</td><td>Code884422</td>"), std::nullopt},
        {"no-break spaces are white space", QStringLiteral("Acme"),
         QStringLiteral("Your&nbsp;verification&nbsp;code&nbsp;is&nbsp;620417"), code("620417")},
        {"comments are dropped", QStringLiteral("Acme"),
         QStringLiteral("<!-- sign-in 999999 --><p>Sign-in code: 314159</p>"), code("314159")},
        {"number before a keyword", QStringLiteral("Acme"), QStringLiteral("Enter 730211 on the login page."),
         code("730211")},
        {"the subject wins over the body", QStringLiteral("Your login code 111222"),
         QStringLiteral("Verification code: 333444"), code("111222")},
        {"style text stays and is searched", QStringLiteral("Acme"),
         QStringLiteral("<style>/* otp 204060 */</style><p>Welcome</p>"), code("204060")},
        {"an ordinary letter", QStringLiteral("Lunch on Friday?"),
         QStringLiteral("Shall we meet at 12:30 at the usual place? Table for 4."), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findMailVerificationCode(c.subject, c.text), c.code);
    }
}

TEST(FindMailVerificationCode, SearchesAtMost200000Characters)
{
    const QString subject = QStringLiteral("Your verification code 123456");
    // Subject and text are joined by one character, which is the extra 1. The subject has 29
    // characters, so the text may be the limit less 30.
    const qsizetype fill = kMaxVerificationSearchLength - subject.size() - 1;
    EXPECT_EQ(findMailVerificationCode(subject, QString(fill, u'x')), QStringLiteral("123456"));
    // One character more and there is no result, although the code stands in the subject: text
    // over the limit is not cut to fit but left unsearched.
    EXPECT_EQ(findMailVerificationCode(subject, QString(fill + 1, u'x')), std::nullopt);
    // Markup does not count: the limit is on the text content.
    EXPECT_EQ(findMailVerificationCode(subject, QStringLiteral("<b></b>") + QString(fill, u'x')),
              QStringLiteral("123456"));
}

TEST(MailVerificationCodeOf, HtmlOnlyCodesReachTheListButNotTheOpenMessage)
{
    // The subject has a keyword but no number, and the plain body has neither, so the code can
    // only come from the HTML body.
    const MailItem message(MailItem::Fields{
        .subject = QStringLiteral("Acme sign-in"),
        .body = QStringLiteral("Open this message in a browser that shows HTML."),
        .htmlBody = QStringLiteral("<p>Your one-time passcode is <b>808132</b></p>"),
        .uid = 7,
        .uidValidity = 1,
    });
    EXPECT_EQ(mailVerificationCodeOf(message, MailCodeSource::plainBody), std::nullopt);
    EXPECT_EQ(mailVerificationCodeOf(message, MailCodeSource::plainAndHtmlBody), QStringLiteral("808132"));
    // Asked again (as a repainted tile does), and for a record of the same identity with other text.
    EXPECT_EQ(mailVerificationCodeOf(message, MailCodeSource::plainAndHtmlBody), QStringLiteral("808132"));
    // The copy keeps uid and uidValidity and changes only the HTML. An answer remembered by
    // identity alone would still be 808132 here.
    MailItem::Fields changed = message.fields();
    changed.htmlBody = QStringLiteral("<p>Your one-time passcode is <b>111999</b></p>");
    EXPECT_EQ(mailVerificationCodeOf(MailItem(changed), MailCodeSource::plainAndHtmlBody), QStringLiteral("111999"));
}

}  // namespace
