/*
 * Draws the kit's icons from SVG files in any colour and size, and keeps the results. A request
 * goes through three stages, each with its own store: the finished pixmap, the uncoloured shape at
 * a pixel size, and the parsed file. A miss in one stage asks the next, and the result is stored
 * on the way back. A fixed table ties each icon to its names and style, and its order matters,
 * because icons index both the table and the parsed files directly.
 */
#include "ui/kit_icons.h"

#include "core/app_assets.h"

#include <QCache>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

#include <array>
#include <memory>

// Warnings show by default; debug and info messages need a logging rule.
Q_LOGGING_CATEGORY(lcKitIcons, "quillet.kit.icons", QtWarningMsg)

namespace {

using S = KitIconStyle;

// Sized by its entries, so screens can add icons without counting.
constexpr auto kIcons = std::to_array<KitIconInfo>({
    {KitIcon::add, "add", "add", S::filled, "welcome \"Add email account\"; add rows of sheets"},
    {KitIcon::arrowBack, "arrow_back", "arrow_back", S::filled, "page back buttons; \"Close search\""},
    {KitIcon::archive, "archive", "archive", S::outlined, "\"Archive\" actions; Archive folders"},
    {KitIcon::attach, "attach", "attach_file", S::filled, "compose attachments"},
    {KitIcon::bookmark, "bookmark", "bookmark_border", S::filled, "theme editor \"Save theme\""},
    {KitIcon::check, "check", "check", S::filled, "selected choice chips; \"Apply theme\""},
    {KitIcon::checkCircle, "check_circle", "check_circle", S::filled, "active account marks; selected tiles"},
    {KitIcon::chevronRight, "chevron_right", "chevron_right", S::filled, "drawer \"Settings\" and \"About\""},
    {KitIcon::close, "close", "close", S::filled, "\"Clear search\", \"Exit selection\", snack-bar dismiss"},
    {KitIcon::cloudOff, "cloud_off", "cloud_off", S::outlined, "the sync error card"},
    {KitIcon::compose, "edit", "edit", S::filled, "\"Compose email\" button; \"New message\""},
    {KitIcon::deleteOutline, "delete", "delete_outline", S::filled, "\"message-floating-delete\"; \"Delete selected\"; swipe to delete"},
    {KitIcon::description, "description", "description", S::outlined, "print-style rows"},
    {KitIcon::drafts, "drafts", "drafts", S::outlined, "Drafts folders; saved-draft rows"},
    {KitIcon::folder, "folder", "folder", S::outlined, "other folders"},
    {KitIcon::folderOpen, "folder_open", "folder_open", S::outlined, "theme editor \"Import\""},
    {KitIcon::forward, "forward", "forward", S::filled, "\"message-floating-forward\""},
    {KitIcon::inbox, "inbox", "inbox", S::outlined, "Inbox folders; the empty-folder view"},
    {KitIcon::info, "info", "info", S::outlined, "drawer \"About\""},
    {KitIcon::lock, "lock", "lock", S::outlined, "\"Secure private mail\" footer"},
    {KitIcon::mail, "mail", "mail", S::outlined, "drawer workspace card; sidebar brand row"},
    {KitIcon::markRead, "mark_read", "mark_email_read", S::outlined, "swipe to mark read; \"Mark as read\""},
    {KitIcon::menu, "menu", "menu", S::filled, "the narrow layout's drawer button"},
    {KitIcon::moreVert, "more", "more_horiz", S::filled, "\"message-floating-more\""},
    {KitIcon::person, "person", "person", S::outlined, "\"Accounts\" button"},
    {KitIcon::power, "power", "power_settings_new", S::filled, "\"desktop-quit-app\""},
    {KitIcon::readMail, "read_mail", "mark_email_unread", S::outlined, "\"Select a conversation\" placeholder"},
    {KitIcon::refresh, "refresh", "refresh", S::filled, "\"Retry secure connection\""},
    {KitIcon::reply, "reply", "reply", S::filled, "\"message-floating-reply\""},
    {KitIcon::report, "report", "report", S::outlined, "Spam folders; \"Mark as spam\""},
    {KitIcon::search, "search", "search", S::filled, "search fields and the \"Search\" button"},
    {KitIcon::selectAll, "select_all", "select_all", S::filled, "\"Select or deselect all loaded messages\""},
    {KitIcon::send, "send", "send", S::outlined, "Sent folders; compose \"Send\""},
    {KitIcon::settings, "settings", "settings", S::outlined, "drawer and sidebar \"Settings\"; \"Edit secure server settings\""},
    {KitIcon::share, "share", "share", S::outlined, "theme editor \"Export\""},
    {KitIcon::shield, "shield", "shield", S::filled, "the \"SECURE\" connection pill"},
    {KitIcon::star, "star", "star", S::filled, "starred messages; \"Star or unstar\" when starred"},
    {KitIcon::starOutline, "star_outline", "star_border", S::filled, "\"Star or unstar\" when not starred"},
    {KitIcon::sweep, "sweep", "cleaning_services", S::outlined, "\"Empty Trash\""},
    {KitIcon::trash, "trash", "delete", S::outlined, "Trash folders; \"Move to trash\""},
    {KitIcon::visibility, "visibility", "visibility", S::outlined, "\"Live theme preview\" header; \"Show password\""},
    {KitIcon::openInNew, "open_in_new", "open_in_new", S::filled, "link chips of a plain-text message; provider help links"},
    {KitIcon::contentCopy, "content_copy", "content_copy", S::outlined, "\"copy-mail-verification-code\""},
    {KitIcon::image, "image", "image", S::outlined, "the message body's images bar"},
    {KitIcon::outbox, "outbox", "outbox", S::outlined, "the \"Saved in Sent\" notice"},
    {KitIcon::expandLess, "expand_less", "expand_less", S::filled, "\"More sign-in options / advanced setup\" while open"},
    {KitIcon::expandMore, "expand_more", "expand_more", S::filled, "drop-down menus (\"Email provider\")"},
    {KitIcon::visibilityOff, "visibility_off", "visibility_off", S::outlined, "\"Hide password\""},
    {KitIcon::hourglass, "hourglass", "hourglass_empty", S::outlined, "\"Finding mail settings\u2026\""},
    {KitIcon::history, "history", "history", S::filled, "compose \"Restore saved draft\""},
    {KitIcon::restore, "restore", "restore", S::filled, "the compose screen's recovery card"},
    {KitIcon::alternateEmail, "alternate_email", "alternate_email", S::filled, "the compose screen's From row"},
    {KitIcon::privacyTip, "privacy_tip", "privacy_tip", S::outlined, "About \"Privacy Policy\""},
    {KitIcon::update, "update", "update", S::filled, "the update banner's title"},
    {KitIcon::download, "download", "download", S::filled, "the update banner's \"Update Now\""},
    {KitIcon::palette, "palette", "palette", S::outlined, "settings \"Appearance\""},
    {KitIcon::tune, "tune", "tune", S::outlined, "settings \"Create your own theme\", \"Backup frequency / passphrase\""},
    {KitIcon::lockClock, "lock_clock", "lock_clock", S::outlined, "settings \"Export encrypted backup\""},
    {KitIcon::backup, "backup", "backup", S::outlined, "settings \"Backup & Restore\", \"Scheduled on-device backups\""},
    {KitIcon::personAdd, "person_add", "person_add", S::outlined, "settings \"Add new account\""},
    {KitIcon::logout, "logout", "logout", S::filled, "settings \"Sign out\""},
    {KitIcon::fingerprint, "fingerprint", "fingerprint", S::filled, "settings \"App Lock\""},
    {KitIcon::troubleshoot, "troubleshoot", "troubleshoot", S::outlined, "settings \"Share anonymous crash diagnostics\""},
    {KitIcon::radioUnchecked, "radio_unchecked", "radio_button_unchecked", S::filled, "theme preset tiles not chosen"},
});

// Finished pixmaps by icon, colour, size and ratio; the coverage of each icon
// at a pixel size (the colour is applied to a copy of it); one parsed file per
// icon. Bounded by bytes, least recently used first out.
struct PixmapKey {
    int icon;
    // The colour with its alpha, so a dimmed icon is an entry of its own.
    QRgb rgba;
    int logicalSize;
    // Needed beside the size: 20 at ratio 1 and 10 at ratio 2 both have 20 pixels a side, but the
    // pixmaps report different logical sizes.
    qreal ratio;
    bool operator==(const PixmapKey&) const = default;
};

// Covers the same fields as the comparison, as a hash must: equal keys have to give equal hashes.
// A field added to the key belongs in both.
size_t qHash(const PixmapKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.icon, key.rgba, key.logicalSize, key.ratio);
}

// Holds device pixels only, so requests that differ in colour, or in size and ratio but not in
// their product, share one shape.
struct CoverageKey {
    int icon;
    int pixels;
    bool operator==(const CoverageKey&) const = default;
};

size_t qHash(const CoverageKey& key, size_t seed = 0) { return qHashMulti(seed, key.icon, key.pixels); }

// A 20 by 20 pixmap costs 1600 bytes, so this holds about 2600 of them, and the shapes' limit
// about 1300.
constexpr qsizetype kPixmapCacheBytes = 4 * 1024 * 1024;
constexpr qsizetype kCoverageCacheBytes = 2 * 1024 * 1024;

// The cost the caches count, at four bytes a pixel. It is at least 1, so even an empty pixmap
// would weigh something against the limit.
qsizetype bytesOf(const QPixmap& pixmap) { return qMax<qsizetype>(1, qsizetype(pixmap.width()) * pixmap.height() * 4); }

struct IconSource {
    // The file the renderer was parsed from; empty while there is no renderer.
    QString path;
    std::unique_ptr<QSvgRenderer> renderer;
};

struct IconCache {
    QCache<PixmapKey, QPixmap> pixmaps{kPixmapCacheBytes};
    QCache<CoverageKey, QPixmap> coverage{kCoverageCacheBytes};
    // One slot per table row, indexed by the icon's value.
    std::array<IconSource, kIcons.size()> sources;
};

IconCache& cache()
{
    static IconCache icons;
    return icons;
}

// Icons whose missing file was already logged. clearCache() leaves this set alone, so each icon is
// reported at most once in a run.
QSet<int>& reportedMissing()
{
    static QSet<int> missing;
    return missing;
}

// The parsed file, read again when the data folder moved; null when missing.
QSvgRenderer* rendererFor(KitIcon icon)
{
    IconCache& icons = cache();
    IconSource& source = icons.sources[std::size_t(icon)];
    // Worked out anew on each call, since comparing it with the stored path is how a moved data
    // folder is noticed.
    const QString path = AppAssets::path(KitIcons::assetName(icon));
    if (source.renderer && source.path == path)
        return source.renderer.get();
    // Shapes drawn from the earlier file must not be mixed with the new one. keys() returns a list
    // of its own, so removing entries inside the loop is fine.
    for (const CoverageKey& key : icons.coverage.keys()) {
        if (key.icon == int(icon))
            icons.coverage.remove(key);
    }
    source.path = path;
    source.renderer = std::make_unique<QSvgRenderer>(path);
    if (!source.renderer->isValid()) {
        // Without a renderer the next call can't take the early return, so it tries the file again
        // and picks it up if it has appeared since.
        source.renderer.reset();
        source.path.clear();
        if (!reportedMissing().contains(int(icon))) {
            reportedMissing().insert(int(icon));
            qCWarning(lcKitIcons) << "missing icon" << KitIcons::assetName(icon);
        }
        return nullptr;
    }
    return source.renderer.get();
}

// The icon's antialiased shape in its file's own colours, `pixels` square.
std::optional<QPixmap> coverageFor(KitIcon icon, int pixels)
{
    // Asked for before the shape is looked up, even when one is stored: this call drops the icon's
    // stored shapes if its path has changed. A lookup placed first could return a shape from the
    // old folder.
    QSvgRenderer* renderer = rendererFor(icon);
    if (!renderer)
        return std::nullopt;
    IconCache& icons = cache();
    const CoverageKey key{int(icon), pixels};
    if (const QPixmap* found = icons.coverage.object(key))
        return *found;
    QPixmap shape(pixels, pixels);
    shape.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is copied into the cache; a pixmap
        // shouldn't be copied while it is being painted on.
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer->render(&painter, QRectF(0, 0, pixels, pixels));
    }
    // The cache owns the new pixmap and may delete it at once if it costs more than the whole
    // limit, as a shape of 725 by 725 pixels would (2,102,500 bytes against 2,097,152). That is
    // why the local pixmap is returned, not the stored one.
    icons.coverage.insert(key, new QPixmap(shape), bytesOf(shape));
    return shape;
}

}  // namespace

std::span<const KitIconInfo> KitIcons::table() { return kIcons; }

// Uses the icon's value as the row number, with no check. The table therefore needs one row for
// each icon, in the order of the enum; a row out of place would give another icon's file.
const KitIconInfo& KitIcons::info(KitIcon icon) { return kIcons[static_cast<std::size_t>(icon)]; }

// Compares exactly, case included, and returns the icon written in the row, so unlike info() it
// doesn't depend on the order of the rows.
std::optional<KitIcon> KitIcons::byName(const QString& name)
{
    for (const KitIconInfo& entry : kIcons) {
        if (name == QLatin1String(entry.name))
            return entry.icon;
    }
    return std::nullopt;
}

// The style picks the folder: the add icon, a filled one, gives assets/icons/filled/add.svg.
QString KitIcons::assetName(KitIcon icon)
{
    const KitIconInfo& entry = info(icon);
    return QStringLiteral("assets/icons/%1/%2.svg")
        .arg(entry.style == KitIconStyle::filled ? QStringLiteral("filled") : QStringLiteral("outlined"),
             QString::fromLatin1(entry.file));
}

QPixmap KitIcons::pixmap(KitIcon icon, const QColor& color, int logicalSize, qreal devicePixelRatio)
{
    // Zero or less means the application's own ratio, or 1 when there is no application object. It
    // is settled before the key is built, so such a request shares its entry with one that names
    // the same ratio.
    if (devicePixelRatio <= 0)
        devicePixelRatio = qApp ? qApp->devicePixelRatio() : 1.0;
    const PixmapKey key{int(icon), color.rgba(), logicalSize, devicePixelRatio};
    IconCache& icons = cache();
    if (const QPixmap* found = icons.pixmaps.object(key))
        return *found;

    // Size 18 at ratio 1.25 is 22.5 and rounds to 23. The floor of 1 keeps the pixmap from being
    // empty, which couldn't be painted on.
    const int pixels = qMax(1, qRound(logicalSize * devicePixelRatio));
    const std::optional<QPixmap> shape = coverageFor(icon, pixels);
    // A missing icon gives a null pixmap, which is not stored, so a later request looks for the
    // file again.
    if (!shape)
        return {};
    // A copy of its own, because the stored shape has to stay uncoloured for the next colour.
    QPixmap result = shape->copy();
    {
        // Every painted pixel takes the colour; its coverage stays.
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        // Multiplies the colour's alpha by the alpha already there: an edge pixel covered by half,
        // in a colour of alpha 0.38, ends at 0.19. The file's own colours drop out.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRect(0, 0, pixels, pixels), color);
    }
    // Set only after painting, since a painter on a pixmap with a ratio works in logical units and
    // the fill above counts device pixels.
    result.setDevicePixelRatio(devicePixelRatio);
    icons.pixmaps.insert(key, new QPixmap(result), bytesOf(result));
    return result;
}

QIcon KitIcons::icon(KitIcon icon, const QColor& color, int logicalSize)
{
    QIcon result;
    result.addPixmap(pixmap(icon, color, logicalSize), QIcon::Normal);
    QColor dimmed = color;
    // Scales the alpha the colour already has, so a half-transparent colour goes to 0.19 and not
    // up to 0.38.
    dimmed.setAlphaF(color.alphaF() * 0.38);
    result.addPixmap(pixmap(icon, dimmed, logicalSize), QIcon::Disabled);
    return result;
}

// Empties all three stages. Finished pixmaps are found before any path is looked at, so they must
// go too for the files to be read anew. The renderers are deleted here, so no pointer from
// rendererFor() may be kept across this call.
void KitIcons::clearCache()
{
    IconCache& icons = cache();
    icons.pixmaps.clear();
    icons.coverage.clear();
    for (IconSource& source : icons.sources)
        source = {};
}
