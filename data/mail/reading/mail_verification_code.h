#pragma once

#include <QString>

#include <optional>

class MailItem;

// The one-time code a message most likely exists to deliver (a sign-in code,
// a verification number, a confirmation PIN), exactly as the message writes it.
//
// `text` is read as an HTML fragment, plain text included: its text content
// (tags gone, character references decoded, no space added between elements)
// follows the subject and a line feed. Past 200,000 characters nothing is
// searched. Four keyword patterns collect candidates in turn; the first that
// holds a digit and is 4 digits, or 5 to 8 letters and digits, is the code.
// Never fails: text that cannot be parsed safely gives none.
std::optional<QString> findMailVerificationCode(const QString& subject, const QString& text);

// The searched texts longer than this give none.
inline constexpr qsizetype kMaxVerificationSearchLength = 200000;

// Which parts of a message a code is looked for in.
enum class MailCodeSource {
    plainBody,        // subject and plain body: the open message
    plainAndHtmlBody  // subject, plain body, a line feed and the HTML body: list tiles and notifications
};

// findMailVerificationCode over the chosen parts of a message, remembered by
// message identity and content, since list tiles ask again on every paint.
// UI thread only.
std::optional<QString> mailVerificationCodeOf(const MailItem& message, MailCodeSource source);
