#pragma once

#include "data/accounts/desktop_oauth.h"  // BrowserLauncher

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class UiPort;

// The running program's version record: the product version up to its first
// "+", and the build number after it (not shown).
struct MailInstalledVersion {
    QString version;
    QString buildNumber;

    static MailInstalledVersion fromProductVersion(const QString& productVersion);
    friend bool operator==(const MailInstalledVersion&, const MailInstalledVersion&) = default;
};

// What the About screen reaches outside itself. Empty members take the
// program's own: the build's product version, the system browser, the
// installation's web addresses and the prepared brand logo.
struct MailAboutPorts {
    // The product version of the running program; throws when it cannot be read.
    std::function<QCoro::Task<QString>()> readProductVersion;
    BrowserLauncher openUrl;
    std::optional<QUrl> website;
    std::optional<QUrl> privacyPolicy;
    // The logo's PNG bytes for a dark or light theme; throws when there is none.
    std::function<QCoro::Task<QByteArray>(bool dark)> logo;
};

// The About screen's behaviour: reads the installed version once, prepares the
// maker's logo for the current theme and opens the two web pages (https only).
class MailAboutPageController : public QObject {
    Q_OBJECT
public:
    struct State {
        std::optional<MailInstalledVersion> packageInfo;
        bool loadingVersion = true;
        std::optional<QString> versionError;
        // The logo prepared for `logoDark`; none until it is there or when it
        // cannot be made (the screen then shows the maker's name).
        std::optional<QByteArray> logo;
        bool logoDark = false;
    };

    static const QString versionErrorText;  // "Could not read the installed application version."
    static const QString openFailedText;    // "Could not open the website."

    MailAboutPageController(MailAboutPorts ports, UiPort* ui, QObject* parent = nullptr);

    const State& state() const { return _state; }

    // Starts reading the version without waiting for it.
    void start();
    // The theme's brightness; the logo follows it.
    void setDarkTheme(bool dark);

    QCoro::Task<void> openWebsite();
    QCoro::Task<void> openPrivacyPolicy();

    QCoro::Task<void> _readInstalledVersion();
    // Opens an https address in the browser, or shows the notice.
    QCoro::Task<void> _open(QUrl address);
    // Completes once the logo for the current brightness is settled (tests).
    QCoro::Task<void> _loadLogo();

    QUrl website() const;
    QUrl privacyPolicy() const;

Q_SIGNALS:
    void changed();

private:
    MailAboutPorts _ports;
    UiPort* _ui;
    State _state;
    int _logoRequest = 0;
};
