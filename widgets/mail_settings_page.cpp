/*
 * Draws the settings hub and the page for one section of it. The hub shows a card for each
 * category its controller lists and arranges them in a grid that follows the window's width; a
 * card asks the controller to open its section by title. The section page passes that title to
 * `mailSettingsSectionWidgets()`, which picks the function that builds the matching controls.
 * Those controls show the controller's state as it was when they were made, so a change is shown
 * by building the section again, with scroll position and focus carried over.
 */
#include "widgets/mail_settings_page.h"

#include "core/async.h"
#include "ui/kit_app_bar.h"
#include "ui/kit_focus.h"
#include "ui/kit_form_controls.h"
#include "ui/kit_switch.h"
#include "ui/kit_ui_port.h"
#include "widgets/mail_account_badge.h"
#include "widgets/mail_backup_schedule_dialog.h"
#include "widgets/mail_elided_label.h"
#include "widgets/mail_page_chrome.h"
#include "widgets/mail_theme_preset_tile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kSectionWidth = 760;

using Controller = MailSettingsPageController;

// A name the icon set does not know gives the settings icon, so a category is never without one.
KitIcon iconNamed(const QString& name) { return KitIcons::byName(name).value_or(KitIcon::settings); }

KitLabel* textLabel(const QString& text, MailTextRole role, KitTone tone, const QString& key)
{
    auto* label = new KitLabel(text, role, tone);
    label->setObjectName(key);
    label->setWordWrap(true);
    return label;
}

// A list row: a leading icon, the title over the subtitle, a chevron or a
// widget at its end. The whole row is one button.
class SettingsRow : public QAbstractButton {
public:
    SettingsRow(const QString& key, KitIcon icon, const QString& title, const QString& subtitle,
                std::function<void()> onTap, QWidget* trailing = nullptr)
    {
        // `key` names the row and, with a suffix, its title and subtitle labels. The section page
        // finds a control again by this name after a rebuild, so it must be unique within a
        // section and the same each time.
        setObjectName(key);
        setText(title);
        setAccessibleName(title);
        setAccessibleDescription(subtitle);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 12, 12);
        row->setSpacing(16);
        row->addWidget(new KitIconLabel(icon, 24, KitTone::accent), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // This stretch and the one after the texts keep them in the middle when the row is taller
        // than they are.
        texts->addStretch(1);
        auto* heading = new KitLabel(title, MailTextRole::bodyLarge);
        heading->setObjectName(key + QStringLiteral("-title"));
        heading->setWordWrap(true);
        texts->addWidget(heading);
        if (!subtitle.isEmpty()) {
            auto* sub = new KitLabel(subtitle, MailTextRole::bodySmall, KitTone::muted);
            sub->setObjectName(key + QStringLiteral("-subtitle"));
            sub->setWordWrap(true);
            texts->addWidget(sub);
        }
        texts->addStretch(1);
        row->addLayout(texts, 1);
        // A null `trailing` means the usual chevron. A widget passed in becomes the row's child
        // and is deleted with it.
        row->addWidget(trailing ? trailing : new KitIconLabel(KitIcon::chevronRight, 24, KitTone::muted), 0,
                       Qt::AlignVCenter);
        // The labels and the trailing widget would otherwise be what the mouse hits. This has to
        // stay after the last child is added: one added later would not be covered.
        for (QWidget* child : findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
            if (onTap)
                onTap();
        });
    }
    // Sizes come from the layout and the height depends on the width, so a subtitle that wraps to
    // a second line in a narrow window makes the row taller instead of being cut off.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }
    bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // At rest the row paints nothing of its own: the child labels draw the content, and this
        // adds only a wash behind them.
        if (!underMouse() && !_keyboardFocus && !isDown())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor wash = KitTheme::qcolor(KitTheme::instance().scheme().onSurface);
        // One state decides the strength when several hold: pressed before keyboard focus, focus
        // before the pointer. A focused row under the pointer therefore gets 0.10, and 0.12 while
        // it is held down.
        wash.setAlphaF(isDown() ? 0.12 : _keyboardFocus ? 0.10 : 0.06);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        // Follows the theme's corners up to a limit of 12: a theme radius of 8 stays 8, one of 20
        // becomes 12.
        const double radius = std::min(12.0, KitTheme::instance().radius());
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 2, -4, -2), radius, radius);
    }
    // Only focus reached from the keyboard is marked; a click gives none.
    void focusInEvent(QFocusEvent* event) override
    {
        QAbstractButton::focusInEvent(event);
        // Tab and Shift+Tab are the reasons that count. The section page hands focus to a rebuilt
        // control with the Tab reason when the old one showed its ring, which is how the mark
        // survives a rebuild.
        _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        update();
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        QAbstractButton::focusOutEvent(event);
        _keyboardFocus = false;
        update();
    }

private:
    bool _keyboardFocus = false;
};

// A category card of the hub, in the theme's card style.
class CategoryCard : public KitCard {
public:
    // Unlike SettingsRow this is a card and not a button, so it brings its own mouse and key
    // handling. `onTap` is called without a check and must not be empty.
    CategoryCard(const MailSettingsCategory& category, std::function<void()> onTap) : _onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("settings-section-") + category.id);
        setAccessibleName(category.title);
        setAccessibleDescription(category.subtitle);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(18, 16, 12, 16);
        row->setSpacing(16);
        row->addWidget(new KitIconLabel(iconNamed(category.icon), 26, KitTone::accent), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addStretch(1);
        auto* title = new KitLabel(category.title, MailTextRole::titleMedium);
        // Built from the card's own object name, so that name has to be set before the labels are
        // made.
        title->setObjectName(objectName() + QStringLiteral("-title"));
        KitTheme::setFlag(title, "kitWeight", QStringLiteral("bold"));
        title->setWordWrap(true);
        texts->addWidget(title);
        _subtitle = new KitLabel(category.subtitle, MailTextRole::bodySmall, KitTone::muted);
        _subtitle->setObjectName(objectName() + QStringLiteral("-subtitle"));
        _subtitle->setWordWrap(true);
        texts->addWidget(_subtitle);
        texts->addStretch(1);
        row->addLayout(texts, 1);
        row->addWidget(new KitIconLabel(KitIcon::chevronRight, 24, KitTone::muted), 0, Qt::AlignVCenter);
        // Lets presses on the labels and icons reach the card itself. It covers only children that
        // exist by now, so it comes last.
        for (QWidget* child : findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // `arrangeCards()` asks for the height at a given cell width to find the tallest card, so the
    // answer must come from the layout, margins included.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
    void setSubtitle(const QString& text)
    {
        // The label and the accessible description are changed together, so a screen reader does
        // not go on reading the old status.
        _subtitle->setText(text);
        setAccessibleDescription(text);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // A release outside the card counts as a change of mind and does nothing.
        if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint()))
            _onTap();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            _onTap();
            return;
        }
        KitCard::keyPressEvent(event);
    }

private:
    std::function<void()> _onTap;
    KitLabel* _subtitle;
};

// A one-pixel line in the outline-variant colour between the rows of a panel.
class SettingsDivider : public QWidget {
public:
    SettingsDivider()
    {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The colour is read from the theme at each paint, so a theme change needs only a repaint,
        // not a new divider.
        connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Inset by 16 on both sides, in line with the left margin of the rows.
        painter.fillRect(rect().adjusted(16, 0, -16, 0), KitTheme::qcolor(KitTheme::instance().scheme().outlineVariant));
    }
};

// A switch row with its leading icon; the tile carries the control's key.
QWidget* switchRow(const QString& key, KitIcon icon, const QString& title, const QString& subtitle, bool checked,
                   bool enabled, std::function<void(bool)> onToggle, MailTextRole subtitleRole = MailTextRole::bodySmall)
{
    auto* holder = new QWidget;
    holder->setObjectName(key + QStringLiteral("-row"));
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    // A row that cannot be used shows its icon muted as well, since the tile's enabled state does
    // not reach the icon beside it.
    row->addWidget(new KitIconLabel(icon, 24, enabled ? KitTone::accent : KitTone::muted), 0, Qt::AlignVCenter);
    auto* tile = new KitSwitchTile(title, subtitle);
    tile->setObjectName(key);
    tile->switchButton()->setObjectName(key + QStringLiteral("-switch"));
    // Set before the connection below is made, so giving the switch its first value cannot be
    // taken for a choice by the person.
    tile->setChecked(checked);
    tile->setEnabled(enabled);
    if (subtitleRole != MailTextRole::bodySmall) {
        for (KitLabel* label : tile->findChildren<KitLabel*>()) {
            if (label->text() == subtitle)
                label->setRole(subtitleRole);
        }
    }
    // `checked` is the value from when the row was built. Turning an off switch on puts it back to
    // off and calls `onToggle(true)`; the new row made by the next rebuild shows on if the
    // controller took the change. A refused or cancelled change thus leaves the switch as it was.
    QObject::connect(tile, &KitSwitchTile::toggled, tile, [tile, checked, onToggle = std::move(onToggle)](bool on) {
        // The switch shows the screen's value until the screen draws it again.
        tile->setChecked(checked);
        onToggle(on);
    });
    row->addWidget(tile, 1);
    return holder;
}

QWidget* note(const QString& text, const QString& key)
{
    auto* label = textLabel(text, MailTextRole::bodySmall, KitTone::muted, key);
    label->setContentsMargins(16, 4, 16, 12);
    return label;
}

QList<QWidget*> appearanceSection(Controller& controller, const MailColorScheme& scheme)
{
    // The callbacks hold a QPointer because the controls can still be there when the controller is
    // not; they then do nothing. The other sections do the same.
    QPointer<Controller> self(&controller);
    QList<QWidget*> views;
    auto* panelRow = new SettingsRow(QStringLiteral("settings-create-theme"), KitIcon::tune,
                                     QStringLiteral("Create your own theme"),
                                     QStringLiteral("30 fonts · colors · cards · reader layouts · import/export"), [self] {
                                         if (self)
                                             spawn(self->openCustomTheme());
                                     });
    views.append(new MailSettingsPanel({panelRow}));
    // A scheme with 0 for the outline variant has its `onSurface` colour used instead, so the
    // tiles still get an outline.
    const QColor outline = KitTheme::qcolor(scheme.outlineVariant ? scheme.outlineVariant : scheme.onSurface);
    // Goes through the same preset list twice, light first and then dark. The palette's `isDark`
    // puts each preset in exactly one of the two groups, and the list's order is kept inside a
    // group.
    for (const bool dark : {false, true}) {
        views.append(new MailSettingsSectionTitle(dark ? QStringLiteral("Dark themes") : QStringLiteral("Light themes")));
        views.append(textLabel(dark ? QStringLiteral("Dark designs grouped separately.")
                                    : QStringLiteral("Light designs, grouped together for easy comparison."),
                               MailTextRole::bodyMedium, KitTone::muted,
                               dark ? QStringLiteral("settings-dark-themes-text")
                                    : QStringLiteral("settings-light-themes-text")));
        for (const MailThemePresetInfo& preset : mailThemePresets()) {
            if (mailPaletteInfo(preset.palette).isDark != dark)
                continue;
            const MailThemePreset value = preset.value;
            // Whether the tile is marked as selected is settled here; the mark moves to another
            // tile when the section is built again.
            views.append(new MailThemePresetTile(value, controller.isPresetSelected(value),
                                                 [self, value] {
                                                     if (self)
                                                         self->choosePreset(value);
                                                 },
                                                 outline));
        }
    }
    views.append(textLabel(QStringLiteral("All 22 presets are saved on this device. Chat styles use conversation "
                                          "bubbles in message view."),
                           MailTextRole::bodySmall, KitTone::muted, QStringLiteral("settings-presets-note")));
    return views;
}

QList<QWidget*> accountsSection(Controller& controller)
{
    QPointer<Controller> self(&controller);
    QList<QWidget*> rows;
    const QStringList& emails = controller.state().accountEmails;
    // Each account's widgets are numbered by its place in the list, and the sign-out callback
    // passes that number on. It fits `accountEmails` only as long as the list is the one drawn
    // here, so a change to the accounts must be followed by a rebuild.
    for (int i = 0; i < emails.size(); ++i) {
        auto* holder = new QWidget;
        holder->setObjectName(QStringLiteral("settings-account-%1").arg(i));
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(16, 10, 8, 10);
        row->setSpacing(14);
        row->addWidget(new MailAccountBadge(emails[i], std::nullopt), 0, Qt::AlignVCenter);
        auto* address = new MailElidedLabel(emails[i], MailTextRole::bodyLarge);
        address->setObjectName(QStringLiteral("settings-account-email-%1").arg(i));
        // The address's own length is ignored and it takes the width that is left, so a long one
        // is shortened in its label rather than pushing the sign-out button out of the panel.
        address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(address, 1);
        auto* signOut = new KitButton(QStringLiteral("Sign out"), KitButtonKind::text, KitIcon::logout);
        signOut->setObjectName(QStringLiteral("settings-sign-out-%1").arg(i));
        // The visible caption is the same on every account's button; the address tells them apart
        // for a screen reader.
        signOut->setAccessibleName(QStringLiteral("Sign out of ") + emails[i]);
        QObject::connect(signOut, &QPushButton::clicked, signOut, [self, i] {
            if (self)
                self->signOut(i);
        });
        row->addWidget(signOut, 0, Qt::AlignVCenter);
        rows.append(holder);
        // A divider follows each account, the last included, because the row for adding one always
        // comes after it. With no accounts the panel starts at that row.
        rows.append(new SettingsDivider);
    }
    rows.append(new SettingsRow(QStringLiteral("settings-add-new-account"), KitIcon::personAdd,
                                QStringLiteral("Add new account"), QStringLiteral("Connect a secure IMAP / SMTP mailbox"),
                                [self] {
                                    if (self)
                                        self->addAccount();
                                }));
    rows.append(note(QStringLiteral("Quillet Pro mail connects automatically. Other IMAP/SMTP servers can be added "
                                    "using Advanced setup."),
                     QStringLiteral("settings-accounts-note")));
    return {new MailSettingsSectionTitle(QStringLiteral("Mail accounts")), new MailSettingsPanel(rows)};
}

QList<QWidget*> backupsSection(Controller& controller)
{
    QPointer<Controller> self(&controller);
    // Turns a controller coroutine without parameters into a row callback that starts it if the
    // controller still exists. `data()` is needed because QPointer has no `->*` operator.
    const auto run = [self](QCoro::Task<void> (Controller::*operation)()) {
        return [self, operation] {
            if (self)
                spawn((self.data()->*operation)());
        };
    };
    QList<QWidget*> views;
    views.append(new MailSettingsSectionTitle(QStringLiteral("Backup & restore")));
    views.append(textLabel(QStringLiteral("Backups contain account settings and cached messages, including formatted "
                                          "email. Attachments and secure Google/Microsoft sessions are not included. "
                                          "Keep the backup passphrase separately."),
                           MailTextRole::bodyMedium, KitTone::muted, QStringLiteral("settings-backups-text")));
    views.append(new MailSettingsPanel({
        new SettingsRow(QStringLiteral("settings-export-backup"), KitIcon::lockClock,
                        QStringLiteral("Export encrypted backup"), QStringLiteral("Save accounts and offline email cache"),
                        [self] {
                            if (self)
                                self->exportBackup();
                        }),
        new SettingsDivider,
        new SettingsRow(QStringLiteral("settings-import-backup"), KitIcon::restore, QStringLiteral("Import backup"),
                        QStringLiteral("Review and restore accounts and cached mail; keeps existing accounts"),
                        [self] {
                            if (self)
                                self->importBackup();
                        }),
    }));
    views.append(new MailSettingsSectionTitle(QStringLiteral("Automatic encrypted backups")));
    const Controller::State& state = controller.state();
    // The panel's contents are fixed by the state at this moment: the switch is on when
    // `backupDays` holds a value, and both subtitles are worded by the controller. A new schedule
    // appears with the next rebuild.
    views.append(new MailSettingsPanel({
        switchRow(QStringLiteral("settings-scheduled-backups"), KitIcon::backup,
                  QStringLiteral("Scheduled on-device backups"), controller.scheduleSubtitle(),
                  state.backupDays.has_value(), true,
                  [self](bool on) {
                      if (self)
                          self->setScheduleEnabled(on);
                  }),
        new SettingsRow(QStringLiteral("settings-backup-frequency"), KitIcon::tune,
                        QStringLiteral("Backup frequency / passphrase"), QString(),
                        run(&Controller::_configureBackup)),
        new SettingsRow(QStringLiteral("settings-export-latest-backup"), KitIcon::share,
                        QStringLiteral("Export latest automatic backup"), controller.lastBackupSubtitle(),
                        run(&Controller::_exportLastAutoBackup)),
        note(QStringLiteral("Only seven latest encrypted snapshots retained. Automatic local backups do not survive "
                            "uninstall or device failure unless exported separately."),
             QStringLiteral("settings-auto-backups-note")),
    }));
    return views;
}

QList<QWidget*> appLockSection(Controller& controller)
{
    QPointer<Controller> self(&controller);
    const Controller::State& state = controller.state();
    // The list is started with the switch row so that the progress bar can follow it directly and
    // the note stays at the bottom.
    QList<QWidget*> rows{switchRow(
        QStringLiteral("settings-biometric-app-lock"), KitIcon::fingerprint,
        QStringLiteral("Unlock with fingerprint or face"),
        QStringLiteral("Optional. Authenticate with biometrics when reopening the app after it has been in the "
                       "background. Device biometric enrolment is required; no face or fingerprint data is stored by "
                       "Quillet Pro."),
        state.appLockEnabled, controller.canChangeAppLock(), [self](bool on) {
            if (self)
                spawn(self->_changeAppLock(on));
        })};
    // The bar is present only in a section built while a change is under way. It goes again with
    // the rebuild that follows the change, not by being hidden.
    if (state.changingAppLock) {
        auto* progress = new KitLinearProgress;
        progress->setObjectName(QStringLiteral("settings-app-lock-progress"));
        rows.append(progress);
    }
    rows.append(note(QStringLiteral("Only enable App Lock on a device that already has working fingerprint or face "
                                    "authentication. Unlock is managed by the operating system."),
                     QStringLiteral("settings-app-lock-note")));
    return {new MailSettingsSectionTitle(QStringLiteral("App Lock")), new MailSettingsPanel(rows)};
}

QList<QWidget*> privacySection(Controller& controller)
{
    QPointer<Controller> self(&controller);
    const Controller::State& state = controller.state();
    QList<QWidget*> rows{
        switchRow(QStringLiteral("settings-ghost-mode"), KitIcon::visibilityOff, QStringLiteral("Ghost Mode"),
                  QStringLiteral("Opening an email will not mark it as read on the server. You can still mark it read "
                                 "manually. This app never sends read receipts automatically."),
                  state.selected.ghostMode, true,
                  [self](bool on) {
                      if (self)
                          self->setGhostMode(on);
                  }),
        new SettingsDivider,
        switchRow(QStringLiteral("settings-share-diagnostics"), KitIcon::troubleshoot,
                  QStringLiteral("Share anonymous crash diagnostics"), controller.diagnosticsSubtitle(),
                  state.remoteConsent, controller.canUploadDiagnostics(),
                  [self](bool on) {
                      if (self)
                          spawn(self->_changeReporting(on));
                  }),
        new SettingsDivider,
        new SettingsRow(QStringLiteral("settings-copy-diagnostics"), KitIcon::contentCopy,
                        QStringLiteral("Copy local diagnostic report"),
                        QStringLiteral("Share a sanitized report when troubleshooting"),
                        [self] {
                            if (self)
                                spawn(self->_copyDiagnostics());
                        }),
        new SettingsDivider,
        new SettingsRow(QStringLiteral("settings-clear-diagnostics"), KitIcon::sweep,
                        QStringLiteral("Clear local diagnostic history"), QString(),
                        [self] {
                            if (self)
                                spawn(self->_clearDiagnostics());
                        }),
        note(QStringLiteral("No email bodies, addresses, hostnames, passwords, tokens or full exception messages are "
                            "collected. At most 40 diagnostic events are stored on device."),
             QStringLiteral("settings-privacy-note")),
    };
    return {new MailSettingsSectionTitle(QStringLiteral("Privacy & app diagnostics")), new MailSettingsPanel(rows)};
}

// Stands in for the controls in two cases: a title that no section has, and a section page opened
// without a controller.
QWidget* sectionUnavailable()
{
    auto* label = new KitLabel(QStringLiteral("Section unavailable"), MailTextRole::bodyLarge, KitTone::muted);
    label->setObjectName(QStringLiteral("settings-section-unavailable"));
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(0, 48, 0, 0);
    return label;
}

}  // namespace

// The capitals are made here, so callers pass the heading in ordinary spelling.
MailSettingsSectionTitle::MailSettingsSectionTitle(const QString& text, QWidget* parent)
    : KitLabel(text.toUpper(), MailTextRole::labelLarge, KitTone::accent, parent)
{
    KitTheme::setFlag(this, "kitWeight", QStringLiteral("heavy"));
    setWordWrap(true);
    setContentsMargins(0, 12, 0, 0);
}

// Takes over the widgets in the list: the layout makes them children of the panel, in list order
// from top to bottom. There is no spacing between them, so a visible separation needs a
// SettingsDivider in the list.
MailSettingsPanel::MailSettingsPanel(const QList<QWidget*>& children, QWidget* parent) : KitCard(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(0);
    for (QWidget* child : children)
        column->addWidget(child);
}

// The title serves as the key as well as the heading, and it must equal one of the controller's
// constants exactly. The widgets come back without a parent, so the caller has to put them into a
// layout, which then owns them.
QList<QWidget*> mailSettingsSectionWidgets(MailSettingsPageController& controller, const QString& title,
                                           const MailColorScheme& scheme)
{
    if (title == Controller::appearanceTitle)
        return appearanceSection(controller, scheme);
    if (title == Controller::accountsTitle)
        return accountsSection(controller);
    if (title == Controller::backupsTitle)
        return backupsSection(controller);
    if (title == Controller::appLockTitle)
        return appLockSection(controller);
    if (title == Controller::privacyTitle)
        return privacySection(controller);
    return {sectionUnavailable()};
}

MailSettingsPage::MailSettingsPage(MailSettingsPageArguments arguments, MailSettingsServices services, UiPort* ui,
                                   QWidget* parent)
    : KitPage(parent), _controller(new MailSettingsPageController(std::move(arguments), std::move(services), ui, this))
{
    setObjectName(QStringLiteral("settings-page"));
    KitTheme::setFlag(this, "kitPage", true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new KitAppBar(QStringLiteral("Settings"));
    bar->setObjectName(QStringLiteral("settings-app-bar"));
    bar->setBackAction([this] { finish(); });
    outer->addWidget(bar);

    _scroll = new QScrollArea;
    _scroll->setObjectName(QStringLiteral("settings-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    // The content is resized to the viewport's width and its labels wrap, so there is nothing to
    // scroll to sideways.
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("settings-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 24);
    column->setSpacing(16);

    auto* header = new KitCard;
    header->setObjectName(QStringLiteral("settings-header"));
    header->setTinted(true);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 20, 20, 20);
    headerRow->setSpacing(16);
    headerRow->addWidget(new KitIconLabel(KitIcon::markRead, 40, KitTone::accent), 0, Qt::AlignVCenter);
    auto* headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(4);
    auto* product = new KitLabel(QStringLiteral("Quillet Pro"), MailTextRole::headlineMedium);
    product->setObjectName(QStringLiteral("settings-header-title"));
    KitTheme::setFlag(product, "kitWeight", QStringLiteral("heavy"));
    headerTexts->addWidget(product);
    headerTexts->addWidget(textLabel(QStringLiteral("Forever free. Forever ad-free. A promise from RudoDizo."),
                                     MailTextRole::bodyMedium, KitTone::normal, QStringLiteral("settings-header-text")));
    headerRow->addLayout(headerTexts, 1);
    column->addWidget(header);

    _cardsHolder = new QWidget;
    _cardsHolder->setObjectName(QStringLiteral("settings-categories"));
    _cards = new QGridLayout(_cardsHolder);
    _cards->setContentsMargins(0, 0, 0, 0);
    _cards->setHorizontalSpacing(12);
    _cards->setVerticalSpacing(12);
    column->addWidget(_cardsHolder);

    auto* footer = new KitLabel(QStringLiteral("Quillet Pro · Built by RudoDizo · Always free & ad-free"),
                                MailTextRole::bodySmall, KitTone::muted);
    footer->setObjectName(QStringLiteral("settings-footer"));
    footer->setAlignment(Qt::AlignHCenter);
    footer->setWordWrap(true);
    column->addWidget(footer);
    column->addStretch(1);
    _scroll->setWidget(content);
    outer->addWidget(_scroll, 1);
    // The viewport is watched rather than the page, because its width also changes when the
    // vertical scroll bar comes or goes. This comes after the grid and the scroll area exist,
    // since the filter uses both.
    _scroll->viewport()->installEventFilter(this);

    // Connected and drawn before `start()`, so whatever the controller reports as it starts
    // already has cards to update.
    connect(_controller, &MailSettingsPageController::changed, this, &MailSettingsPage::render);
    connect(this, &KitPage::finished, _controller, &MailSettingsPageController::close);
    render();
    _controller->start();
}

// Child objects are deleted only after this body has run, so the controller is still there to be
// closed.
MailSettingsPage::~MailSettingsPage() { _controller->close(); }

// Runs at each change of the controller. New cards are made only when the categories or their
// order differ; otherwise only the subtitles are renewed, so that a card with the focus keeps it.
void MailSettingsPage::render()
{
    const QList<MailSettingsCategory> categories = _controller->categories(KitTheme::instance().theme().platform);
    QStringList ids;
    for (const MailSettingsCategory& category : categories)
        ids.append(category.id);
    if (ids != _shownCards) {
        // Deleting a card also takes it out of the grid. The list is cleared right after, so that
        // no deleted card is left for `arrangeCards()` to visit.
        qDeleteAll(_cardWidgets);
        _cardWidgets.clear();
        QPointer<MailSettingsPageController> self(_controller);
        for (const MailSettingsCategory& category : categories) {
            // A copy for the callback, which lives longer than the category list made for this
            // draw.
            const QString title = category.title;
            _cardWidgets.append(new CategoryCard(category, [self, title] {
                if (self)
                    spawn(self->_openSettingsSection(title));
            }));
        }
        _shownCards = ids;
        // No layout has 0 columns, so this makes `arrangeCards()` place the new cards even if the
        // column count is the same as before.
        _columns = 0;
    } else {
        // The ids are equal, so card and category at the same index belong together. The cast
        // relies on `_cardWidgets` holding nothing but CategoryCard objects.
        for (int i = 0; i < categories.size(); ++i)
            static_cast<CategoryCard*>(_cardWidgets[i])->setSubtitle(categories[i].subtitle);
    }
    // Called in both cases: a longer subtitle may wrap to another line and change the height of
    // the rows.
    arrangeCards();
}

bool MailSettingsPage::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only observed and still goes to the base class, so the scroll area handles its
    // resize as usual.
    if (watched == _scroll->viewport() && event->type() == QEvent::Resize)
        arrangeCards();
    return KitPage::eventFilter(watched, event);
}

void MailSettingsPage::arrangeCards()
{
    // The width the cards get: the page less the column's side margins.
    const int available = _scroll->viewport()->width() - 32;
    // The result divides below, so it must be at least 1, and the stretch loop covers no more than
    // four columns.
    const int columns = MailSettingsPageController::gridColumns(available, KitTheme::instance().theme().platform);
    // This runs at each step of a resize, so the cards are put into new cells only when the number
    // of columns changes. The heights below are worked out every time.
    if (columns != _columns) {
        _columns = columns;
        // Removing a card from the layout neither deletes it nor changes its parent; it stays a
        // child of the holder until it is placed again.
        for (QWidget* card : _cardWidgets)
            _cards->removeWidget(card);
        // Columns no longer used get a stretch of 0. Going from three columns to two, the third
        // would otherwise keep its share of the width while standing empty.
        for (int c = 0; c < 4; ++c)
            _cards->setColumnStretch(c, c < columns ? 1 : 0);
        // Fills the rows from left to right: with three columns, card 5 goes to row 1, column 2,
        // both counted from 0.
        for (int i = 0; i < _cardWidgets.size(); ++i)
            _cards->addWidget(_cardWidgets[i], i / columns, i % columns);
    }
    // Every row of the grid as tall as its tallest card, so the cells line up.
    const int rows = int((_cardWidgets.size() + columns - 1) / columns);
    // The row count above is rounded up: 7 cards in 2 columns need (7 + 1) / 2 = 4 rows. In a
    // single column `tallest` stays 0 and each card keeps its own height.
    int tallest = 0;
    if (columns > 1) {
        // The gaps are taken off before dividing: 728 pixels in two columns with a gap of 12 leave
        // (728 - 12) / 2 = 358 for each card.
        const int cell = (available - _cards->horizontalSpacing() * (columns - 1)) / columns;
        for (QWidget* card : _cardWidgets)
            tallest = std::max(tallest, card->heightForWidth(cell));
    }
    // Rows past the last one are set back to 0, because a minimum from an earlier arrangement
    // would go on taking room below the cards.
    for (int r = 0; r < 8; ++r)
        _cards->setRowMinimumHeight(r, r < rows ? tallest : 0);
}

// The controller comes with the arguments and is not created here. It may be null, and the page
// then shows the notice that the section is unavailable.
MailSettingsSectionPage::MailSettingsSectionPage(MailSettingsSectionArguments arguments, QWidget* parent)
    : KitPage(parent), _controller(arguments.controller), _title(arguments.title)
{
    setObjectName(QStringLiteral("settings-section-page"));
    KitTheme::setFlag(this, "kitPage", true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new KitAppBar(_title);
    bar->setObjectName(QStringLiteral("settings-section-app-bar"));
    bar->setBackAction([this] { finish(); });
    outer->addWidget(bar);
    // `mailPageColumn()` also sets `_column`, the layout into which `rebuild()` puts the section's
    // content.
    _scroll = mailPageColumn(QStringLiteral("settings-section"), kSectionWidth, _column);
    outer->addWidget(_scroll, 1);
    // The page settles under a new theme over a few layouts; the control drawn
    // again stays put through them until the person scrolls.
    connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &MailSettingsSectionPage::keepAnchor);
    // `actionTriggered` comes from the person's use of the scroll bar and not from `setValue()`,
    // so the scrolling done in `keepAnchor()` does not drop the anchor.
    connect(_scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { _anchor = nullptr; });

    if (_controller) {
        // Drawn again after the input that asked for it has been handled.
        connect(_controller, &MailSettingsPageController::sectionRevisionChanged, this,
                &MailSettingsSectionPage::rebuild, Qt::QueuedConnection);
    }
    rebuild();
}

std::optional<MailSettingsSectionPage::FocusPlace> MailSettingsSectionPage::focusPlace() const
{
    QWidget* focused = QApplication::focusWidget();
    // Focus outside the section's content, such as in the app bar, is not touched by a rebuild. A
    // control without an object name could not be found again, so it is left out as well.
    if (!_content || !focused || !_content->isAncestorOf(focused) || focused->objectName().isEmpty())
        return std::nullopt;
    // The height is measured from the top of the visible area, not of the content, because that is
    // where the new control has to appear.
    return FocusPlace{focused->objectName(), focused->mapTo(_scroll->viewport(), QPoint(0, 0)).y(),
                      KitKeyboardFocus::shows(focused) ? Qt::TabFocusReason : Qt::OtherFocusReason};
}

void MailSettingsSectionPage::rebuild()
{
    // Scroll position and focus are both read before anything is replaced; once the old content is
    // hidden, its control no longer has the focus to report.
    const int scrolled = _scroll->verticalScrollBar()->value();
    // The control that has the focus is made again: the new one takes it (with
    // its ring when the keyboard had brought it) and its place in the view.
    const std::optional<FocusPlace> place = focusPlace();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("settings-section-body"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const QList<QWidget*> views = _controller
                                      ? mailSettingsSectionWidgets(*_controller, _title, KitTheme::instance().scheme())
                                      : QList<QWidget*>{sectionUnavailable()};
    for (QWidget* view : views)
        column->addWidget(view);
    // The first build adds the content and, below it, the stretch that holds it at the top. Later
    // builds put the new content in the old one's place, so the stretch is added only once.
    if (_content) {
        _column->replaceWidget(_content, content);
        _content->hide();
        // Hidden at once but deleted from the event loop, so code still running in one of the old
        // controls does not lose its object.
        _content->deleteLater();
    } else {
        _column->addWidget(content);
        _column->addStretch(1);
    }
    _content = content;
    // Shown and laid out now, so the page keeps its place in the same frame.
    content->show();
    // Carries out the waiting layout requests now. Without this the new controls would not have
    // their final positions yet, and the anchor would be measured in the wrong place.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Searched for in the new content only: the old one still exists and holds a control of the
    // same name. The result is null if the control is no longer part of the section, such as the
    // button of an account that was signed out.
    QWidget* again = place ? content->findChild<QWidget*>(place->objectName) : nullptr;
    _anchor = again;
    _anchorTop = place ? place->top : 0;
    if (again) {
        keepAnchor();
        again->setFocus(place->reason);
    } else {
        // With no control to hold on to, the page returns to its former scroll value, limited by
        // the scroll bar to the new range.
        _scroll->verticalScrollBar()->setValue(scrolled);
    }
}

void MailSettingsSectionPage::keepAnchor()
{
    // Scrolls so that the control stands where its predecessor stood: 900 pixels down the content,
    // with 300 wanted from the top of the view, gives 600. The scroll bar limits the value while
    // the content is still short, so this runs again whenever the range changes.
    if (_anchor && _scroll->widget())
        _scroll->verticalScrollBar()->setValue(_anchor->mapTo(_scroll->widget(), QPoint(0, 0)).y() - _anchorTop);
}

void registerMailSettingsPage(KitUiPort& ui, MailSettingsServices services)
{
    UiPort* port = &ui;
    // `services` is captured by value and each page opened gets its own copy; the port is held as
    // a pointer and must outlive the pages. Both factories need exactly their own argument type,
    // since `any_cast` throws for another.
    ui.registerPage(mailSettingsPageName, [port, services](const std::any& arguments) -> KitPage* {
        return new MailSettingsPage(std::any_cast<MailSettingsPageArguments>(arguments), services, port);
    });
    ui.registerPage(mailSettingsSectionPageName, [](const std::any& arguments) -> KitPage* {
        return new MailSettingsSectionPage(std::any_cast<MailSettingsSectionArguments>(arguments));
    });
    registerMailBackupScheduleDialog(ui);
}
