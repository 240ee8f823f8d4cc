#pragma once

// The session frame of the mail service and small helpers, shared by the
// files that hold its operations.

#include "core/async.h"
#include "data/mail/service/cpanel_mail_service.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

template <class Commands>
auto CpanelMailService::_withImapSession(MailAccount account, Commands commands) const
    -> decltype(commands(std::declval<ImapClient&>()))
{
    using Value = typename async_detail::TaskValue<decltype(commands(std::declval<ImapClient&>()))>::type;
    ImapSession session = co_await _connectAndLogin(std::move(account));
    std::exception_ptr failure;
    std::optional<async_detail::Stored<Value>> result;
    try {
        if constexpr (std::is_void_v<Value>) {
            co_await commands(*session.client);
            result.emplace();
        } else {
            result.emplace(co_await commands(*session.client));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await _closeImap(session.client.get());
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Value>)
        co_return std::move(*result);
}

namespace mail_session {

// The mailbox to SELECT for a path: INBOX in any letter case is the inbox.
inline QString mailboxToSelect(const QString& path)
{
    return path.toUpper() == QLatin1String("INBOX") ? QStringLiteral("INBOX") : path;
}

// The one message of a UID FETCH for that UID; none when none or several came.
// Other FETCH data the server sends meanwhile (flag changes elsewhere) is not
// an answer.
inline std::optional<ImapMessageData> onlyMessageWithUid(const QList<ImapMessageData>& fetched, quint32 uid)
{
    std::optional<ImapMessageData> found;
    for (const ImapMessageData& message : fetched) {
        if (message.uid != uid)
            continue;
        if (found)
            return std::nullopt;
        found = message;
    }
    return found;
}

}  // namespace mail_session
