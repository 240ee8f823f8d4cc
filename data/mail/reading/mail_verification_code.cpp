#include "data/mail/reading/mail_verification_code.h"

#include "data/mail/html/html_sanitizer_internal.h"
#include "data/mail/reading/mail_text_patterns.h"
#include "data/mail/records/mail_item.h"

#include <QHash>
#include <QRegularExpression>

#include <gumbo.h>

#include <exception>
#include <vector>

namespace {

using mail_text::asciiLower;

// The text content of `text` as an HTML fragment: every text node in order,
// joined without separators.
std::optional<QString> fragmentText(const QString& text)
{
    // Without markup, references, CR or NUL the text content is the text itself.
    bool plain = true;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'<' || u == u'&' || u == u'\r' || u == 0) {
            plain = false;
            break;
        }
    }
    if (plain)
        return text;
    try {
        const QByteArray html = text.toUtf8();
        const html_sanitizer_detail::ParsedFragment fragment(html);
        // Text content seldom outgrows its markup: room for it at once, so the
        // text of a large body is not copied again at every doubling while
        // other threads wait on the heap.
        QByteArray content;
        content.reserve(html.size());
        std::vector<const GumboNode*> pending{fragment.root()};
        while (!pending.empty()) {
            const GumboNode* node = pending.back();
            pending.pop_back();
            switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                content += node->v.text.text;
                break;
            case GUMBO_NODE_DOCUMENT:
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const GumboVector& children =
                    node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
                for (unsigned i = children.length; i > 0; --i)
                    pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
                break;
            }
            case GUMBO_NODE_COMMENT:
                break;
            }
        }
        return QString::fromUtf8(content);
    } catch (const std::exception&) {
        return std::nullopt;  // nesting or size beyond what is parsed safely
    }
}

const QString& keywords()
{
    static const QString group = QStringLiteral(
        "(?:verification|one[ -]?time|security|authentication|login|log[ -]?in|sign[ -]?in|two[ -]?factor|2fa|otp|"
        "passcode|confirm(?:ation)?)");
    return group;
}

// The four patterns over an ASCII-lower-cased copy, \s as ECMAScript reads it.
const std::vector<QRegularExpression>& patterns()
{
    static const std::vector<QRegularExpression> compiled = [] {
        const QString ws = QStringLiteral("[") + mail_text::kEcmaWhiteSpaceClass + QStringLiteral("]");
        const QString k = keywords();
        const QStringList sources = {
            k + QStringLiteral("(?:%1+(?:code|pin|password|number))?(?:%1|:|#|=|-|is|your|the){0,12}([a-z0-9]{4,8})\\b"),
            QStringLiteral("\\b([a-z0-9]{4,8})%1+(?:is%1+)?(?:your|the)%1+") + k
                + QStringLiteral("(?:%1+(?:code|pin|password))?"),
            k + QStringLiteral("[\\s\\S]{0,70}?\\b([0-9]{6,8})\\b"),
            QStringLiteral("\\b([0-9]{6,8})\\b[\\s\\S]{0,36}?") + k,
        };
        std::vector<QRegularExpression> list;
        for (const QString& source : sources) {
            QString filled = source;
            filled.replace(QStringLiteral("%1"), ws);
            list.emplace_back(filled);
            list.back().optimize();
        }
        return list;
    }();
    return compiled;
}

bool isAcceptedCode(const QString& candidate)
{
    bool hasDigit = false;
    bool allDigits = true;
    for (QChar c : candidate) {
        const bool digit = c >= u'0' && c <= u'9';
        hasDigit = hasDigit || digit;
        allDigits = allDigits && digit;
    }
    if (!hasDigit)
        return false;
    if (candidate.size() == 4)
        return allDigits;
    return candidate.size() >= 5 && candidate.size() <= 8;
}

}  // namespace

std::optional<QString> findMailVerificationCode(const QString& subject, const QString& text)
{
    const std::optional<QString> content = fragmentText(text);
    if (!content)
        return std::nullopt;
    const QString searched = subject + u'\n' + *content;
    if (searched.size() > kMaxVerificationSearchLength)
        return std::nullopt;
    const QString folded = asciiLower(searched);
    for (const QRegularExpression& pattern : patterns()) {
        for (auto it = pattern.globalMatch(folded); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            // The capture as the message writes it, letters in their own case.
            const QString candidate = searched.mid(match.capturedStart(1), match.capturedLength(1));
            if (isAcceptedCode(candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

std::optional<QString> mailVerificationCodeOf(const MailItem& message, MailCodeSource source)
{
    const QString text = source == MailCodeSource::plainBody ? message.body()
                                                             : message.body() + u'\n' + message.htmlBody();
    // Identity plus a digest of what is searched: two records of one identity
    // whose texts differ (an edited draft, a refetch) are not confused.
    const QString key = message.identity() + u'\x1f' + QString::number(int(source)) + u'\x1f'
                        + QString::number(qHash(message.subject())) + u'\x1f' + QString::number(qHash(text))
                        + u'\x1f' + QString::number(text.size());
    static QHash<QString, std::optional<QString>> remembered;
    if (const auto found = remembered.constFind(key); found != remembered.cend())
        return *found;
    if (remembered.size() >= 2048)
        remembered.clear();
    const std::optional<QString> code = findMailVerificationCode(message.subject(), text);
    remembered.insert(key, code);
    return code;
}
