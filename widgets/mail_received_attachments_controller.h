#pragma once

#include "data/mail/mime/parsed_received_mail.h"
#include "widgets/mail_detail_controller.h"  // MailMessageRequest

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class UiPort;

// The received attachments screen's behaviour: the message is fetched again
// and parsed once (kept on the UI thread while the screen lives), its
// attachments are listed, and one at a time is decoded and handed to the
// save picker when the user asks. Nothing is opened or run.
class MailReceivedAttachmentsController : public QObject {
    Q_OBJECT
public:
    struct State {
        std::shared_ptr<const ParsedReceivedMailMessage> message;
        QList<ReceivedMailAttachment> attachments;
        std::optional<QString> error;
        bool loading = true;
        std::optional<QString> savingId;  // the fetch id being saved
    };

    static const QString loadFailedText;
    static const QString saveFailedText;

    MailReceivedAttachmentsController(MailMessageRequest request, UiPort* ui, QObject* parent = nullptr);

    const State& state() const { return _state; }
    const MailMessageRequest& request() const { return _request; }

    // "application/pdf · 2048 bytes · Blocked executable type", as far as known.
    static QString subtitle(const ReceivedMailAttachment& attachment);
    static bool blocked(const ReceivedMailAttachment& attachment);
    // Whether the row's save button may be pressed.
    bool canSave(const ReceivedMailAttachment& attachment) const;

    // Run once when the screen is set up, and by "Retry".
    QCoro::Task<void> load();
    QCoro::Task<void> save(ReceivedMailAttachment attachment);

Q_SIGNALS:
    void changed();

private:
    void update() { Q_EMIT changed(); }

    MailMessageRequest _request;
    UiPort* _ui;
    State _state;
};
