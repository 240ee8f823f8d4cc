#pragma once

#include "core/clock.h"
#include "core/json.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

enum class MailUpdateStatus { updateAvailable, latest, unavailable };

// One check's outcome: the status and the sentence to show.
struct MailUpdateCheck {
    MailUpdateStatus status = MailUpdateStatus::unavailable;
    QString message;
    QString sourceLabel = QStringLiteral("Quillet Pro updates");
    std::optional<QString> tagName;
    // When set, always the product's web page; never an installer's address.
    std::optional<QUrl> destination;

    friend bool operator==(const MailUpdateCheck&, const MailUpdateCheck&) = default;
};

// The running program's package information; the check reads only the version.
struct MailPackageInfo {
    QString version;

    // This build's product version.
    static MailPackageInfo running();
};

struct MailUpdateLimits {
    std::chrono::milliseconds connect{7000};
    std::chrono::milliseconds head{7000};
    std::chrono::milliseconds betweenChunks{7000};
    // How long the body of a status other than 200 is read before it is dropped.
    std::chrono::milliseconds discard{4000};
    qint64 maxBodyBytes = 262144;
    // The whole check, however the peer paces its bytes.
    std::chrono::milliseconds whole{20000};
    ITimerSource* timers = nullptr;  // none: the system's
};

// Whether a newer stable release with an installer for this device has been
// published: reads the latest-release record of the product's repository from
// the code-hosting service and compares its tag with the running version.
// Downloads and installs nothing. One service serves one check; its creator
// closes it.
class MailUpdateService {
public:
    explicit MailUpdateService(MailUpdateLimits limits = {});
    ~MailUpdateService();
    MailUpdateService(const MailUpdateService&) = delete;
    MailUpdateService& operator=(const MailUpdateService&) = delete;

    // Network, size and parse failures give an `unavailable` result, never an
    // error. A "tag_name", or an asset's "name" or "browser_download_url", that
    // is present and not text throws TypeError.
    QCoro::Task<MailUpdateCheck> check(MailPackageInfo package);
    // Drops any exchange still running at once; checks then find nothing.
    void close();

    // <API base>/repos/<owner>/<name>/releases/latest, from the installation settings.
    static QUrl latestReleaseApi();

    QCoro::Task<MailUpdateCheck> _githubRelease(MailPackageInfo package);
    // The JSON object at `address`, or none on any failure.
    QCoro::Task<std::optional<Json>> _getJson(QUrl address);

    struct State;

private:
    std::shared_ptr<State> _state;
};

// The check's outcome for the release record that was read (none: no record
// could be read) against the installed version. Throws TypeError as check() does.
MailUpdateCheck mailUpdateCheckFor(const std::optional<Json>& release, const QString& installedVersion);

// -1, 0 or 1 as the installed version is older, the same or newer (the build
// number after "+" never counts); none when either text is no plain
// [v]MAJOR.MINOR.PATCH[+BUILD] or a number does not fit 64 bits.
std::optional<int> compareMailVersions(const QString& installed, const QString& published);

// The address of the release's first Windows installer (".exe", or a ".zip" with
// "windows" in its name) served over https from the repository's release
// downloads on the code-hosting service's web host; none without one.
std::optional<QUrl> releaseAssetForDevice(const Json& release);
