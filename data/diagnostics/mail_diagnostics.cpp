/*
 * Turns reported errors into small JSON events and keeps them as one list in the secure store. The
 * hooks set by install() move to the UI thread and call recordLater, which spawns record; that
 * builds the event at once and queues writeEvent on a single write chain. writeEvent reads the
 * list, appends, trims, stores and, if allowed, uploads the new event alone. clear and exportLocal
 * wait for that chain to run dry before they touch the store. Error text is left out on the way
 * in: the fields hold fixed words, checked names or values from known lists.
 */
#include "data/diagnostics/mail_diagnostics.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/https_client.h"
#include "core/installation_settings.h"
#include "core/json.h"
#include "core/time.h"
#include "data/accounts/microsoft_desktop_oauth_exception.h"
#include "data/diagnostics/guarded_application.h"
#include "data/mail/imap/imap_diagnostic_code.h"
#include "platform/app_support.h"
#ifndef Q_OS_WIN
#include "platform/secure_store_keys_keyring.h"
#endif

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QUrl>
#include <QtGlobal>

#include <chrono>
#include <memory>
#include <utility>

using namespace std::chrono_literals;

// The two keys name data already stored on users' machines; with a changed value an existing log
// or consent would no longer be found.
const QString MailDiagnostics::eventsKey = QStringLiteral("vorn_mail.diagnostics.events.v1");
const QString MailDiagnostics::consentKey = QStringLiteral("vorn_mail.diagnostics.consent.v1");
const QString MailDiagnostics::exportFormat = QStringLiteral("RudoDizo Mail anonymized diagnostics v1");
const QString MailDiagnostics::frameworkErrorEvent = QStringLiteral("framework_error");
const QString MailDiagnostics::uncaughtErrorEvent = QStringLiteral("uncaught_async_error");
const QString MailDiagnostics::keyFileKeptEvent = QStringLiteral("secure_store_key_file");

namespace {

// The tail of the log's writes.
WriteChain& pending()
{
    // A function-local static is created on first use, so it does not depend on the initialisation
    // order of other files. The two slots below work the same way.
    static WriteChain chain;
    return chain;
}

SecureStorePtr& storeSlot()
{
    static SecureStorePtr store;
    return store;
}

const IClock*& clockSlot()
{
    static const IClock* clock = nullptr;
    return clock;
}

// Opens the default store only when none has been set, so setStore must run before the first use
// to prevent that. Callers hold on to the pointer they got, so a later setStore affects only
// operations that start after it.
SecureStorePtr currentStore()
{
    SecureStorePtr& store = storeSlot();
    if (!store)
        store = defaultSecureStore();
    return store;
}

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Decides whether a type name may enter the log. "FormatException" passes; "std::bad_alloc" fails
// at the colon. Letters are compared by ASCII range because QChar's own letter test also accepts
// other alphabets.
bool isPlainIdentifier(const QString& name)
{
    if (name.isEmpty() || name.size() > MailDiagnostics::maxTypeNameLength || !isAsciiLetter(name.front()))
        return false;
    for (QChar c : name) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != u'_')
            return false;
    }
    return true;
}

// "AADSTS" and 4 to 8 digits, nothing else.
bool isMicrosoftReference(const QString& reference)
{
    static const QString prefix = QStringLiteral("AADSTS");
    if (!reference.startsWith(prefix))
        return false;
    // "AADSTS50076" has 11 - 6 = 5 characters after the prefix and passes. "AADSTS123" has 3 and
    // is too short, while "AADSTS50076:x" has 7 and fails below at the colon.
    const qsizetype digits = reference.size() - prefix.size();
    if (digits < 4 || digits > 8)
        return false;
    for (qsizetype i = prefix.size(); i < reference.size(); ++i) {
        if (!isAsciiDigit(reference.at(i)))
            return false;
    }
    return true;
}

// Lets a value through only on an exact, case-sensitive match, so free text from a server cannot
// reach the log through this function.
QString oneOf(const QString& value, std::initializer_list<const char*> allowed, const char* fallback)
{
    for (const char* candidate : allowed) {
        if (value == QLatin1String(candidate))
            return value;
    }
    return QString::fromLatin1(fallback);
}

// Runs `use` on the error as a std::exception; other thrown values give `fallback`.
template <class R, class F>
R withException(std::exception_ptr error, R fallback, F use)
{
    if (!error)
        return fallback;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // `use` runs while the exception is still alive and must return a value that does not
        // refer to it. What `use` itself throws is not caught by the handler below but goes on to
        // the caller.
        return use(e);
    } catch (...) {
    }
    return fallback;
}

Json buildEvent(const QString& eventName, std::exception_ptr error)
{
    const IClock* clock = clockSlot();
    const Instant now = clock ? clock->now() : systemClock().now();
    Json event = Json::object();
    event["at"] = toStdString(DateTime(now, true).toIso8601());
    event["event"] = toStdString(MailDiagnostics::safeEventName(eventName));
    // Only the kind is taken from the description; its text may quote servers or addresses and
    // stays out of the event.
    event["kind"] = toStdString(errorKindName(describeError(error).kind));
    event["type"] = toStdString(MailDiagnostics::safeErrorType(error));
    event["platform"] = toStdString(MailDiagnostics::platformName());
    event["build"] = "dev";
    for (const auto& [key, value] : MailDiagnostics::safeProviderDetails(error))
        event[toStdString(key)] = toStdString(value);
    return event;
}

// Nothing stored counts as an empty list. Stored text that is not a list throws, so writeEvent
// stops before its write and the damaged text stays until clear() removes it.
Json readEvents(const std::optional<QString>& stored)
{
    if (!stored)
        return Json::array();
    Json events = parseJson(*stored);
    if (!events.is_array())
        throw FormatException(QStringLiteral("Stored diagnostics events are not a list"));
    return events;
}

QCoro::Task<void> upload(QByteArray body)
{
    try {
        const QUrl endpoint(InstallationSettings::current().diagnosticsEndpoint, QUrl::StrictMode);
        HttpsLimits limits;
        limits.connect = 4s;
        limits.head = 5s;
        limits.betweenChunks = 5s;
        limits.wholeBody = 5s;
        // The reply is discarded; a longer one is not worth reading.
        limits.maxBodyBytes = 64 * 1024;
        const HttpsHeaders headers{{"Content-Type", "application/json; charset=utf-8"},
                                   {"Cache-Control", "no-store"}};
        HttpsClient client;
        co_await client.post(endpoint, std::move(body), limits, headers);
    } catch (...) {
        // An upload that fails is simply not retried; the event stays stored.
    }
}

// A read-modify-write of the whole list, so it may run only through the chain: two overlapping
// runs would read the same list and the later write would drop the other's event.
QCoro::Task<void> writeEvent(Json event)
{
    SecureStorePtr store = currentStore();
    Json events = readEvents(co_await store->read(MailDiagnostics::eventsKey));
    events.push_back(event);
    const auto limit = static_cast<std::size_t>(MailDiagnostics::maxEvents);
    // Removes the oldest events from the front. With 40 stored and one added, 41 - 40 = 1 is
    // erased.
    if (events.size() > limit)
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - limit));
    co_await store->write(MailDiagnostics::eventsKey, jsonText(events));
    // Comes after the store write, so the event is kept whatever becomes of the upload. As the
    // upload is awaited here, the next queued write waits for it too; the limits set in upload
    // bound that wait.
    if (MailDiagnostics::canUpload() && co_await MailDiagnostics::remoteConsent())
        co_await upload(jsonBytes(event));
}

// The hooks may fire on a worker thread; the log lives on the UI thread.
void recordOnUiThread(const QString& eventName, std::exception_ptr error)
{
    QCoreApplication* application = QCoreApplication::instance();
    // Without an application object there is no thread to move to, so the event is recorded right
    // where the call was made.
    if (!application || QThread::currentThread() == application->thread()) {
        MailDiagnostics::recordLater(eventName, std::move(error));
        return;
    }
    // The queued call runs later from the event loop of the application's thread. The lambda holds
    // copies of the name and the exception pointer, which keeps the exception alive until then.
    QMetaObject::invokeMethod(
        application, [eventName, error] { MailDiagnostics::recordLater(eventName, error); }, Qt::QueuedConnection);
}

// Put together by hand so that the fallback of exportLocal needs no JSON code that could fail
// again. The format text goes in unescaped and must therefore stay free of quotes and backslashes.
QString emptyExport()
{
    return QStringLiteral(R"({"format":")") + MailDiagnostics::exportFormat + QStringLiteral(R"(","events":[]})");
}

}  // namespace

void MailDiagnostics::install()
{
    // A plain flag without a lock, relying on calls from the UI thread only. A second pass would
    // make the new handler chain to the first one and record each framework error twice.
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    // The old handler is known only once the new one has been installed, so the lambda shares a
    // slot that is filled by the assignment right after.
    auto previous = std::make_shared<FrameworkErrorHandler>();
    *previous = GuardedApplication::setFrameworkErrorHandler([previous](const FrameworkErrorDetails& details) {
        recordOnUiThread(frameworkErrorEvent, details.error);
        if (*previous)
            (*previous)(details);
        else
            GuardedApplication::printFrameworkError(details);
    });

    // core/async cannot hand over the hook it replaces (install runs first at
    // start-up), so the error goes on to the console as the default prints it.
    setUncaughtAsyncErrorHook([](std::exception_ptr error) {
        recordOnUiThread(uncaughtErrorEvent, error);
        qWarning("Uncaught async error: %s", qUtf8Printable(describeError(error).text));
    });

#ifndef Q_OS_WIN
    // There is no caught exception in this case, so a StateError is made to give the event a kind
    // and a type. Its sentence is not stored.
    SecretServiceKeyKeeper::setKeyFileNotice([] {
        recordOnUiThread(keyFileKeptEvent,
                         std::make_exception_ptr(StateError(QStringLiteral(
                             "No desktop keyring answers, so the secure store's key stays in its key file"))));
    });
#endif
}

QCoro::Task<void> MailDiagnostics::record(QString eventName, std::exception_ptr error)
{
    Json event;
    try {
        // Built before the event is queued, so its time is that of the failure and not of a write
        // that may have to wait its turn.
        event = buildEvent(eventName, error);
    } catch (...) {
        co_return;
    }
    try {
        // The lambda only passes the event on; writeEvent takes it by value and so holds its own
        // copy while suspended, whatever happens to the lambda.
        co_await pending().enqueue([event]() { return writeEvent(event); });
    } catch (...) {
        // The event is lost; what was stored stays as it was.
    }
}

void MailDiagnostics::recordLater(QString eventName, std::exception_ptr error)
{
    spawn(record(std::move(eventName), std::move(error)));
}

QCoro::Task<bool> MailDiagnostics::remoteConsent()
{
    if (!canUpload())
        co_return false;
    try {
        SecureStorePtr store = currentStore();
        const std::optional<QString> stored = co_await store->read(consentKey);
        // Only the exact text "true" counts as consent; a missing entry or different text means
        // no.
        co_return stored && *stored == QLatin1String("true");
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> MailDiagnostics::setRemoteConsent(bool consent)
{
    // Only granting needs an endpoint. Withdrawing consent is accepted without one, so a stored
    // "true" can be revoked at any time.
    if (consent && !canUpload())
        throw StateError(QStringLiteral("Diagnostics endpoint is not configured"));
    SecureStorePtr store = currentStore();
    co_await store->write(consentKey, consent ? QStringLiteral("true") : QStringLiteral("false"));
}

bool MailDiagnostics::canUpload() { return canUploadTo(InstallationSettings::current().diagnosticsEndpoint); }

bool MailDiagnostics::canUploadTo(const QString& endpoint)
{
    if (endpoint.isEmpty())
        return false;
    const QUrl url(endpoint, QUrl::StrictMode);
    // Strict parsing rejects malformed input instead of repairing it. The scheme test rules out
    // plain http, and the user information test rules out addresses that carry a name or password.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
           && url.userInfo().isEmpty() && !url.hasFragment();
}

QCoro::Task<void> MailDiagnostics::clear()
{
    // A write still under way may already have read the old list and would store it again after
    // the removal.
    co_await pending().idle();
    SecureStorePtr store = currentStore();
    co_await store->remove(eventsKey);
}

QCoro::Task<QString> MailDiagnostics::exportLocal()
{
    try {
        // Lets events recorded just before the export reach the store first, so that they are part
        // of the document.
        co_await pending().idle();
        SecureStorePtr store = currentStore();
        Json document = Json::object();
        document["format"] = toStdString(exportFormat);
        document["events"] = readEvents(co_await store->read(eventsKey));
        co_return jsonText(document, 2);
    } catch (...) {
        co_return emptyExport();
    }
}

QString MailDiagnostics::safeErrorType(const std::exception& error)
{
    // Only our own types have a stable name; a mangled name says nothing safe.
    if (auto app = errorAs<AppException>(error)) {
        const QString name = app->typeName();
        if (isPlainIdentifier(name))
            return name;
    }
    return QStringLiteral("other");
}

// Unpacks the pointer and calls the overload above; a null pointer or a thrown value that is no
// std::exception gives "other".
QString MailDiagnostics::safeErrorType(std::exception_ptr error)
{
    return withException(error, QStringLiteral("other"), [](const std::exception& e) { return safeErrorType(e); });
}

DiagnosticFields MailDiagnostics::safeProviderDetails(const std::exception& error)
{
    // Checked first, and an IMAP code ends the search: an event carries either this one field or
    // the provider fields, not both.
    if (const std::optional<QString> imapCode = microsoftImapDiagnosticCode(error))
        return {{QStringLiteral("imap_code"), *imapCode}};
    auto microsoft = errorAs<MicrosoftDesktopOAuthException>(error);
    if (!microsoft)
        return {};
    DiagnosticFields details;
    details.append({QStringLiteral("provider_stage"),
                    oneOf(microsoft->stage(), {"authorization", "token_exchange", "token_refresh"}, "unknown")});
    details.append({QStringLiteral("provider_code"),
                    oneOf(microsoft->code(),
                          {"access_denied", "invalid_client", "invalid_grant", "invalid_request", "invalid_scope",
                           "oauth_error", "server_error", "temporarily_unavailable", "unauthorized_client",
                           "user_cancelled"},
                          "oauth_error")});
    // Unlike stage and code, a reference has no fallback word; one that does not match the pattern
    // is left out altogether.
    if (microsoft->reference() && isMicrosoftReference(*microsoft->reference()))
        details.append({QStringLiteral("provider_reference"), *microsoft->reference()});
    return details;
}

DiagnosticFields MailDiagnostics::safeProviderDetails(std::exception_ptr error)
{
    return withException(error, DiagnosticFields{}, [](const std::exception& e) { return safeProviderDetails(e); });
}

QString MailDiagnostics::safeEventName(const QString& eventName)
{
    // Cuts first and then replaces one character by one, so the length stays within the limit.
    // "Sync Failed!" becomes "_ync__ailed_", since capitals are replaced too and not lowered.
    QString name = eventName.left(maxEventNameLength);
    for (QChar& c : name) {
        if (!(c >= u'a' && c <= u'z') && !isAsciiDigit(c) && c != u'_')
            c = u'_';
    }
    return name;
}

QString MailDiagnostics::microsoftImapEvent(MicrosoftImapPhase phase)
{
    switch (phase) {
    case MicrosoftImapPhase::connecting: return QStringLiteral("ms_imap_connect");
    case MicrosoftImapPhase::authenticating: return QStringLiteral("ms_imap_authenticate");
    case MicrosoftImapPhase::listingFolders: return QStringLiteral("ms_imap_list_folders");
    // Leaves the switch for the return below it, so a value outside the listed phases also yields
    // a name. With no default label, compilers can warn when a new phase is not handled here.
    case MicrosoftImapPhase::selectingInbox: break;
    }
    return QStringLiteral("ms_imap_select_inbox");
}

QString MailDiagnostics::platformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("other");
#endif
}

// A null store makes currentStore open the default one again on the next use.
void MailDiagnostics::setStore(SecureStorePtr store) { storeSlot() = std::move(store); }

void MailDiagnostics::setClock(const IClock* clock) { clockSlot() = clock; }
