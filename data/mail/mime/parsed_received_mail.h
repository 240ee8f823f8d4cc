#pragma once

#include "data/mail/mime/received_mail_attachments.h"

#include <QByteArray>
#include <QList>

#include <memory>

class QThread;

// A received message parsed once, for a screen that keeps it while it is
// shown. It holds GMime objects, so only the thread that made it may use it
// (StateError on any other).
class ParsedReceivedMailMessage {
public:
    explicit ParsedReceivedMailMessage(const ReceivedMailMessage& message);
    ~ParsedReceivedMailMessage();
    ParsedReceivedMailMessage(ParsedReceivedMailMessage&&) noexcept;
    ParsedReceivedMailMessage& operator=(ParsedReceivedMailMessage&&) noexcept;

    struct Parsed;
    // The parsed objects, after the thread check.
    const Parsed& parsed() const;

private:
    std::unique_ptr<Parsed> _parsed;
    QThread* _thread;
};

// describeReceivedAttachments and decodeReceivedAttachment on the parsed form.
QList<ReceivedMailAttachment> describeReceivedAttachments(const ParsedReceivedMailMessage& message);
QByteArray decodeReceivedAttachment(const ParsedReceivedMailMessage& message, const ReceivedMailAttachment& attachment);
