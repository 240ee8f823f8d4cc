/*
 * Turns a failure of any kind into one sentence fit for the screen. A connection exception hands
 * over its own message; any other failure is turned into text without addresses and matched
 * against an ordered keyword table, and what matches nothing gets the general sentence. The
 * exception_ptr overload only rethrows to recover the type and then uses the reference overload.
 * Both catch whatever is thrown on the way, which is what lets them be noexcept.
 */
#include "data/mail/service/friendly_mail_error.h"

#include "core/errors.h"

#include <array>

namespace {

const QString& generalSentence()
{
    static const QString sentence = QStringLiteral(
        "The email action could not be completed. Check your connection and try again. "
        "If it keeps failing, review your account settings.");
    return sentence;
}

QString sentenceForText(const QString& textForm)
{
    struct Group {
        // Keywords must be lower case, because the text is lowered before the search. Unused slots
        // hold nullptr, which the loop skips.
        std::array<const char16_t*, 3> keywords;
        const char16_t* sentence;
    };
    // Tried in order: the first group with a keyword in the text wins.
    static constexpr Group kGroups[] = {
        {{u"sign in", u"sign-in", u"mailbox session changed"},
         u"This mailbox needs provider sign-in again. Open account settings and reconnect the affected "
         u"account."},
        {{u"auth", u"login", u"credential"},
         u"The provider did not authorize this mail connection. Check account access, sign-in method and "
         u"mailbox credentials."},
        {{u"certificate", u"handshake", nullptr},
         u"Secure TLS connection failed. Check the hosting server and its certificate."},
        {{u"timeout", u"timed out", nullptr},
         u"The mail server did not respond in time. Check your connection and try again."},
        {{u"host lookup", u"socketfailed", u"no address associated with hostname"},
         u"The mail server name could not be resolved. Check your internet connection and hosting server "
         u"settings."},
    };
    QString text = textForm;
    // "SocketException: Failed host lookup" reads "socketfailed host lookup".
    const qsizetype prefix = text.indexOf(u"Exception: ");
    // Only the first occurrence goes, wherever it stands; 11 is the length of the searched text
    // with its trailing space.
    if (prefix >= 0)
        text.remove(prefix, 11);
    text = text.trimmed().toLower();
    for (const Group& group : kGroups) {
        for (const char16_t* keyword : group.keywords) {
            if (keyword && text.contains(QStringView(keyword)))
                return QString::fromUtf16(group.sentence);
        }
    }
    return generalSentence();
}

}  // namespace

QString friendlyMailError(const std::exception& error) noexcept
{
    try {
        // Tested before the keywords, which would replace its specific message with a broader one.
        if (const auto* connection = errorAs<MailConnectionException>(error))
            return connection->message();
        // Without the host: "smtpauth.example.net" is no failed login.
        return sentenceForText(describeError(error).textWithoutAddress());
    } catch (...) {
        return generalSentence();
    }
}

QString friendlyMailError(std::exception_ptr error) noexcept
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The call is made inside the handler, while the exception object is certain to be alive.
        return friendlyMailError(e);
    } catch (...) {
    }
    // Not a std::exception: nothing to classify by.
    return generalSentence();
}
