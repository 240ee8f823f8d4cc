#pragma once

#include "data/accounts/mail_account.h"
#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_server_search_query.h"

#include <QCoroTask>
#include <QDate>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;
class UiPort;

// What the "server-search" page is opened with: the home screen's active
// account, the path of the folder it shows, the shared mail service and the
// home screen's own opening of a message, which completes when the reader it
// opened is closed.
struct MailServerSearchPageArguments {
    MailAccount account;
    QString folderPath;
    std::shared_ptr<const CpanelMailService> service;
    std::function<QCoro::Task<void>(MailItem message)> onOpen;
};

// The server search screen's behaviour: the form, one search at a time in
// pages of 20, and opening a match in full. An answer counts only for the
// search that asked for it while the screen exists (the generation).
class MailServerSearchController : public QObject {
    Q_OBJECT
public:
    struct State {
        QString from;
        QString subject;
        QString text;
        std::optional<QDate> startDate;
        std::optional<QDate> endDate;
        std::optional<bool> unread;  // true: unread only; false: read only; none: any
        bool searching = false;
        bool opening = false;
        std::optional<QString> error;
        QList<MailItem> results;
        int total = 0;
        bool totalReported = true;  // false: the server gave no count, only pages
        bool hasMore = false;
        std::optional<MailServerSearchQuery> lastQuery;
        int generation = 0;
    };

    // The first and last days the date picker offers.
    static const QDate firstDate;  // 1 January 1980
    static const QDate lastDate;   // 1 January 2100

    MailServerSearchController(MailServerSearchPageArguments arguments, UiPort* ui, QObject* parent = nullptr);
    ~MailServerSearchController() override;

    const State& state() const { return _state; }
    const MailServerSearchPageArguments& arguments() const { return _arguments; }

    void setFrom(const QString& text);
    void setSubject(const QString& text);
    void setText(const QString& text);
    void setReadFilter(std::optional<bool> unread);

    // The date picker for the start or the end; a cancelled picker changes nothing.
    QCoro::Task<void> chooseDate(bool start);
    // A new search from the first page; `more` asks for the next page of the
    // last successful search, `repeatLast` runs that search again from the top.
    QCoro::Task<void> search(bool more = false, bool repeatLast = false);
    // Fetches the match in full and hands it to the home screen; the screen
    // stays in its opening state until the reader is closed.
    QCoro::Task<void> open(MailItem result);

    // The query the form describes: the end date's following local midnight
    // as the exclusive end.
    MailServerSearchQuery query() const;

    // For the view.
    bool canSubmit() const { return !_state.searching && !_state.opening; }
    bool busy() const { return _state.searching || _state.opening; }
    // "20 shown · 57 server matches" once a search succeeded and none runs;
    // "20 shown" when the server counted no matches.
    std::optional<QString> summary() const;
    bool showsLoadNext() const { return _state.hasMore && !_state.searching; }
    // "From date", or the chosen day as 2024-3-7.
    QString startLabel() const;
    QString endLabel() const;
    static QString dateText(const QDate& date);

    static const QString failedText;
    static const QString openFailedText;

Q_SIGNALS:
    void changed();

private:
    void update() { Q_EMIT changed(); }

    MailServerSearchPageArguments _arguments;
    UiPort* _ui;
    State _state;
};
