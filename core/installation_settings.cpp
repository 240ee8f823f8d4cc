/*
 * Builds the installation's settings in three layers: constants compiled in, texts laid over them
 * from a JSON file, and one copy shared by the whole process. The file reader starts from the
 * constants and walks a table that ties each key to a field, so a file needs only the keys it
 * changes. Reading a file returns a value and leaves the shared copy alone; it takes effect once a
 * caller hands it to setCurrent. Until then the shared copy holds the constants.
 */
#include "core/installation_settings.h"

#include "core/build_info.h"
#include "core/errors.h"
#include "core/json.h"

#include <QFile>

#include <string_view>

namespace {

// A function-local static is built on the first call, so code that runs during static
// initialisation can ask for the settings too. Both current() and setCurrent() go through here and
// so meet the same object.
InstallationSettings& currentSettings()
{
    static InstallationSettings settings = InstallationSettings::defaults();
    return settings;
}

// The file's keys are the field names; extraTrustedCertificates is not among
// them on purpose: trust is widened by code only.
struct TextField {
    std::string_view key;
    // A pointer to a QString member: the list of certificates has another type, so a row for it
    // would not compile.
    QString InstallationSettings::*field;
};

// A text field without a row here cannot be set from the file, and its key there is passed over
// without an error. Key and field must be matched by eye: every field has the same type, so a
// swapped pair still compiles.
constexpr TextField kTextFields[] = {
    {"companyName", &InstallationSettings::companyName},
    {"defaultMailHost", &InstallationSettings::defaultMailHost},
    {"makerMailDomain", &InstallationSettings::makerMailDomain},
    {"googleClientId", &InstallationSettings::googleClientId},
    {"googleClientSecret", &InstallationSettings::googleClientSecret},
    {"microsoftClientId", &InstallationSettings::microsoftClientId},
    {"yahooClientId", &InstallationSettings::yahooClientId},
    {"googleAuthorizationUrl", &InstallationSettings::googleAuthorizationUrl},
    {"googleTokenUrl", &InstallationSettings::googleTokenUrl},
    {"googleUserInfoUrl", &InstallationSettings::googleUserInfoUrl},
    {"microsoftAuthorizationUrl", &InstallationSettings::microsoftAuthorizationUrl},
    {"microsoftTokenUrl", &InstallationSettings::microsoftTokenUrl},
    {"yahooAuthorizationUrl", &InstallationSettings::yahooAuthorizationUrl},
    {"yahooTokenUrl", &InstallationSettings::yahooTokenUrl},
    {"yahooUserInfoUrl", &InstallationSettings::yahooUserInfoUrl},
    {"graphBaseUrl", &InstallationSettings::graphBaseUrl},
    {"graphUploadOutlookOrigin", &InstallationSettings::graphUploadOutlookOrigin},
    {"graphUploadOffice365Origin", &InstallationSettings::graphUploadOffice365Origin},
    {"yahooRedirectUri", &InstallationSettings::yahooRedirectUri},
    {"settingsDiscoveryBaseUrl", &InstallationSettings::settingsDiscoveryBaseUrl},
    {"diagnosticsEndpoint", &InstallationSettings::diagnosticsEndpoint},
    {"updateApiBaseUrl", &InstallationSettings::updateApiBaseUrl},
    {"updateWebHost", &InstallationSettings::updateWebHost},
    {"updateRepositoryOwner", &InstallationSettings::updateRepositoryOwner},
    {"updateRepositoryName", &InstallationSettings::updateRepositoryName},
    {"productWebPageUrl", &InstallationSettings::productWebPageUrl},
    {"playStoreWebHost", &InstallationSettings::playStoreWebHost},
    {"appStoreWebHost", &InstallationSettings::appStoreWebHost},
    {"productWebSiteHost", &InstallationSettings::productWebSiteHost},
    {"makerWebsiteUrl", &InstallationSettings::makerWebsiteUrl},
    {"privacyPolicyUrl", &InstallationSettings::privacyPolicyUrl},
    {"notificationDisplayName", &InstallationSettings::notificationDisplayName},
    {"notificationAppUserModelId", &InstallationSettings::notificationAppUserModelId},
    {"notificationActivatorId", &InstallationSettings::notificationActivatorId},
};

// 1048576 bytes; a file of exactly this size is still accepted.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

}  // namespace

// Leaves extraTrustedCertificates empty, so the defaults add no roots.
InstallationSettings InstallationSettings::defaults()
{
    InstallationSettings s;
    s.companyName = QString::fromUtf8(buildinfo::kDefaultCompanyName);
    s.defaultMailHost = QStringLiteral("mail.example.com");
    s.makerMailDomain = QString();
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
    s.graphUploadOutlookOrigin = QStringLiteral("https://outlook.office.com");
    s.graphUploadOffice365Origin = QStringLiteral("https://outlook.office365.com");
    s.yahooRedirectUri = QStringLiteral("http://localhost:49152/oauth2callback");
    s.settingsDiscoveryBaseUrl = QStringLiteral("https://autoconfig.thunderbird.net/v1.1/");
    s.diagnosticsEndpoint = QString();
    s.updateApiBaseUrl = QStringLiteral("https://api.github.com");
    s.updateWebHost = QStringLiteral("github.com");
    s.updateRepositoryOwner = QStringLiteral("quillet");
    s.updateRepositoryName = QStringLiteral("quillet-pro");
    s.productWebPageUrl = QStringLiteral("https://github.com/quillet/quillet-pro");
    s.playStoreWebHost = QStringLiteral("play.google.com");
    s.appStoreWebHost = QStringLiteral("apps.apple.com");
    s.productWebSiteHost = QStringLiteral("github.com");
    s.makerWebsiteUrl = QStringLiteral("https://www.rudodizo.example/");
    s.privacyPolicyUrl = QStringLiteral("https://www.rudodizo.example/privacy");
    s.notificationDisplayName = QStringLiteral("Quillet Pro");
    s.notificationAppUserModelId = QStringLiteral("Quillet.QuilletPro");
    s.notificationActivatorId = QStringLiteral("00000000-0000-0000-0000-000000000000");
    return s;
}

// Hands out the shared object itself, not a copy: a reference kept across setCurrent reads the new
// values afterwards. Copy the settings where one consistent set is needed.
const InstallationSettings& InstallationSettings::current() { return currentSettings(); }

// Assigns into the existing object, so references from current() stay valid while the contents
// change. A default argument that calls current(), as HttpsClient's constructor has, is evaluated
// at each call and picks up the new values from then on.
void InstallationSettings::setCurrent(InstallationSettings settings) { currentSettings() = std::move(settings); }

InstallationSettings InstallationSettings::fromFile(const QString& path)
{
    // Work happens on a local copy, so a throw halfway through the keys leaves no partly applied
    // settings behind.
    InstallationSettings settings = defaults();
    QFile file(path);
    // No file is a normal case and means the defaults. A file that exists but cannot be opened
    // throws instead, so its settings are not silently replaced by the defaults.
    if (!file.exists())
        return settings;
    if (!file.open(QIODevice::ReadOnly))
        throw FormatException(QStringLiteral("Cannot read the installation settings file %1").arg(path));
    // Asking for one byte more than the cap tells a full file from an oversized one: 1048576 bytes
    // pass, while a longer file yields 1048577 and fails without the rest being loaded. An empty
    // result is not a JSON document, so parseJson throws for it.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes)
        throw FormatException(QStringLiteral("The installation settings file %1 is too large").arg(path));
    const Json document = parseJson(bytes);
    // An array or a bare text is valid JSON, but json::member would find no key in it and the
    // whole file would be ignored without a word.
    if (!document.is_object())
        throw FormatException(QStringLiteral("The installation settings file %1 is not a JSON object").arg(path));
    // The loop follows the table, not the document, so a misspelt key or extraTrustedCertificates
    // in the file has no effect and raises no error.
    for (const TextField& f : kTextFields) {
        const Json* value = json::member(document, f.key);
        // Null counts as missing and keeps the default. An empty text does not: "" for
        // updateWebHost replaces "github.com" with an empty value.
        if (!value || value->is_null())
            continue;
        // The value itself is never quoted: it may be a client secret.
        if (!value->is_string())
            throw FormatException(QStringLiteral("Installation setting %1 must be a text, not %2")
                                      .arg(QString::fromLatin1(f.key.data(), qsizetype(f.key.size())),
                                           jsonTypeName(*value)));
        // Writes to whichever member the row names; for the key "graphBaseUrl" this is
        // settings.graphBaseUrl.
        settings.*f.field = qstr(value->get<std::string>());
    }
    return settings;
}
