#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

// Values supplied with an installation and never typed by a user. The program
// reads them from data/installation_settings.json beside the executable; tests
// build one in code pointing at loopback servers. Never read from the environment.
struct InstallationSettings {
    QString companyName;       // names the application-support folder
    QString defaultMailHost;   // the maker's hosted IMAP/SMTP server
    // The maker's own mail domain, whose addresses take the maker's preset;
    // empty: the default host without a leading "mail.".
    QString makerMailDomain;

    QString googleClientId;
    QString googleClientSecret;  // a desktop client's secret; not confidential but still never logged
    QString microsoftClientId;
    QString yahooClientId;

    // OAuth and API endpoints, as absolute https URLs (tests use loopback ones).
    QString googleAuthorizationUrl;
    QString googleTokenUrl;
    QString googleUserInfoUrl;
    QString microsoftAuthorizationUrl;
    QString microsoftTokenUrl;
    QString yahooAuthorizationUrl;
    QString yahooTokenUrl;
    QString yahooUserInfoUrl;
    QString graphBaseUrl;              // ends before the resource path, e.g. .../v1.0
    // Where Graph upload sessions may point: the two Outlook service origins.
    QString graphUploadOutlookOrigin;
    QString graphUploadOffice365Origin;
    // The loopback redirect registered for the Yahoo client (a fixed port).
    QString yahooRedirectUri;
    QString settingsDiscoveryBaseUrl;  // the ISP settings database; the domain is appended

    QString diagnosticsEndpoint;  // empty: nothing is ever uploaded
    // The update check: the code-hosting service's REST base ("https://" and the
    // API host), its web host, the product's repository, and the product's web
    // page, the only address the check hands out.
    QString updateApiBaseUrl;
    QString updateWebHost;
    QString updateRepositoryOwner;
    QString updateRepositoryName;
    QString productWebPageUrl;
    // The only hosts the update banner hands to the browser: the web stores'
    // and the product's web site.
    QString playStoreWebHost;
    QString appStoreWebHost;
    QString productWebSiteHost;

    // The maker's web site and its privacy policy, opened from the About screen.
    QString makerWebsiteUrl;
    QString privacyPolicyUrl;

    QString notificationDisplayName;
    QString notificationAppUserModelId;
    QString notificationActivatorId;

    // Extra trusted roots for HTTPS and mail TLS. Only code sets these (tests add
    // their own CA); the file cannot, so an installation cannot widen trust.
    QList<QSslCertificate> extraTrustedCertificates;

    // The shipped values: placeholders for ids and secrets, public hosts for the rest.
    static InstallationSettings defaults();
    // Reads the JSON file; missing keys keep their default. Throws FormatException
    // when the file exists but cannot be read as a JSON object of texts.
    static InstallationSettings fromFile(const QString& path);

    // The settings of this process: set once at start-up, replaced by tests.
    static const InstallationSettings& current();
    static void setCurrent(InstallationSettings settings);
};
