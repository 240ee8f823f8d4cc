#pragma once

// The mail service on Microsoft Graph accounts, against a scripted local HTTPS
// server standing in for Graph and its upload host (the installation's Graph
// origin and upload origins point at it).

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/accounts/microsoft_graph_client.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QStringList>

#include <chrono>
#include <functional>

class GraphServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        settings.graphBaseUrl = server.url(QStringLiteral("/v1.0")).toString();
        settings.graphUploadOutlookOrigin = origin();
        settings.graphUploadOffice365Origin = QStringLiteral("https://outlook.office365.com");
        InstallationSettings::setCurrent(settings);
        server.setHandler([this](const LocalHttpsRequest& request) { return route(request); });
    }

    void TearDown() override { InstallationSettings::setCurrent(InstallationSettings::defaults()); }

    QString origin() const { return QStringLiteral("https://localhost:%1").arg(server.port()); }

    static MailAccount graphAccount()
    {
        return MailAccount({.email = QStringLiteral("me@contoso.com"),
                            .useOAuth2 = true,
                            .oauthTransport = MailAccount::graphTransport()});
    }

    CpanelMailService service(MicrosoftGraphLimits limits = {})
    {
        CpanelMailServiceOptions options;
        options.graphAccessTokenSource = [this](MailAccount account) {
            tokenAccounts.append(account.email());
            return tokenTask();
        };
        options.graphLimits = limits;
        return CpanelMailService(options);
    }

    // A Graph client as the service makes it, for reading collections directly.
    MicrosoftGraphClient client()
    {
        return MicrosoftGraphClient([]() -> QCoro::Task<QString> { co_return QStringLiteral("graph-token"); });
    }

    // Replies by "METHOD target", the target without the "/v1.0" root, e.g.
    // "GET /me/mailFolders/inbox?$select=id". Each route answers every time.
    void on(const QString& request, LocalHttpsReply reply) { routes.insert(request, std::move(reply)); }
    void on(const QString& request, const char* json) { on(request, LocalHttpsReply::json(QByteArray(json))); }

    // A handler asked before the routes; nothing makes it fall through.
    std::function<std::optional<LocalHttpsReply>(const LocalHttpsRequest&, const QString& line)> dynamic;

    // Every request as "METHOD target" (without "/v1.0"), in order.
    QStringList requestLines() const
    {
        QStringList lines;
        for (const LocalHttpsRequest& request : server.requests())
            lines.append(lineOf(request));
        return lines;
    }

    static QString lineOf(const LocalHttpsRequest& request)
    {
        QString target = QString::fromUtf8(request.target);
        if (target.startsWith(QLatin1String("/v1.0/")))
            target = target.mid(5);
        return QString::fromLatin1(request.method) + QLatin1Char(' ') + target;
    }

    const LocalHttpsRequest& request(int index) const { return server.requests().at(index); }

    // The JSON body of a request, as it was sent.
    Json jsonBody(int index) const { return Json::parse(request(index).body.toStdString()); }

    // The Graph code of a failure (with its status), else its type and message.
    static QString outcomeOf(std::exception_ptr failure)
    {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const MicrosoftGraphException& graph) {
            return graph.code() + (graph.status() ? QStringLiteral("/%1").arg(*graph.status()) : QString());
        } catch (const AppException& error) {
            return error.typeName() + QStringLiteral(": ") + error.message();
        } catch (...) {
            return describeError(std::current_exception()).text;
        }
        return QStringLiteral("ok");
    }

    static LocalHttpsReply graphError(const char* code, int status)
    {
        return LocalHttpsReply::json(QByteArray(R"({"error":{"code":")") + code + R"("}})", status);
    }

    LocalHttpsServer server;
    QHash<QString, LocalHttpsReply> routes;
    QStringList tokenAccounts;

private:
    static QCoro::Task<QString> tokenTask() { co_return QStringLiteral("graph-token"); }

    LocalHttpsReply route(const LocalHttpsRequest& request)
    {
        const QString line = lineOf(request);
        if (dynamic) {
            if (std::optional<LocalHttpsReply> reply = dynamic(request, line))
                return *reply;
        }
        const auto found = routes.constFind(line);
        if (found != routes.cend())
            return *found;
        return graphError("ErrorItemNotFound", 404);
    }
};
