#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <optional>
#include <span>

// The icons of the program: Material Design SVGs copied into the data folder
// at build time (assets/icons/<style>/<name>.svg) and recoloured from the theme.
enum class KitIcon {
    add, arrowBack, archive, attach, bookmark, check, checkCircle, chevronRight, close, cloudOff, compose,
    deleteOutline, description, drafts, folder, folderOpen, forward, inbox, info, lock, mail, markRead, menu,
    moreVert, person, power, readMail, refresh, reply, report, search, selectAll, send, settings, share, shield,
    star, starOutline, sweep, trash, visibility,
    openInNew, contentCopy, image, outbox,
    expandLess, expandMore, visibilityOff, hourglass,
    history, restore, alternateEmail,
    privacyTip, update, download,
    palette, tune, lockClock, backup, personAdd, logout, fingerprint, troubleshoot, radioUnchecked,
};

enum class KitIconStyle { filled, outlined };

struct KitIconInfo {
    KitIcon icon;
    const char* name;      // how screens and the interaction port name it ("inbox")
    const char* file;      // the SVG's name in the package
    KitIconStyle style;
    const char* usedBy;    // the controls that show it
};

class KitIcons {
public:
    KitIcons() = delete;

    // Which icon each control uses, in one table.
    static std::span<const KitIconInfo> table();
    static const KitIconInfo& info(KitIcon icon);
    static std::optional<KitIcon> byName(const QString& name);
    // "assets/icons/filled/inbox.svg"
    static QString assetName(KitIcon icon);

    // The icon drawn in one colour at a logical size (sharp at the screen's
    // device pixel ratio); empty when its file is missing (logged once).
    static QPixmap pixmap(KitIcon icon, const QColor& color, int logicalSize = 24, qreal devicePixelRatio = 0);
    // Normal and disabled (40 % opacity) states.
    static QIcon icon(KitIcon icon, const QColor& color, int logicalSize = 24);
    static void clearCache();
};
