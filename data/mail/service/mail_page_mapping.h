#pragma once

#include "data/mail/mime/mime_mapping.h"
#include "data/mail/records/mail_item.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Maps the messages of a page as they arrive, a batch at a time on a worker,
// so that the page never holds all its raw bytes at once: each message's
// bytes are released once it is mapped. A batch goes to the worker once
// kBatchBytes wait (a page of ordinary mail is a batch or two, as few trips
// to the worker as mapping it whole), and the rest when the page is done.
// While more than kBacklogBytes wait behind a batch, the reading of the page
// is paused (the callback is told), so that a fast server cannot fill memory
// faster than mapping empties it.
class MailPageMapping {
public:
    static constexpr qint64 kBatchBytes = 4LL * 1024 * 1024;
    static constexpr qint64 kBacklogBytes = 16LL * 1024 * 1024;

    MailPageMapping(QString accountEmail, QString mailboxPath, std::optional<qint64> uidValidity,
                    std::function<void(bool paused)> setReadingPaused);
    ~MailPageMapping();
    MailPageMapping(const MailPageMapping&) = delete;
    MailPageMapping& operator=(const MailPageMapping&) = delete;

    // Queues a message by its sequence number; one already given is ignored.
    void add(quint32 sequence, FetchedMimeMessage message);
    // A record mapped elsewhere, taken as it is; one already given is ignored.
    void addMapped(quint32 sequence, MailItem item);
    bool has(quint32 sequence) const;
    // Raw bytes queued and not yet handed to the worker.
    qint64 backlogBytes() const;

    // Maps what is still queued and waits until everything is; a failure of
    // the mapping is raised here. Reading is no longer paused afterwards.
    QCoro::Task<void> finish();
    // Waits for the batch the worker has, drops the rest. Never throws.
    QCoro::Task<void> abandon();

    // The records so far, by sequence number.
    const QMap<quint32, MailItem>& mapped() const;

private:
    struct State;
    static void startDrain(const std::shared_ptr<State>& state);
    static QCoro::Task<void> drain(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};
