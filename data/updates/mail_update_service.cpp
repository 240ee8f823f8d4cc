#include "data/updates/mail_update_service.h"

#include "core/async.h"
#include "core/build_info.h"
#include "core/errors.h"
#include "core/https_client.h"
#include "core/installation_settings.h"

#include <QRegularExpression>

#include <array>

struct MailUpdateService::State {
    explicit State(MailUpdateLimits l) : limits(l) {}
    MailUpdateLimits limits;
    HttpsClient client;
    CancellationSource closing;
};

namespace {

QString unavailableText()
{
    return QStringLiteral("No public stable Quillet Pro update could be verified, or the update service is "
                          "temporarily unavailable. Development builds are not official updates.");
}

MailUpdateCheck result(MailUpdateStatus status, QString message, std::optional<QString> tag = std::nullopt,
                       std::optional<QUrl> destination = std::nullopt)
{
    MailUpdateCheck check;
    check.status = status;
    check.message = std::move(message);
    check.tagName = std::move(tag);
    check.destination = std::move(destination);
    return check;
}

QUrl productWebPage() { return QUrl(InstallationSettings::current().productWebPageUrl); }

std::optional<std::array<qint64, 3>> versionNumbers(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)(?:\\+[0-9]+)?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    std::array<qint64, 3> numbers{};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[size_t(i)] = match.captured(i + 1).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    return numbers;
}

QString pathSegment(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

}  // namespace

MailPackageInfo MailPackageInfo::running() { return {QString::fromUtf8(buildinfo::kProductVersion)}; }

MailUpdateService::MailUpdateService(MailUpdateLimits limits) : _state(std::make_shared<State>(limits)) {}

MailUpdateService::~MailUpdateService() { close(); }

void MailUpdateService::close() { _state->closing.cancel(); }

QUrl MailUpdateService::latestReleaseApi()
{
    const InstallationSettings& settings = InstallationSettings::current();
    QString base = settings.updateApiBaseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QStringLiteral("/repos/") + pathSegment(settings.updateRepositoryOwner) + QLatin1Char('/')
                    + pathSegment(settings.updateRepositoryName) + QStringLiteral("/releases/latest"),
                QUrl::StrictMode);
}

QCoro::Task<MailUpdateCheck> MailUpdateService::check(MailPackageInfo package)
{
    const std::shared_ptr<State> state = _state;
    ITimerSource& timers = state->limits.timers ? *state->limits.timers : systemTimers();
    // Cancelling drops the exchange at once; the check then finds nothing.
    const std::unique_ptr<TimerHandle> limit =
        timers.start(state->limits.whole, [state] { state->closing.cancel(); });
    co_return co_await _githubRelease(std::move(package));
}

QCoro::Task<std::optional<Json>> MailUpdateService::_getJson(QUrl address)
{
    const std::shared_ptr<State> state = _state;
    HttpsRequest request;
    request.url = std::move(address);
    request.headers = {{"user-agent", "Quillet-Pro/updates"}, {"accept", "application/json"}};
    request.limits.connect = state->limits.connect;
    request.limits.head = state->limits.head;
    request.limits.betweenChunks = state->limits.betweenChunks;
    request.limits.otherStatusBody = state->limits.discard;
    request.limits.maxBodyBytes = state->limits.maxBodyBytes;
    request.cancellation = state->closing.token();
    try {
        // Redirects are never followed: a 3xx is just another status here.
        const HttpsResponse response = co_await state->client.send(std::move(request));
        if (response.status != 200)
            co_return std::nullopt;
        Json body = parseJson(response.body);
        if (!body.is_object())
            co_return std::nullopt;
        co_return body;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<MailUpdateCheck> MailUpdateService::_githubRelease(MailPackageInfo package)
{
    co_return mailUpdateCheckFor(co_await _getJson(latestReleaseApi()), package.version);
}

MailUpdateCheck mailUpdateCheckFor(const std::optional<Json>& release, const QString& installedVersion)
{
    if (!release)
        return result(MailUpdateStatus::unavailable, unavailableText());
    const QString tag = json::optionalString(*release, "tag_name");
    const std::optional<int> order = compareMailVersions(installedVersion, tag);
    if (!order || json::isTrue(*release, "prerelease") || json::isTrue(*release, "draft"))
        return result(MailUpdateStatus::unavailable, QStringLiteral("The published version could not be verified."));
    const std::optional<QUrl> installer = releaseAssetForDevice(*release);
    if (*order < 0 && !installer)
        return result(MailUpdateStatus::unavailable,
                      QStringLiteral("Version ") + tag
                          + QStringLiteral(" is published, but no compatible installer was found for this device."),
                      tag, productWebPage());
    if (*order < 0)
        return result(MailUpdateStatus::updateAvailable,
                      QStringLiteral("Quillet Pro ") + tag
                          + QStringLiteral(" has a release package for this device. Confirm the signing certificate "
                                           "and read the release notes before updating. A new APK cannot replace "
                                           "an older app signed with a different key."),
                      tag, productWebPage());
    return result(MailUpdateStatus::latest,
                  QStringLiteral("This version matches or is newer than the latest published stable update (") + tag
                      + QStringLiteral(")."),
                  tag);
}

std::optional<int> compareMailVersions(const QString& installed, const QString& published)
{
    const auto mine = versionNumbers(installed);
    const auto theirs = versionNumbers(published);
    if (!mine || !theirs)
        return std::nullopt;
    for (size_t i = 0; i < 3; ++i) {
        if ((*mine)[i] != (*theirs)[i])
            return (*mine)[i] < (*theirs)[i] ? -1 : 1;
    }
    return 0;
}

std::optional<QUrl> releaseAssetForDevice(const Json& release)
{
    const Json* assets = json::member(release, "assets");
    if (!assets || !assets->is_array())
        return std::nullopt;
    const InstallationSettings& settings = InstallationSettings::current();
    const QString downloads = QLatin1Char('/') + settings.updateRepositoryOwner + QLatin1Char('/')
                              + settings.updateRepositoryName + QStringLiteral("/releases/download/");
    const QString webHost = settings.updateWebHost.toLower();
    for (const Json& asset : *assets) {
        if (!asset.is_object())
            continue;
        const QString name = json::optionalString(asset, "name").toLower();
        const bool installer = name.endsWith(QLatin1String(".exe"))
                               || (name.contains(QLatin1String("windows")) && name.endsWith(QLatin1String(".zip")));
        if (!installer)
            continue;
        const QUrl url(json::optionalString(asset, "browser_download_url"), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().toLower() != webHost)
            continue;
        // Dot segments resolved first, as a browser would before fetching.
        if (!url.adjusted(QUrl::NormalizePathSegments).path().startsWith(downloads))
            continue;
        return url;
    }
    return std::nullopt;
}
