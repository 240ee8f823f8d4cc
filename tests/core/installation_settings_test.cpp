/*
 * Checks how the installation settings are read from a JSON file and laid over built-in defaults.
 * A table pairs the JSON keys with pointers to the matching members, so one loop can compare two
 * settings objects field by field. The tests write their content to a file in a temporary
 * directory, load it with fromFile and compare the result with defaults(). An absent file and
 * absent keys fall back to the defaults, while a file that exists but cannot be understood raises
 * a FormatException.
 */
#include "core/installation_settings.h"

#include "core/build_info.h"
#include "core/errors.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Every text setting with its key in the file.
const std::pair<const char*, QString InstallationSettings::*> kFields[] = {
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

class InstallationSettingsTest : public ::testing::Test {
protected:
    // Repeated calls reuse one path and truncate it, so a later call replaces the earlier content.
    // The QFile closes when the function returns, which flushes the data before the caller opens
    // the path for reading.
    QString write(const QByteArray& content)
    {
        const QString path = dir.filePath(QStringLiteral("installation_settings.json"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
    // Removes the directory and the written file when the fixture is destroyed.
    QTemporaryDir dir;
};

}  // namespace

TEST_F(InstallationSettingsTest, ShippedFileHoldsExactlyTheDefaults)
{
    // QP_SOURCE_DIR must be a string literal, because it is joined with the rest of the path at
    // compile time.
    QFile asset(QStringLiteral(QP_SOURCE_DIR "/assets/installation_settings.json"));
    ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
    QByteArray content = asset.readAll();
    // A key absent from the file would silently take its default and pass the comparison below, so
    // its presence is checked in the raw text first. The search expects the colon directly after
    // the closing quote.
    for (const auto& [key, field] : kFields)
        EXPECT_TRUE(content.contains(QByteArray("\"") + key + "\":")) << key;
    // The file holds a placeholder for the company name. It is filled in with the default name
    // here, as otherwise the companyName comparison would fail.
    content.replace("@QP_COMPANY_NAME@", buildinfo::kDefaultCompanyName);

    const InstallationSettings read = InstallationSettings::fromFile(write(content));
    const InstallationSettings defaults = InstallationSettings::defaults();
    for (const auto& [key, field] : kFields)
        EXPECT_EQ(read.*field, defaults.*field) << key;
    EXPECT_TRUE(defaults.googleClientSecret.isEmpty());
}

TEST_F(InstallationSettingsTest, PresentKeysReplaceDefaultsAndTrustIsNeverRead)
{
    // The file mixes two known keys, a certificate list and an unknown key with a number. The last
    // two must neither raise an error nor change the result.
    const InstallationSettings read = InstallationSettings::fromFile(write(R"({
        "googleClientId": "id-123.apps",
        "defaultMailHost": "mail.quillet.example",
        "extraTrustedCertificates": ["-----BEGIN CERTIFICATE-----"],
        "somethingNew": 5
    })"));
    const InstallationSettings defaults = InstallationSettings::defaults();
    EXPECT_EQ(read.googleClientId, QStringLiteral("id-123.apps"));
    EXPECT_EQ(read.defaultMailHost, QStringLiteral("mail.quillet.example"));
    // This key and companyName are not in the file, so they show that a partial file leaves other
    // settings at their defaults.
    EXPECT_EQ(read.graphBaseUrl, defaults.graphBaseUrl);
    EXPECT_EQ(read.companyName, defaults.companyName);
    // Extra trusted certificates cannot be added through this file, even though the key is spelled
    // like the member.
    EXPECT_TRUE(read.extraTrustedCertificates.isEmpty());
}

TEST_F(InstallationSettingsTest, MissingFileGivesDefaults)
{
    // The fixture's directory is new and this test writes nothing to it, so the path cannot exist.
    const InstallationSettings read = InstallationSettings::fromFile(dir.filePath(QStringLiteral("absent.json")));
    EXPECT_EQ(read.updateApiBaseUrl, InstallationSettings::defaults().updateApiBaseUrl);
}

TEST_F(InstallationSettingsTest, MalformedFilesAreFormatErrorsThatNeverQuoteValues)
{
    // The rows cover broken syntax, a wrong top-level type, wrong value types and invalid
    // encoding. An empty file belongs here too: unlike an absent one it is an error and does not
    // give defaults.
    const std::pair<const char*, QByteArray> cases[] = {
        {"not JSON", "{\"googleClientSecret\": \"s3cret\""},
        {"array", "[\"s3cret\"]"},
        {"number for text", R"({"googleClientSecret": 12345})"},
        {"object for text", R"({"googleClientSecret": {"v": "s3cret"}})"},
        {"bad UTF-8", "{\"googleClientSecret\": \"s3cret\xff\"}"},
        {"empty file", ""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        try {
            InstallationSettings::fromFile(write(content));
            // Reached only when fromFile returns. ADD_FAILURE records the failure without ending
            // the loop, so the remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const FormatException& e) {
            // The marker sits where a real secret would be, so an error that quoted the value or
            // the surrounding text would be noticed.
            EXPECT_FALSE(e.toString().contains(QStringLiteral("s3cret"))) << e.toString().toStdString();
        }
    }
}
