#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One file to send, as the compose screen picked it.
struct OutgoingMailAttachment {
    QString fileName{};
    QByteArray bytes{};

    friend bool operator==(const OutgoingMailAttachment&, const OutgoingMailAttachment&) = default;
};

// The result of a send that reached the server. Only the four constants below
// exist; callers show the notice only when savedToSent is false.
struct MailSendOutcome {
    bool savedToSent = false;
    std::optional<QString> notice{};

    static MailSendOutcome savedCopy() { return {true, std::nullopt}; }
    static MailSendOutcome noSentFolder()
    {
        return {false, QStringLiteral("Message sent, but no Sent folder was found. Do not resend unless you confirm "
                                      "delivery.")};
    }
    static MailSendOutcome sentCopyFailed()
    {
        return {false, QStringLiteral("Message sent, but could not save a Sent-folder copy. Do not resend without "
                                      "checking delivery.")};
    }
    static MailSendOutcome graphAccepted()
    {
        return {true, QStringLiteral("Microsoft accepted the message and saved it to Sent Items. Final delivery has "
                                     "not been confirmed; do not resend unless you check Sent Items first.")};
    }

    friend bool operator==(const MailSendOutcome&, const MailSendOutcome&) = default;
};

// What every MailDeliveryUncertainException of sending says.
inline QString deliveryUncertainSentence()
{
    return QStringLiteral("Delivery could not be confirmed after submitting the message. The recipient might already "
                          "have received it. Check Sent mail or ask the recipient before sending again.");
}

// The optional parts of a send.
struct MailSendOptions {
    QString cc{};   // as typed, like To
    QString bcc{};
    QList<OutgoingMailAttachment> attachments{};
    bool requestReadReceipt = false;
    std::optional<QString> inReplyTo{};
    std::optional<QString> references{};
    std::optional<QString> replyToRemoteId{};    // Graph only
    std::optional<QString> forwardOfRemoteId{};  // Graph only
};
