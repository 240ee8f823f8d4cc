/*
 * Holds the mail automation settings in memory and runs each change through the same path. An edit
 * method reads the shown record, in some cases waits for a dialog, builds a changed copy and hands
 * it to the save step, which writes the copy and then makes it the shown record. Every stage of
 * that path signals the view to read the state again. Load is meant to run first, since until it
 * finishes the state holds defaults. Dialogs and writes suspend the coroutines, so each one checks
 * that the controller still exists before it touches a member again.
 */
#include "widgets/mail_automation_page_controller.h"

#include "ui/ui_port.h"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <any>
#include <chrono>

const QString MailAutomationPageController::saveFailedText = QStringLiteral("Could not save settings on device. Retry.");

namespace {

// A drafted rule is accepted only if its field and category appear in these two lists; the match
// is exact, including case.
const QStringList ruleFields = {QStringLiteral("sender"), QStringLiteral("subject")};
const QStringList ruleCategories = {QStringLiteral("priority"), QStringLiteral("receipts"), QStringLiteral("updates"),
                                    QStringLiteral("newsletters"), QStringLiteral("cleanup")};

// This is wall-clock time, so a later call can return the same or even a smaller number when the
// system clock is set back. Adding a rule therefore tests the number against the ids in use.
qint64 microsecondsNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString normalisedId(const QString& id) { return id.trimmed().toLower(); }

}  // namespace

MailAutomationPageController::MailAutomationPageController(MailAutomationPageArguments arguments,
                                                           SecureStorePtr store, UiPort* ui, QObject* parent)
    : QObject(parent), _labels(std::move(arguments.accountIds)), _store(std::move(store)), _ui(ui),
      _clock(&microsecondsNow)
{
    // Both lists keep the same order and length, so an index into one fits the other. With no
    // accounts the selection stays empty, and the per-account edits take an empty selection as a
    // reason to do nothing.
    for (const QString& label : _labels)
        _ids.append(normalisedId(label));
    _state.selectedAccount = _ids.isEmpty() ? QString() : _ids.front();
}

// A write still on its way finds the controller gone and changes nothing.
MailAutomationPageController::~MailAutomationPageController() = default;

QCoro::Task<void> MailAutomationPageController::load()
{
    // The pointer turns null when the controller is destroyed during the wait, which is the only
    // thing it is safe to ask about afterwards.
    const QPointer<MailAutomationPageController> self(this);
    MailSmartPreferences loaded = co_await _store.load();
    if (!self)
        co_return;
    _state.shown = std::move(loaded);
    _state.loading = false;
    update();
}

void MailAutomationPageController::selectAccount(const QString& accountId)
{
    // The id is normalised before the comparison, so another spelling of the current account
    // counts as no change and sends no signal.
    const QString id = normalisedId(accountId);
    if (!_ids.contains(id) || id == _state.selectedAccount)
        return;
    _state.selectedAccount = id;
    update();
}

// The record is taken by value so that the coroutine owns it across the write, whatever happens to
// the caller's copy.
QCoro::Task<void> MailAutomationPageController::save(MailSmartPreferences record)
{
    if (_state.saving)
        co_return;
    const QPointer<MailAutomationPageController> self(this);
    // Set before the first suspension, so a second save that starts during the write sees the flag
    // and returns. The old error is cleared at the same time, and the signal lets the view show
    // both.
    _state.saving = true;
    _state.error.reset();
    update();
    try {
        co_await _store.save(record);
        // Reached only when the write did not throw. After a failure the previous record stays
        // shown, together with the error text.
        if (self)
            _state.shown = std::move(record);
    } catch (...) {
        if (self)
            _state.error = saveFailedText;
    }
    if (!self)
        co_return;
    _state.saving = false;
    update();
}

MailSmartPreferences MailAutomationPageController::fitted(const MailSmartPreferences& record) const
{
    // Without this exit, an empty account list would be passed on as the accounts to retain.
    if (_ids.isEmpty())
        return record;
    // One list over its limit is enough to trim the record. A list exactly at its limit does not
    // count as over.
    const bool over = record.vipByAccount().size() > MailSmartPreferences::maxVipAccounts ||
                      record.signatures().size() > MailSmartPreferences::maxSignatureAccounts ||
                      record.mutedAccounts().size() > MailSmartPreferences::maxMutedAccounts ||
                      record.rules().size() > MailSmartPreferences::maxRules;
    return over ? record.retainingAccounts(_ids) : record;
}

QCoro::Task<void> MailAutomationPageController::setMuted(bool muted)
{
    const QString account = _state.selectedAccount;
    if (account.isEmpty() || _state.saving)
        co_return;
    // The list is rebuilt in its old order without repeats. With a and b muted, unmuting a leaves
    // b; muting a again gives b, a. Muting an account that is already in the list keeps its place.
    QStringList accounts;
    for (const QString& id : _state.shown.mutedAccounts()) {
        if (!accounts.contains(id) && (muted || id != account))
            accounts.append(id);
    }
    if (muted && !accounts.contains(account))
        accounts.append(account);
    co_await save(fitted(_state.shown.copyWith({.mutedAccounts = accounts})));
}

QCoro::Task<void> MailAutomationPageController::setQuietHours(bool enabled)
{
    if (_state.saving)
        co_return;
    co_await save(_state.shown.copyWith({.quietHoursEnabled = enabled}));
}

QCoro::Task<void> MailAutomationPageController::chooseQuietTime(bool start)
{
    if (_state.saving)
        co_return;
    const QPointer<MailAutomationPageController> self(this);
    const int current = start ? _state.shown.quietStartMinute() : _state.shown.quietEndMinute();
    const std::any value = co_await _ui->openDialog(UiViewRequest{
        mailAutomationTimeDialog,
        MailAutomationTimeRequest{.title = start ? QStringLiteral("Quiet hours start") : QStringLiteral("Quiet hours end"),
                                  .minute = current}});
    // The pointer form of any_cast gives null for an empty value or another type instead of
    // throwing, so a cancelled dialog ends here. Accepted minutes run from 0 to 1439.
    const int* minute = std::any_cast<int>(&value);
    if (!self || !minute || *minute < 0 || *minute >= 24 * 60)
        co_return;
    // The record is read again after the dialog, so a change saved while it was open is kept.
    // Start and end are not compared, which allows a span over midnight such as 1320 to 420.
    co_await save(start ? _state.shown.copyWith({.quietStartMinute = *minute})
                        : _state.shown.copyWith({.quietEndMinute = *minute}));
}

QCoro::Task<void> MailAutomationPageController::deleteRule(QString ruleId)
{
    if (_state.saving)
        co_return;
    // Works on a copy, so the rule stays visible until the write succeeds. An unknown id removes
    // nothing and causes no write.
    QList<MailSmartRule> rules = _state.shown.rules();
    if (rules.removeIf([&](const MailSmartRule& rule) { return rule.id == ruleId; }) == 0)
        co_return;
    co_await save(_state.shown.copyWith({.rules = rules}));
}

QCoro::Task<void> MailAutomationPageController::editPrioritySenders()
{
    // The account is fixed before the dialog opens; selecting another one meanwhile does not
    // redirect the typed text.
    const QString account = _state.selectedAccount;
    if (account.isEmpty() || _state.saving)
        co_return;
    const QPointer<MailAutomationPageController> self(this);
    // The comma that joins the list is also a separator for the parser, so confirming the text
    // unchanged gives the same addresses back.
    const std::any value = co_await _ui->openDialog(
        UiViewRequest{mailAutomationVipDialog, prioritySenders().join(QStringLiteral(", "))});
    const QString* text = std::any_cast<QString>(&value);
    if (!self || !text)
        co_return;
    MailSmartAccountMap<QStringList> vips = _state.shown.vipByAccount();
    // Confirming an empty text stores an empty list for the account, while cancelling leaves the
    // old list alone.
    vips.insert(account, parsePrioritySenders(*text));
    co_await save(fitted(_state.shown.copyWith({.vipByAccount = vips})));
}

QCoro::Task<void> MailAutomationPageController::editSignature()
{
    const QString account = _state.selectedAccount;
    if (account.isEmpty() || _state.saving)
        co_return;
    const QPointer<MailAutomationPageController> self(this);
    const std::any value =
        co_await _ui->openDialog(UiViewRequest{mailAutomationSignatureDialog, _state.shown.signatures().value(account)});
    const QString* text = std::any_cast<QString>(&value);
    if (!self || !text)
        co_return;
    MailSmartAccountMap<QString> signatures = _state.shown.signatures();
    // Trimming comes first so that leading blanks do not use up the permitted length. Longer text
    // is cut, not refused.
    signatures.insert(account, text->trimmed().left(MailSmartPreferences::maxSignatureLength));
    co_await save(fitted(_state.shown.copyWith({.signatures = signatures})));
}

QCoro::Task<void> MailAutomationPageController::addRule()
{
    const QString account = _state.selectedAccount;
    if (account.isEmpty() || !canAddRule())
        co_return;
    const QPointer<MailAutomationPageController> self(this);
    const std::any value = co_await _ui->openDialog(UiViewRequest{mailAutomationRuleDialog, {}});
    const auto* draft = std::any_cast<MailAutomationRuleDraft>(&value);
    // Asked again because a save may have started, or the rules may have changed, while the dialog
    // was open.
    if (!self || !draft || !canAddRule())
        co_return;
    // The length is measured after trimming. Text that is blank or too long ends the call without
    // a write and without an error message.
    const QString contains = draft->contains.trimmed();
    if (contains.isEmpty() || contains.size() > MailSmartRule::maxContainsLength ||
        !ruleFields.contains(draft->field) || !ruleCategories.contains(draft->category))
        co_return;
    QList<MailSmartRule> rules = _state.shown.rules();
    // Two rules made within one microsecond would share an id, and deleting one would take both.
    qint64 stamp = _clock();
    const auto taken = [&](const QString& id) {
        return std::any_of(rules.begin(), rules.end(), [&](const MailSmartRule& rule) { return rule.id == id; });
    };
    // Checks the rules of all accounts, since deletion looks only at the id. If 1000 and 1001 are
    // in use and the clock gives 1000, the new rule gets 1002.
    while (taken(QString::number(stamp)))
        ++stamp;
    rules.append(MailSmartRule{.id = QString::number(stamp),
                               .accountId = account,
                               .field = draft->field,
                               .contains = contains,
                               .category = draft->category});
    co_await save(fitted(_state.shown.copyWith({.rules = rules})));
}

QStringList MailAutomationPageController::prioritySenders() const
{
    return _state.shown.vipByAccount().value(_state.selectedAccount);
}

QList<MailSmartRule> MailAutomationPageController::rules() const
{
    // Keeps the record's order, so the rows appear in the order in which the rules were added.
    QList<MailSmartRule> out;
    for (const MailSmartRule& rule : _state.shown.rules()) {
        if (rule.accountId == _state.selectedAccount)
            out.append(rule);
    }
    return out;
}

bool MailAutomationPageController::muted() const
{
    return _state.shown.mutedAccounts().contains(_state.selectedAccount);
}

QString MailAutomationPageController::prioritySendersSubtitle() const
{
    return QString::number(prioritySenders().size()) + QStringLiteral(" VIP addresses");
}

QString MailAutomationPageController::rulesSubtitle() const
{
    return QString::number(rules().size()) + QStringLiteral(" rule(s)");
}

bool MailAutomationPageController::canAddRule() const
{
    return !_state.saving && _state.shown.canAddRule(_ids);
}

QString MailAutomationPageController::quietStartLabel() const
{
    return QStringLiteral("From ") + timeText(_state.shown.quietStartMinute());
}

QString MailAutomationPageController::quietEndLabel() const
{
    return QStringLiteral("Until ") + timeText(_state.shown.quietEndMinute());
}

QString MailAutomationPageController::ruleTitle(const MailSmartRule& rule)
{
    // Joined piece by piece rather than through placeholders, so a typed "%1" appears as it is.
    return rule.field + QStringLiteral(" contains \"") + rule.contains + QLatin1Char('"');
}

QString MailAutomationPageController::ruleSubtitle(const MailSmartRule& rule)
{
    return QStringLiteral("Smart view: ") + rule.category;
}

QString MailAutomationPageController::timeText(int minute)
{
    // Both parts are padded to two digits: 425 gives 7 and 5, shown as "07:05".
    return QStringLiteral("%1:%2").arg(minute / 60, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10, QLatin1Char('0'));
}

QStringList MailAutomationPageController::parsePrioritySenders(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\n]"));
    static const QRegularExpression address(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    QStringList valid;
    for (const QString& piece : text.split(separators)) {
        const QString candidate = piece.trimmed().toLower();
        if (address.match(candidate).hasMatch())
            valid.append(candidate);
    }
    valid = valid.mid(0, MailSmartPreferences::maxVipAddresses);
    valid.removeDuplicates();
    return valid;
}
