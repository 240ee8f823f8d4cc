/*
 * Checks how links are found in mail text and which of them may be opened. The first test runs the
 * finder over plain text and compares each covered stretch with the URI made from it. The policy
 * tests put URIs through three separate yes-or-no checks and the label function. The opening tests
 * then run the asynchronous open functions against a fake launcher, so they can see both the URL
 * handed to the system and the failure raised. No state is shared between tests.
 */
#include "data/mail/reading/mail_links.h"

#include "core/errors.h"
#include "tests/support/coro.h"
#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

struct Found {
    QString text;  // the part of the text the link covers
    QString uri;
    friend bool operator==(const Found&, const Found&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Found.
// Without it a failed comparison would print raw bytes instead of the link.
void PrintTo(const Found& found, std::ostream* out) { *out << found.text.toStdString() << " -> " << found.uri.toStdString(); }

QList<Found> linksIn(const QString& text)
{
    QList<Found> found;
    for (const MailLinkMatch& match : findMailLinks(text))
        found.append({text.mid(match.start, match.end - match.start), match.uri});
    return found;
}

TEST(FindMailLinks, FindsTrimsAndDrops)
{
    struct Case {
        const char* name;
        QString text;
        QList<Found> expected;
    };
    // For links whose URI is exactly the text they cover. Capitals and leading zeros in a port
    // therefore have to come through unchanged.
    const auto same = [](const char* link) { return Found{QString::fromUtf8(link), QString::fromUtf8(link)}; };
    const Case cases[] = {
        {"www. before a full stop", QStringLiteral("See www.example.com."),
         {{QStringLiteral("www.example.com"), QStringLiteral("https://www.example.com")}}},
        {"parentheses around a link", QStringLiteral("(https://example.com/a)"), {same("https://example.com/a")}},
        {"balanced parentheses in the path", QStringLiteral("https://en.example.org/wiki/Mail_(protocol) here"),
         {same("https://en.example.org/wiki/Mail_(protocol)")}},
        {"square brackets", QStringLiteral("[https://example.com/x] and https://example.com/[a]"),
         {same("https://example.com/x"), same("https://example.com/[a]")}},
        {"every trailing mark", QStringLiteral("https://example.com/x?!;:,."), {same("https://example.com/x")}},
        {"brackets and marks interleaved", QStringLiteral("((https://example.com/a_(b)c))).) [https://example.com/x)]).]"),
         {same("https://example.com/a_(b)c"), same("https://example.com/x")}},
        {"a closing bracket whose partner is inside stays", QStringLiteral("https://example.com/(a)) https://example.com/a["),
         {same("https://example.com/(a)"), same("https://example.com/a[")}},
        {"a long run of brackets", QStringLiteral("https://example.com/(a") + QString(100000, u')'),
         {same("https://example.com/(a)")}},
        {"stops at quotes and angle brackets", QStringLiteral("<https://example.com/a>\"https://example.com/b\"'x"),
         {same("https://example.com/a"), same("https://example.com/b")}},
        {"stops at a no-break space and U+3000",
         QStringLiteral("https://example.com/a\u00a0b https://example.com/c\u3000d"),
         {same("https://example.com/a"), same("https://example.com/c")}},
        {"schemes and hosts in capitals", QStringLiteral("HTTPS://EXAMPLE.COM/A WWW.Example.com"),
         {same("HTTPS://EXAMPLE.COM/A"), {QStringLiteral("WWW.Example.com"), QStringLiteral("https://WWW.Example.com")}}},
        {"a long s is no s", QStringLiteral("http\u017F://example.com"), {}},
        {"plain http is found", QStringLiteral("go to http://example.com now"), {same("http://example.com")}},
        {"mailto needs no host", QStringLiteral("write to mailto:ann@example.com."), {same("mailto:ann@example.com")}},
        {"mailto with only a query", QStringLiteral("mailto:?subject=x"), {same("mailto:?subject=x")}},
        {"empty host", QStringLiteral("https:///path and http://"), {}},
        {"trims into its own scheme", QStringLiteral("mailto:."), {}},
        {"bad port does not parse",
         QStringLiteral("https://example.com:99999/x https://example.com:8a/ https://example.com:00065536/"), {}},
        // 2^64 + 443, which QUrl itself reads as port 443.
        {"a port past 64 bits does not parse", QStringLiteral("https://example.com:18446744073709552059/"), {}},
        {"a port is judged by its value, leading zeros aside",
         QStringLiteral("https://a.example:000443/ https://a.example:00443/ https://a.example:443/ "
                        "https://a.example:0000000000080/x"),
         {same("https://a.example:000443/"), same("https://a.example:00443/"), same("https://a.example:443/"),
          same("https://a.example:0000000000080/x")}},
        {"other schemes are no links", QStringLiteral("ftp://example.com javascript:alert(1) file:///etc/passwd"), {}},
        {"two in one line, in order", QStringLiteral("a https://one.example.com b www.two.example.com"),
         {same("https://one.example.com"),
          {QStringLiteral("www.two.example.com"), QStringLiteral("https://www.two.example.com")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares number, order, covered text and URI together. An empty expected list therefore
        // demands that nothing at all is found, not merely that the URI differs.
        EXPECT_EQ(linksIn(c.text), c.expected);
    }
}

TEST(MailLinkPolicy, Table)
{
    struct Case {
        const char* uri;
        bool browser;   // isSafeMailBrowserUrl
        bool download;  // isMailBrowserDownloadUrl
        bool external;  // isSafeExternalMailLink
    };
    // For the https rows the browser and external columns agree; the external check differs by
    // also taking mailto. Ports go by value: 000443 is 443 and passes, 0004430 is 4430 and is
    // refused, and 000065536 is above 65535 and does not parse. A URI that does not parse as https
    // is expected to count as a download. For mailto, blanks around the address are dropped, but a
    // blank or line break inside it is refused.
    const Case cases[] = {
        {"https://example.com/a", true, false, true},
        {"HTTPS://EXAMPLE.COM/A", true, false, true},
        {"https://example.com:443/a", true, false, true},
        {"http://example.com/a", false, false, false},
        {"https://user@example.com/", false, false, false},
        {"https://@example.com/", false, false, false},
        {"https://example.com:8443/", false, false, false},
        {"https://example.com:000443/a", true, false, true},
        {"https://example.com:00000000000000000443/", true, false, true},
        {"https://example.com:0004430/", false, false, false},
        {"https://example.com:000065536/", false, true, false},  // no parse
        {"https://example.com:18446744073709552059/", false, true, false},  // no parse, though QUrl reads 443
        {"https://localhost/", false, false, false},
        {"https://api.localhost/", false, false, false},
        {"https://printer.local/", false, false, false},
        {"https://db.internal/", false, false, false},
        {"https://hidden.onion/", false, false, false},
        {"https://site.test/", false, false, false},
        {"https://site.invalid/", false, false, false},
        {"https://192.168.1.1/", false, false, false},
        {"https://127.1/", false, false, false},
        {"https://0x7f.1/", false, false, false},
        {"https://2130706433/", false, false, false},
        {"https://[::1]/", false, false, false},
        {"https://intranet/", false, false, false},
        {"https://example.com./", false, false, false},
        {"https://a..example.com/", false, true, false},  // no parse: counted as a download
        {"https://my_host.example.com/", false, false, false},
        {"https://-start.example.com/", false, true, false},
        {"https://end-.example.com/", false, true, false},
        {"https://b\u00fccher.example/", false, false, false},
        {"https://xn--bcher-kva.example/", true, false, true},
        {"https://%6C%6Fcalhost.example/", false, false, false},
        // Downloads.
        {"https://example.com/report.PDF", true, true, true},
        {"https://example.com/files/a.zip/more", true, true, true},
        {"https://example.com/paper.pdfx", true, false, true},
        {"https://example.com/setup%2Eexe", true, true, true},
        {"https://example.com/get?id=3&filename=x", true, true, true},
        {"https://example.com/get?download=1", true, true, true},
        {"https://example.com/get?q=download=1", true, false, true},
        {"https://example.com/get?Attachment=1", true, true, true},
        {"https://example.com/a%25b", true, true, true},
        {"https://example.com/100%", true, true, true},
        {"https://example.com/%ff%fe", true, true, true},
        // mailto.
        // A mailto path ends in ".com": the download test is never made for mailto links.
        {"mailto:ann@example.com", false, true, true},
        {"MAILTO:Ann@Example.com?subject=Hi", false, true, true},
        {"mailto:%20ann@example.com%20", false, false, true},
        {"mailto:ann@example.com%0Abcc@evil.test", false, false, false},
        {"mailto:ann@example.com%0D", false, false, true},  // trimmed before the test
        {"mailto:ann%20lee@example.com", false, true, false},
        {"mailto:ann", false, false, false},
        {"mailto:?subject=x", false, false, false},
        {"mailto:%ff@example.com", false, true, false},
        {"mailto://me@example.com", false, false, false},
        {"ftp://example.com/", false, false, false},
    };
    for (const Case& c : cases) {
        // One row holds a non-ASCII host, so the bytes must be read as UTF-8. Read as Latin-1, its
        // one accented letter would become two characters.
        const QString uri = QString::fromUtf8(c.uri);
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(isSafeMailBrowserUrl(uri), c.browser);
        EXPECT_EQ(isMailBrowserDownloadUrl(uri), c.download);
        EXPECT_EQ(isSafeExternalMailLink(uri), c.external);
    }
    // 63 characters make a label, 64 do not.
    EXPECT_TRUE(isSafeMailBrowserUrl(QStringLiteral("https://%1.example.com/").arg(QString(63, u'a'))));
    EXPECT_FALSE(isSafeMailBrowserUrl(QStringLiteral("https://%1.example.com/").arg(QString(64, u'a'))));
}

// A web link is labelled with its host in small letters, a mailto link with its address in the
// case it was written and without the query. With no address to show, the label is a fixed phrase.
TEST(MailLinkPolicy, ChipLabels)
{
    EXPECT_EQ(mailLinkLabel(QStringLiteral("https://News.Example.com/x?y")), QStringLiteral("news.example.com"));
    EXPECT_EQ(mailLinkLabel(QStringLiteral("mailto:Ann@Example.com?subject=x")), QStringLiteral("Ann@Example.com"));
    EXPECT_EQ(mailLinkLabel(QStringLiteral("mailto:?subject=x")), QStringLiteral("Open link"));
}

// A launcher that records what it was given and answers as told.
struct FakeLauncher {
    // Grows with each call, so its size also tells whether the launcher was called more than once
    // or not at all.
    QList<QUrl> opened;
    bool answer = true;
    // The returned function holds a pointer to this object, so the launcher must outlive it and
    // the task that uses it. The tests keep the launcher in a local variable that lives past the
    // call.
    BrowserLauncher port()
    {
        // The URL is taken by value, so the coroutine owns its copy. The captured pointer is not
        // copied into the coroutine: it stays in the lambda object, which must live until the
        // coroutine ends.
        return [this](QUrl url) -> QCoro::Task<bool> {
            opened.append(url);
            co_return answer;
        };
    }
};

// Runs one web-link function over accepted, refused and failing links. What was opened and what
// was raised are checked separately, because a launcher that answers false gives both: it did get
// the URL, and the caller still sees an error.
TEST(OpenMailLinks, HandsOverOnlyWhatThePolicyAccepts)
{
    struct Case {
        const char* name;
        const char* uri;
        bool launcherAnswer;
        const char* opened;  // what the system got; null: nothing
        const char* error;   // the failure's text form; null: none
    };
    // The rebuilt mailto keeps only subject and body, with the key in small letters. Its "%26"
    // must stay encoded: a bare "&" would end the body after "a" and start a new parameter "b".
    // With two subjects the first wins, so "one" is kept and "two" is dropped.
    const Case cases[] = {
        {"a web page", "https://example.com/a?b=c", true, "https://example.com/a?b=c", nullptr},
        {"a port of six digits whose value is 443", "https://example.com:000443/a", true, "https://example.com:443/a",
         nullptr},
        {"browser refuses", "https://example.com/", false, "https://example.com/",
         "Bad state: Could not open the device browser"},
        {"plain http", "http://example.com/", true, nullptr,
         "FormatException: Blocked unsafe or insecure email link"},
        {"a download", "https://example.com/setup.exe", true, nullptr,
         "FormatException: Downloads are blocked in the secure preview"},
        {"mailto without @", "mailto:?subject=x", true, nullptr,
         "FormatException: Unsafe or insecure email link blocked."},
        {"mailto is rebuilt: attach, cc and bcc never reach the mail program",
         "mailto:ann@example.com?cc=boss@example.com&attach=/etc/passwd&Subject=Hi%20there&bcc=x@y.test&body=a%26b",
         true, "mailto:ann@example.com?subject=Hi%20there&body=a%26b", nullptr},
        {"mailto first subject only, blanks trimmed", "mailto:%20ann@example.com?subject=one&subject=two", true,
         "mailto:ann@example.com?subject=one", nullptr},
        {"no mail program", "mailto:ann@example.com", false, "mailto:ann@example.com",
         "Bad state: No default browser or mail app is available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new launcher for each row, so the size check below counts the calls of that row alone.
        FakeLauncher launcher;
        launcher.answer = c.launcherAnswer;
        // The failure is returned as a value instead of being thrown, so what the launcher
        // received can still be checked after an error.
        const std::exception_ptr failure =
            testutil::failureOf(openMailWebLink(launcher.port(), QString::fromUtf8(c.uri)));
        if (c.opened) {
            // Must stop here on a mismatch, since first() may not be called on an empty list. The
            // stop ends the whole test, so later rows do not run.
            ASSERT_EQ(launcher.opened.size(), 1);
            // The default form of toString() would show "%20" as a blank; the fully encoded form
            // compares the escapes themselves.
            EXPECT_EQ(launcher.opened.first().toString(QUrl::FullyEncoded), QString::fromUtf8(c.opened));
        } else {
            EXPECT_TRUE(launcher.opened.isEmpty());
        }
        if (c.error) {
            // Rethrowing a null exception pointer is undefined, so this check has to come before
            // the rethrow.
            ASSERT_TRUE(failure);
            // Only application errors are caught. An exception of another type leaves the test
            // body, and GoogleTest reports it as a failure.
            try {
                std::rethrow_exception(failure);
            } catch (const AppException& error) {
                // The text starts with the kind of error, so this tells a refused link
                // ("FormatException") from a launcher that said no ("Bad state") as well as
                // checking the message.
                EXPECT_EQ(error.toString(), QString::fromUtf8(c.error));
            }
        } else {
            EXPECT_FALSE(failure);
        }
    }
}

TEST(OpenMailLinks, ExternalLinksTakeHttpsToo)
{
    FakeLauncher launcher;
    runTask(openExternalMailLink(launcher.port(), QStringLiteral("https://list.example.com/unsubscribe?id=7")));
    ASSERT_EQ(launcher.opened.size(), 1);
    EXPECT_EQ(launcher.opened.first().toString(), QStringLiteral("https://list.example.com/unsubscribe?id=7"));
    EXPECT_TRUE(testutil::isA<FormatException>(
        testutil::failureOf(openExternalMailLink(launcher.port(), QStringLiteral("https://127.0.0.1/u")))));
}

}  // namespace
