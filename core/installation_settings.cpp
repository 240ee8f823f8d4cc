#include "core/installation_settings.h"

#include "core/build_info.h"

namespace {

InstallationSettings& currentSettings()
{
    static InstallationSettings settings = InstallationSettings::defaults();
    return settings;
}

}  // namespace

InstallationSettings InstallationSettings::defaults()
{
    InstallationSettings s;
    s.companyName = QString::fromUtf8(buildinfo::kDefaultCompanyName);
    s.defaultMailHost = QStringLiteral("mail.example.com");
    s.googleClientId = QString();
    s.googleClientSecret = QString();
    s.microsoftClientId = QString();
    s.yahooClientId = QString();
    s.googleAuthorizationUrl = QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth");
    s.googleTokenUrl = QStringLiteral("https://oauth2.googleapis.com/token");
    s.googleUserInfoUrl = QStringLiteral("https://openidconnect.googleapis.com/v1/userinfo");
    s.microsoftAuthorizationUrl = QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    s.microsoftTokenUrl = QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token");
    s.yahooAuthorizationUrl = QStringLiteral("https://api.login.yahoo.com/oauth2/request_auth");
    s.yahooTokenUrl = QStringLiteral("https://api.login.yahoo.com/oauth2/get_token");
    s.yahooUserInfoUrl = QStringLiteral("https://api.login.yahoo.com/openid/v1/userinfo");
    s.graphBaseUrl = QStringLiteral("https://graph.microsoft.com/v1.0");
    s.settingsDiscoveryBaseUrl = QStringLiteral("https://autoconfig.thunderbird.net/v1.1/");
    s.diagnosticsEndpoint = QString();
    s.updateSourceUrl = QStringLiteral("https://api.github.com/repos/quillet/quillet-pro/releases/latest");
    s.notificationDisplayName = QStringLiteral("Quillet Pro");
    s.notificationAppUserModelId = QStringLiteral("Quillet.QuilletPro");
    s.notificationActivatorId = QStringLiteral("00000000-0000-0000-0000-000000000000");
    return s;
}

const InstallationSettings& InstallationSettings::current() { return currentSettings(); }

void InstallationSettings::setCurrent(InstallationSettings settings) { currentSettings() = std::move(settings); }
