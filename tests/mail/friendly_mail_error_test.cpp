/*
 * Checks, by exact text, which sentence friendlyMailError gives the user for a failure. Each test
 * is a table of Case rows: the row's maker builds the exception, and the loop passes it to
 * friendlyMailError and compares the result with the expected sentence. The first test covers
 * keywords, their precedence and exception types through both overloads. The second builds most of
 * its failures with socketConnectFailure, for a host name that itself holds a keyword.
 */
#include "data/mail/service/friendly_mail_error.h"

#include "core/errors.h"
#include "core/socket_failure.h"

#include <gtest/gtest.h>

#include <string>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace {

// Readable failure output: QString has no gtest printer.
std::string str(const QString& value) { return value.toStdString(); }

// The expected sentences are spelled out in full, so a change of wording in friendlyMailError
// fails here until both sides agree.
const QString kSignIn = QStringLiteral(
    "This mailbox needs provider sign-in again. Open account settings and reconnect the affected account.");
const QString kAuthorize = QStringLiteral(
    "The provider did not authorize this mail connection. Check account access, sign-in method and "
    "mailbox credentials.");
const QString kTls = QStringLiteral("Secure TLS connection failed. Check the hosting server and its certificate.");
const QString kTimeout =
    QStringLiteral("The mail server did not respond in time. Check your connection and try again.");
const QString kLookup = QStringLiteral(
    "The mail server name could not be resolved. Check your internet connection and hosting server settings.");
// The fallback when no keyword group matches: empty text, a bare type name, a thrown int and a
// null pointer all end here.
const QString kGeneral = QStringLiteral(
    "The email action could not be completed. Check your connection and try again. If it keeps failing, "
    "review your account settings.");

struct Case {
    const char* name;
    std::function<std::exception_ptr()> make;
    QString expected;
};

// Captures the arguments by copy and builds E only when the returned function is called. The
// copies are needed because the parameters are gone once error() returns.
template <class E, class... Args>
std::function<std::exception_ptr()> error(Args... args)
{
    return [=] { return std::make_exception_ptr(E(args...)); };
}

// Keeps the pointer, not a copy of the characters, so the text must outlive the returned function,
// as a string literal does.
std::function<std::exception_ptr()> plain(const char* text)
{
    return [=] { return std::make_exception_ptr(std::runtime_error(text)); };
}

TEST(FriendlyMailErrorTest, MapsFailuresToTheirSentence)
{
    using std::chrono::seconds;
    // Some texts match two groups and so pin the order: "LOGIN failed: timed out" fits both
    // authorization and time-out and must give kAuthorize, so testing for time-outs first would
    // fail that row.
    const Case cases[] = {
        // Sentences written for the user pass through, whatever words they hold.
        {"connection sentence with keywords",
         error<MailConnectionException>(QStringLiteral("Login timeout: auth problem")),
         QStringLiteral("Login timeout: auth problem")},
        {"delivery uncertain", error<MailDeliveryUncertainException>(QStringLiteral("Delivery unclear.")),
         QStringLiteral("Delivery unclear.")},
        {"empty connection sentence", error<MailConnectionException>(QString()), QString()},
        // Group order decides when several groups match.
        {"sign-in before auth", error<StateError>(QStringLiteral("sign-in required after auth failure")), kSignIn},
        {"sign in, two words", plain("Please sign in again"), kSignIn},
        {"session changed", error<ArgumentError>(QStringLiteral("Mailbox session changed")), kSignIn},
        {"login before time-out", error<FormatException>(QStringLiteral("LOGIN failed: timed out")), kAuthorize},
        {"oauth contains auth", plain("OAuth token expired"), kAuthorize},
        {"unauthorised contains auth", plain("401 Unauthorized"), kAuthorize},
        {"credentials", plain("bad credentials"), kAuthorize},
        {"handshake before time-out",
         error<HandshakeException>(QStringLiteral("connection timed out during negotiation")), kTls},
        {"certificate", plain("certificate verify failed"), kTls},
        {"time-out exception", error<TimeoutException>(QString(), seconds(25)), kTimeout},
        {"upper-case keyword", plain("SERVER SAID: TIMED OUT"), kTimeout},
        // "SocketException: Failed host lookup" reads "socketfailed host lookup".
        {"failed host lookup", error<SocketException>(QStringLiteral("Failed host lookup: 'mail.example.com'")),
         kLookup},
        {"socket failure joined to its type", error<SocketException>(QStringLiteral("Failed to connect")),
         kLookup},
        {"no address", plain("No address associated with hostname"), kLookup},
        {"refused connection", error<SocketException>(QStringLiteral("Connection refused")), kGeneral},
        {"empty text", plain(""), kGeneral},
        {"only the type name", error<TypeError>(QString()), kGeneral},
        {"not a std::exception", [] { return std::make_exception_ptr(42); }, kGeneral},
        {"no error at all", [] { return std::exception_ptr(); }, kGeneral},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr failure = c.make();
        EXPECT_EQ(str(friendlyMailError(failure)), str(c.expected));
        // The reference overload must agree for every std::exception.
        try {
            // Rethrowing a null exception_ptr is undefined behaviour, and the "no error at all"
            // row yields one.
            if (failure)
                std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            // Reached only by exceptions derived from std::exception. The thrown int goes to the
            // catch-all below, as it has no std::exception to pass.
            EXPECT_EQ(str(friendlyMailError(e)), str(c.expected));
        } catch (...) {
        }
    }
}

// A host name may hold any keyword: the sentence comes from the failure, not
// from the host it names, for every way a connection fails to open.
TEST(FriendlyMailErrorTest, TheHostNameDecidesNothing)
{
    using std::chrono::seconds;
    // The host contains "auth", which is enough for kAuthorize when it stands in a message, as the
    // "OAuth token expired" row shows. A row that gives another sentence proves the host was not
    // matched.
    const SocketFailurePlace place{QStringLiteral("SMTP"), QStringLiteral("smtpauth.example.net"), 465, {}, seconds(20),
                                   false};
    const auto closedEarly = [](QString text, QString address) {
        return std::make_exception_ptr(SocketException(text, address));
    };
    // An omitted place has an empty host and is replaced by the shared one, so a row names a place
    // only when it differs.
    const auto connect = [&](QAbstractSocket::SocketError error, SocketFailurePlace where = {}) {
        if (where.host.isEmpty())
            where = place;
        // Captured by copy, since the row calls this function after connect has returned and its
        // parameters are gone.
        return [=] { return socketConnectFailure(error, QStringLiteral("Remote host closed"), where, closedEarly); };
    };
    SocketFailurePlace handshaking = place;
    handshaking.inHandshake = true;
    SocketFailurePlace certificate = place;
    certificate.sslErrors = {QStringLiteral("The host name did not match any of the valid hosts")};
    // The greeting time-out names the host inside its message as well as in the address, and must
    // still read as a time-out. In the last row "Login" is in the message itself, so kAuthorize is
    // expected.
    const Case cases[] = {
        {"refused", connect(QAbstractSocket::ConnectionRefusedError), kGeneral},
        {"time-out", connect(QAbstractSocket::SocketTimeoutError), kTimeout},
        {"handshake", connect(QAbstractSocket::SslHandshakeFailedError), kTls},
        {"certificate", connect(QAbstractSocket::SslHandshakeFailedError, certificate), kTls},
        {"closed in the handshake", connect(QAbstractSocket::RemoteHostClosedError, handshaking), kGeneral},
        {"closed before the greeting", connect(QAbstractSocket::RemoteHostClosedError), kGeneral},
        {"name that does not resolve", connect(QAbstractSocket::HostNotFoundError), kLookup},
        {"greeting time-out naming the host",
         error<TimeoutException>(QStringLiteral("No greeting from the SMTP server smtpauth.example.net:465"), seconds(20),
                                 QStringLiteral("smtpauth.example.net:465")),
         kTimeout},
        // The server's own words still count.
        {"a login refused by a host", error<SocketException>(QStringLiteral("Login refused"),
                                                              QStringLiteral("smtpauth.example.net:465")),
         kAuthorize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(str(friendlyMailError(c.make())), str(c.expected));
    }
}

}  // namespace
