#include "data/accounts/oauth_session.h"

#include "core/errors.h"

#include <ostream>

namespace {

Json nullableText(const std::optional<QString>& text)
{
    return text ? Json(toStdString(*text)) : Json(nullptr);
}

template <class Read>
auto readField(Read read) -> decltype(read())
{
    try {
        return read();
    } catch (const TypeError& error) {
        throw TypeError(QStringLiteral("OAuth session record: ") + error.message());
    }
}

}  // namespace

Json OAuthSession::toJson() const
{
    Json record = Json::object();
    record["providerId"] = toStdString(providerId);
    record["accessToken"] = toStdString(accessToken);
    record["refreshToken"] = nullableText(refreshToken);
    record["expiresAt"] = expiresAt ? Json(toStdString(expiresAt->toUtc().toIso8601())) : Json(nullptr);
    record["accountEmail"] = nullableText(accountEmail);
    record["tokenResource"] = toStdString(tokenResource);
    return record;
}

OAuthSession OAuthSession::fromJson(const Json& record)
{
    return readField([&] {
        json::requireObject(record, QStringLiteral("OAuth session"));
        OAuthSession session;
        session.providerId = json::requiredString(record, "providerId");
        session.accessToken = json::requiredString(record, "accessToken");
        session.refreshToken = json::optionalNullableString(record, "refreshToken");
        if (const auto expiry = json::optionalNullableString(record, "expiresAt"))
            session.expiresAt = DateTime::parseIso8601(*expiry);
        session.accountEmail = json::optionalNullableString(record, "accountEmail");
        session.tokenResource = json::optionalString(record, "tokenResource", legacyResource());
        return session;
    });
}

bool OAuthSession::needsRefresh(Instant now) const
{
    return !expiresAt || now + refreshMargin > expiresAt->instant;
}

void PrintTo(const OAuthSession& session, std::ostream* out)
{
    auto optional = [](const std::optional<QString>& text) {
        return text ? (text->isEmpty() ? std::string("<empty>") : std::string("<redacted>")) : std::string("null");
    };
    *out << "OAuthSession{providerId: " << session.providerId.toStdString()
         << ", accessToken: " << (session.accessToken.isEmpty() ? "<empty>" : "<redacted>")
         << ", refreshToken: " << optional(session.refreshToken) << ", expiresAt: "
         << (session.expiresAt ? session.expiresAt->toUtc().toIso8601().toStdString() : std::string("null"))
         << ", accountEmail: "
         << (session.accountEmail ? session.accountEmail->toStdString() : std::string("null"))
         << ", tokenResource: " << session.tokenResource.toStdString() << "}";
}
