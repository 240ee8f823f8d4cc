/*
 * Reads the installed version and prepares the logo in the background, and opens web addresses in
 * the browser. The constructor fills empty function ports, so the coroutines call them without a
 * check. Each coroutine that awaits a port copies it first and watches the controller through a
 * guarded pointer, since the controller may go during the wait. Results land in the state,
 * followed by changed; failures become a fallback or a notice.
 */
#include "widgets/mail_about_page_controller.h"

#include "core/async.h"
#include "core/build_info.h"
#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/appearance/brand_logo.h"
#include "ui/ui_port.h"

#include <QPointer>

const QString MailAboutPageController::versionErrorText =
    QStringLiteral("Could not read the installed application version.");
const QString MailAboutPageController::openFailedText = QStringLiteral("Could not open the website.");

namespace {

QCoro::Task<QString> buildProductVersion()
{
    const QString version = QString::fromUtf8(buildinfo::kProductVersion).trimmed();
    // An empty version counts as a failed read, so the page shows the error and not a bare "v".
    if (version.isEmpty())
        throw StateError(QStringLiteral("The program carries no product version"));
    co_return version;
}

}  // namespace

MailInstalledVersion MailInstalledVersion::fromProductVersion(const QString& productVersion)
{
    // For "2.4.1+87" the plus is at 5, which gives "2.4.1" and "87". Later plus signs stay in the
    // build number.
    const qsizetype plus = productVersion.indexOf(QLatin1Char('+'));
    if (plus < 0)
        return {productVersion, QString()};
    return {productVersion.left(plus), productVersion.mid(plus + 1)};
}

MailAboutPageController::MailAboutPageController(MailAboutPorts ports, UiPort* ui, QObject* parent)
    : QObject(parent), _ports(std::move(ports)), _ui(ui)
{
    if (!_ports.readProductVersion)
        _ports.readProductVersion = &buildProductVersion;
    if (!_ports.openUrl)
        _ports.openUrl = &launchInSystemBrowser;
    if (!_ports.logo)
        _ports.logo = &RudoDizoBrandLogo::forDarkTheme;
}

QUrl MailAboutPageController::website() const
{
    return _ports.website.value_or(QUrl(InstallationSettings::current().makerWebsiteUrl));
}

QUrl MailAboutPageController::privacyPolicy() const
{
    return _ports.privacyPolicy.value_or(QUrl(InstallationSettings::current().privacyPolicyUrl));
}

void MailAboutPageController::start() { spawn(_readInstalledVersion()); }

void MailAboutPageController::setDarkTheme(bool dark)
{
    // A request count of 0 means that no logo was asked for yet. logoDark starts as false, so
    // without this test the first call for a light theme would look like no change and load
    // nothing.
    if (_logoRequest > 0 && dark == _state.logoDark)
        return;
    _state.logoDark = dark;
    // No image of the other brightness stays up meanwhile: its ink would not read.
    _state.logo.reset();
    Q_EMIT changed();
    spawn(_loadLogo());
}

QCoro::Task<void> MailAboutPageController::_loadLogo()
{
    const QPointer<MailAboutPageController> self(this);
    // Numbers the load so that a late result can be told apart. If the dark logo is request 1 and
    // the theme turns light, request 2 starts; when 1 ends afterwards, it no longer matches and is
    // dropped.
    const int request = ++_logoRequest;
    // The ports are copied into the frame: the controller may go while they run.
    const auto logo = _ports.logo;
    std::optional<QByteArray> png;
    try {
        png = co_await logo(_state.logoDark);
    } catch (...) {
        // The maker's name stands in for a logo that cannot be made.
    }
    if (!self || request != _logoRequest)
        co_return;
    _state.logo = std::move(png);
    Q_EMIT changed();
}

QCoro::Task<void> MailAboutPageController::_readInstalledVersion()
{
    const QPointer<MailAboutPageController> self(this);
    const auto readProductVersion = _ports.readProductVersion;
    std::optional<MailInstalledVersion> read;
    try {
        read = MailInstalledVersion::fromProductVersion(co_await readProductVersion());
    } catch (...) {
    }
    if (!self)
        co_return;
    if (read) {
        _state.packageInfo = std::move(read);
        _state.versionError.reset();
    } else {
        _state.versionError = versionErrorText;
    }
    // Lowered after success and failure alike, or the spinner would turn forever.
    _state.loadingVersion = false;
    Q_EMIT changed();
}

QCoro::Task<void> MailAboutPageController::openWebsite() { co_await _open(website()); }

QCoro::Task<void> MailAboutPageController::openPrivacyPolicy() { co_await _open(privacyPolicy()); }

// The address is taken by value, so the coroutine owns it across the wait.
QCoro::Task<void> MailAboutPageController::_open(QUrl address)
{
    const QPointer<MailAboutPageController> self(this);
    const BrowserLauncher openUrl = _ports.openUrl;
    UiPort* ui = _ui;
    // Stays false for a refused address, a launcher that reports failure and one that throws; all
    // three end in the same notice.
    bool opened = false;
    if (address.isValid() && address.scheme() == QLatin1String("https") && !address.host().isEmpty()) {
        try {
            opened = co_await openUrl(address);
        } catch (...) {
        }
    }
    if (!opened && self && ui)
        ui->notice(openFailedText);
}
