#pragma once

#include "data/accounts/microsoft_imap_phase.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <exception>

class IClock;

// Extra fields of an event, in the order they are written.
using DiagnosticFields = QList<QPair<QString, QString>>;

// The anonymised event log: the newest 40 failures the program reported, each
// saying when, where and what kind of failure it was, and nothing else (no
// message text, server reply, address, host, subject or stack trace). Kept in
// the secure store; uploaded one by one only with consent and an endpoint.
//
// Everything runs on the UI thread. Writes of the log run one after another in
// call order, so events recorded at the same moment are all kept.
class MailDiagnostics {
public:
    MailDiagnostics() = delete;

    static const QString eventsKey;   // "vorn_mail.diagnostics.events.v1"
    static const QString consentKey;  // "vorn_mail.diagnostics.consent.v1"
    static const QString exportFormat;  // "RudoDizo Mail anonymized diagnostics v1"
    static constexpr int maxEvents = 40;
    static constexpr int maxEventNameLength = 40;
    static constexpr int maxTypeNameLength = 40;

    // The two events the global hooks record.
    static const QString frameworkErrorEvent;  // "framework_error": escaped an event handler
    static const QString uncaughtErrorEvent;   // "uncaught_async_error": escaped a spawned task
    // "secure_store_key_file": no desktop keyring answered, so the secure store's
    // key stays in its key file. Recorded once per run by the hook install() sets.
    static const QString keyFileKeptEvent;

    // Installs the framework-error handler of GuardedApplication and the
    // uncaught-async-error hook of core/async; later calls do nothing. Each
    // records the error, then passes it on (the framework handler installed
    // before, else the console; the async error always to the console). On
    // Linux it also has the secure store's keeper tell keyFileKeptEvent.
    static void install();

    // Appends an event for `error` (built now, so "at" is this moment) and,
    // with consent, uploads it. Never fails: a failure loses this one event.
    // Callers do not wait for it (spawn it, or use recordLater).
    static QCoro::Task<void> record(QString eventName, std::exception_ptr error);
    // spawn(record(...)).
    static void recordLater(QString eventName, std::exception_ptr error);

    // True only with canUpload() and "true" stored; false on any store failure.
    static QCoro::Task<bool> remoteConsent();
    // Consent without a usable endpoint fails with StateError "Diagnostics
    // endpoint is not configured"; store failures pass on.
    static QCoro::Task<void> setRemoteConsent(bool consent);
    // The installation's diagnostics endpoint is an https URL with a host, no
    // user information and no fragment.
    static bool canUpload();
    static bool canUploadTo(const QString& endpoint);

    // Waits for the writes queued so far, then deletes the stored log (also a
    // damaged one). Store failures pass on.
    static QCoro::Task<void> clear();
    // Waits for the writes queued so far, then the export document indented by
    // two spaces; on any failure the compact empty document.
    static QCoro::Task<QString> exportLocal();

    // The error's stable type name when it is a plain identifier of at most
    // 40 characters, else "other" (also for every type that is not ours).
    static QString safeErrorType(const std::exception& error);
    static QString safeErrorType(std::exception_ptr error);
    // "imap_code" for an IMAP client error, or the provider stage, code and
    // reference of a Microsoft sign-in refusal, reduced to known values.
    static DiagnosticFields safeProviderDetails(const std::exception& error);
    static DiagnosticFields safeProviderDetails(std::exception_ptr error);
    // Every character but a-z, 0-9 and "_" turned into "_", cut to 40.
    static QString safeEventName(const QString& eventName);
    // "ms_imap_connect", "ms_imap_authenticate", "ms_imap_list_folders", "ms_imap_select_inbox".
    static QString microsoftImapEvent(MicrosoftImapPhase phase);
    // "windows", "linux", "macos" or "other": where this build runs.
    static QString platformName();

    // The store of the log: by default the user's secure store, opened on first
    // use. The program entry (and tests) hand over the one store they use.
    static void setStore(SecureStorePtr store);
    // The clock of "at" (null: the system clock); it must outlive its use.
    static void setClock(const IClock* clock);
};
