// The pieces every desktop sign-in shares: random values, PKCE, encodings and
// the token reply rules.

#include "data/accounts/desktop_oauth.h"
#include "data/accounts/google_desktop_oauth.h"

#include "core/errors.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Calls the sign-in helpers directly with fixed inputs, without a browser, a server or an event
// loop. The first tests cover what goes out: random values, the code challenge and the encoded
// fields. The next ones cover what comes back, namely how values are compared, how a callback
// query is decoded and which token replies are accepted. The last pins the sentences shown to the
// user for a Google failure. Most of the input rules sit in tables, where nullopt stands for a
// refusal, so a new rule usually means a new row.
TEST(DesktopOAuth, RandomValuesAre43Base64UrlCharactersAndNeverRepeat)
{
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString value = randomOAuthValue();
        // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without
        // padding.
        ASSERT_EQ(value.size(), 43);
        for (const QChar c : value)
            ASSERT_TRUE(c.isLetterOrNumber() || c == u'-' || c == u'_') << value.toStdString();
        seen.insert(value);
    }
    // A set keeps equal values once, so a single repeat would leave fewer than 200.
    EXPECT_EQ(seen.size(), 200);
}

// A known pair fixes the whole computation: SHA-256 over the verifier's characters as they stand,
// not over the bytes they encode, then base64url without padding.
TEST(DesktopOAuth, CodeChallengeIsTheS256OfTheVerifier)
{
    // The example pair of RFC 7636, appendix B.
    EXPECT_EQ(pkceCodeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(DesktopOAuth, FieldsAreQueryEncodedInOrder)
{
    // A space becomes a plus sign, so a real plus has to become %2B to stay distinct. Names are
    // escaped like values, which keeps the & and = in a&b=c from splitting the field. The é is
    // written as its two UTF-8 bytes, while ~ and . stay as they are.
    EXPECT_EQ(encodeOAuthFields({{QStringLiteral("scope"), QStringLiteral("openid email https://mail.google.com/")},
                                 {QStringLiteral("prompt"), QStringLiteral("select_account consent")},
                                 {QStringLiteral("a&b=c"), QStringLiteral("x+y~z.é")}}),
              QByteArray("scope=openid+email+https%3A%2F%2Fmail.google.com%2F&prompt=select_account+consent"
                         "&a%26b%3Dc=x%2By~z.%C3%A9"));
    // A query already in the address is kept, and the new fields are joined on with an ampersand.
    EXPECT_EQ(withOAuthQuery(QUrl(QStringLiteral("https://h.example/auth?tenant=1")),
                             {{QStringLiteral("state"), QStringLiteral("s t")}})
                  .toEncoded(),
              QByteArray("https://h.example/auth?tenant=1&state=s+t"));
}

TEST(DesktopOAuth, ConstantTimeEquality)
{
    EXPECT_TRUE(constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abc")));
    EXPECT_FALSE(constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abd")));
    // A prefix is not a match: differing lengths make the values unequal, and two empty strings
    // are equal.
    EXPECT_FALSE(constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abcd")));
    EXPECT_FALSE(constantTimeEquals(QString(), QStringLiteral("a")));
    EXPECT_TRUE(constantTimeEquals(QString(), QString()));
}

TEST(DesktopOAuth, CallbackQueriesDecodeEveryValueOrNothing)
{
    struct Case {
        const char* target;
        std::optional<OAuthCallbackQuery> expected;
    };
    // Repeated names gather their values in order, which lets a caller notice a doubled state. The
    // empty part in && is skipped, and a name without = has an empty value. One bad escape, a
    // cut-off UTF-8 sequence or a raw non-ASCII byte rejects the whole query with nullopt, which
    // differs from the empty result for a bare slash.
    const Case cases[] = {
        {"/", OAuthCallbackQuery{}},
        {"/?code=a%2Fb&state=s+t", OAuthCallbackQuery{{"code", {"a/b"}}, {"state", {"s t"}}}},
        {"/?state=1&state=2&&error", OAuthCallbackQuery{{"state", {"1", "2"}}, {"error", {""}}}},
        {"/?e=%C3%A9", OAuthCallbackQuery{{"e", {QStringLiteral("é")}}}},
        {"/?code=%zz", std::nullopt},
        {"/?code=%C3", std::nullopt},
        {"/?code=\xC3\xA9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(decodeOAuthCallbackQuery(QByteArrayView(c.target)), c.expected);
    }
}

TEST(DesktopOAuth, TokenRepliesAreCheckedStrictly)
{
    // A fixed instant makes the expiry exact: 12:00 plus 3600 s is 13:00.
    const Instant now = DateTime::utc(2024, 6, 1, 12).instant;
    struct Case {
        const char* reply;
        std::optional<std::chrono::seconds> expiresIn;  // none: refused
        std::optional<QString> refreshToken = std::nullopt;
    };
    // The lifetime must be a JSON number from above zero up to 86400, one day; 86401 is refused,
    // and so are the string "3600" and true. Fractions are cut, not rounded: 3599.9 gives 3599. A
    // null refresh token counts as absent, but one of another type spoils the whole reply, as does
    // an empty access token.
    const Case cases[] = {
        {R"({"access_token":"a","expires_in":3600,"refresh_token":"r"})", 3600s, QStringLiteral("r")},
        {R"({"access_token":"a","expires_in":86400})", 86400s},
        {R"({"access_token":"a","expires_in":3599.9,"refresh_token":null})", 3599s},
        {R"({"access_token":"a","expires_in":86401})", std::nullopt},
        {R"({"access_token":"a","expires_in":0})", std::nullopt},
        {R"({"access_token":"a","expires_in":-5})", std::nullopt},
        {R"({"access_token":"a","expires_in":"3600"})", std::nullopt},
        {R"({"access_token":"a","expires_in":true})", std::nullopt},
        {R"({"access_token":"a"})", std::nullopt},
        {R"({"access_token":"","expires_in":60})", std::nullopt},
        {R"({"access_token":7,"expires_in":60})", std::nullopt},
        {R"({"access_token":"a","expires_in":60,"refresh_token":5})", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Json reply = parseJson(QByteArray(c.reply));
        if (!c.expiresIn) {
            try {
                // The text passed in becomes the message of the FormatException, which is how each
                // provider words its own refusal.
                readDesktopTokenReply(reply, now, QStringLiteral("Google did not issue a valid mail token"));
                ADD_FAILURE() << "accepted";
            } catch (const FormatException& error) {
                EXPECT_EQ(error.toString(), QStringLiteral("FormatException: Google did not issue a valid mail token"));
            }
            continue;
        }
        const DesktopOAuthToken token = readDesktopTokenReply(reply, now, QString());
        EXPECT_EQ(token.accessToken, QStringLiteral("a"));
        EXPECT_EQ(token.refreshToken, c.refreshToken);
        EXPECT_EQ(token.expiresAt, DateTime(now + *c.expiresIn, true));
    }
}

TEST(DesktopOAuth, GoogleExplanationsByStageAndCode)
{
    struct Case {
        const char* stage;
        const char* code;
        const char* sentence;
    };
    // The stage changes the sentence: invalid_grant reads differently at the token exchange and at
    // authorization. A known code without a sentence of its own, such as server_error, is quoted
    // as the reference. An unknown one is replaced by oauth_error, so made_up never reaches the
    // user. Codes match by exact case, which is why Access_Denied counts as unknown.
    const Case cases[] = {
        {"token_exchange", "invalid_grant",
         "Google received the browser return, but rejected the one-time code. Restart sign-in and complete it once in "
         "the same browser session."},
        {"token_exchange", "unauthorized_client",
         "Google received the browser return, but rejected the Desktop OAuth client at token exchange. Check that the "
         "ID belongs to an enabled Desktop app client."},
        {"token_exchange", "server_error",
         "Google received the browser return, but token exchange failed (reference: server_error). Check the Desktop "
         "client type and loopback redirect."},
        {"token_exchange", "made_up",
         "Google received the browser return, but token exchange failed (reference: oauth_error). Check the Desktop "
         "client type and loopback redirect."},
        {"authorization", "access_denied",
         "Google did not authorize Quillet Pro. If the OAuth app is in Testing, confirm this test account is listed as "
         "a test user, then retry consent."},
        {"authorization", "invalid_grant",
         "Google rejected the one-time sign-in code or refresh grant. Restart sign-in and complete it once in the same "
         "browser session."},
        {"authorization", "temporarily_unavailable", "Google sign-in is temporarily unavailable. Wait briefly and retry."},
        {"authorization", "Access_Denied",
         "Google sign-in failed (reference: oauth_error). Check the OAuth client and consent configuration."},
    };
    for (const Case& c : cases) {
        // Both parts go into the trace, because the stage or the code alone occurs in several
        // rows.
        SCOPED_TRACE(std::string(c.stage) + "/" + c.code);
        EXPECT_EQ(googleDesktopOAuthStageExplanation(QString::fromLatin1(c.stage), QString::fromLatin1(c.code)),
                  QString::fromLatin1(c.sentence));
    }
}
