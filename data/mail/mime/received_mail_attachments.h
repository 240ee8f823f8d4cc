#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// A whole received message, fetched again to save its attachments. A value:
// the functions below parse it with GMime objects of their own on each call,
// so it may be handed to a worker thread.
class ReceivedMailMessage {
public:
    ReceivedMailMessage() = default;
    explicit ReceivedMailMessage(QByteArray raw) : _raw(std::move(raw)) {}
    const QByteArray& raw() const { return _raw; }

private:
    QByteArray _raw;
};

// One attachment of a received message.
struct ReceivedMailAttachment {
    QString fetchId{};                  // the MIME part's number in the message: "2", "1.3"
    QString fileName{};                 // safeReceivedFileName of the part's name
    std::optional<QString> mediaType{}; // "application/pdf"; none without a Content-Type
    std::optional<qint64> size{};       // the Content-Disposition size parameter, when stated

    friend bool operator==(const ReceivedMailAttachment&, const ReceivedMailAttachment&) = default;
};

inline constexpr qint64 kMaxReceivedMessageBytes = 25'165'824;     // 24 MiB
inline constexpr qint64 kMaxReceivedAttachmentBytes = 16'777'216;  // 16 MiB
inline constexpr int kMaxReceivedAttachments = 100;
inline constexpr int kMaxReceivedFileNameLength = 160;

// The parts whose disposition is attachment, in the message's order (an
// attached message is one attachment; its own parts are not listed). Their
// names come from the Content-Disposition filename, else the Content-Type name,
// encoded words decoded. FormatException "Email contains too many
// attachments." over 100.
QList<ReceivedMailAttachment> describeReceivedAttachments(const ReceivedMailMessage& message);

// The attachment's bytes, transfer encoding undone. FormatException:
// "Executable attachments are blocked.", "Attachment exceeds the safe size
// limit." (over 16 MiB, declared or decoded), "Attachment is no longer
// available." (no such attachment part), "This attachment could not be
// decoded.".
QByteArray decodeReceivedAttachment(const ReceivedMailMessage& message, const ReceivedMailAttachment& attachment);

// A name safe to save under: the last segment of any path, control characters
// and < > : " | ? * as "_", trimmed, without leading dots, at most the last
// 160 characters; "attachment" when nothing is left. A null name is empty.
QString safeReceivedFileName(const QString& name);

// Whether the name (as sent, or as safeReceivedFileName makes it) ends in an
// executable or installer type, whatever case and trailing dots or blanks.
bool isBlockedReceivedFileName(const QString& name);
