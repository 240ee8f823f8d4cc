// The three desktop panes and the reading pane.

#include "core/async.h"
#include "data/mail/records/mail_folder_roles.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_pages.h"
#include "main/mail_home_view_state.h"
#include "main/mail_home_views.h"
#include "ui/chip_row.h"
#include "ui/kit_focus.h"
#include "ui/kit_icons.h"
#include "ui/kit_widgets.h"
#include "ui/resize_bar.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"
#include "widgets/mail_account_badge.h"
#include "widgets/mail_floating_actions.h"
#include "widgets/mail_loading_indicator.h"
#include "widgets/mail_message_body.h"
#include "widgets/mail_sent_status_notice.h"
#include "widgets/mail_verification_code_chip.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Builds and refreshes the desktop mail window: a sidebar beside a main column of header, error
// card, sync line, list and reading panes, and footer. The constructor lays out lasting
// containers, and render() fills them from the controller's state and the rows producer. Parts are
// compared by a string key and made anew when it changes, so what a part shows must be in its key
// or it goes stale. The theme counter is in several keys, so a theme change is picked up at the
// next render(). Clicks go back to the controller through guarded pointers, mostly as spawned
// tasks.
KitIcon iconNamed(const QString& name)
{
    return KitIcons::byName(name).value_or(KitIcon::folder);
}

// A sidebar entry: icon, label with an ellipsis, an optional badge.
class DesktopNavTile : public QAbstractButton {
public:
    // Selection and badge text are fixed here and no setter changes them, so a new selection or
    // count needs a new tile. Pass either an icon or a leading widget: when both are given,
    // paintEvent() leaves room for the icon alone.
    DesktopNavTile(std::optional<KitIcon> icon, QWidget* leading, const QString& label, bool selected,
                   const QString& trailing, QWidget* parent = nullptr)
        : QAbstractButton(parent), _icon(icon), _label(label), _trailing(trailing), _selected(selected)
    {
        // The button's text is set for code that reads it from outside; paintEvent() draws from
        // _label and shortens that copy, so the full label stays here and in the accessible name.
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        // The height must be fixed before the leading widget is placed, because centring reads
        // height(). In a tile 44 high, a widget 28 high lands at y = (44 - 28) / 2 = 8.
        setFixedHeight(leading ? 44 : 38);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCheckable(false);
        if (leading) {
            // Setting the parent hands ownership to the tile, so the caller may pass a widget
            // without a parent and must not delete it.
            leading->setParent(this);
            leading->move(10, (height() - leading->sizeHint().height()) / 2);
            _leading = leading;
        }
    }
    bool selected() const { return _selected; }
    QString trailing() const { return _trailing; }

protected:
    // Paints from left to right with two running edges: x moves past the icon or leading widget,
    // right moves back past the badge, and the label gets what is left between them.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const MailColorScheme& scheme = KitTheme::instance().scheme();
        const QColor primary = KitTheme::qcolor(scheme.primary);
        const QRectF box = QRectF(rect()).adjusted(4, 1, -4, -1);
        if (_selected || _hovered) {
            QColor fill = primary;
            // Selection wins over hover: a selected tile keeps the stronger tint while the pointer
            // is on it. Both use the primary colour with alpha, so the panel's surface shows
            // through.
            fill.setAlphaF(_selected ? 0.13 : 0.06);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(box, 10, 10);
        }
        int x = 14;
        if (_icon) {
            const QColor color = _selected ? primary : KitTheme::qcolor(scheme.onSurfaceVariant);
            painter.drawPixmap(x, (height() - 20) / 2, KitIcons::pixmap(*_icon, color, 20));
            // An icon starts at 14 and is 20 wide, so the label starts at 46, which leaves a gap
            // of 12.
            x += 32;
        } else if (_leading) {
            // The leading widget sits at x = 10, as the constructor placed it, with 10 more before
            // the label: a widget 24 wide puts the text at 44. The widget paints itself, as it is
            // a child.
            x = 10 + _leading->sizeHint().width() + 10;
        }
        QFont font = KitTheme::instance().font(MailTextRole::labelLarge);
        font.setWeight(_selected ? QFont::Bold : QFont::Medium);
        const QFontMetrics metrics(font);
        int right = width() - 14;
        if (!_trailing.isEmpty()) {
            QFont badgeFont = KitTheme::instance().font(MailTextRole::labelSmall);
            badgeFont.setWeight(QFont::Bold);
            const QFontMetrics badgeMetrics(badgeFont);
            // The minimum of 22 keeps a single digit from making a sliver: text 6 wide would give
            // 18 and is raised to 22, while text 20 wide gives 32.
            const int w = std::max(22, badgeMetrics.horizontalAdvance(_trailing) + 12);
            const QRectF pill(right - w, (height() - 20) / 2.0, w, 20);
            painter.setPen(Qt::NoPen);
            painter.setBrush(primary);
            painter.drawRoundedRect(pill, 10, 10);
            painter.setPen(KitTheme::qcolor(scheme.onPrimary));
            painter.setFont(badgeFont);
            painter.drawText(pill, Qt::AlignCenter, _trailing);
            // Takes the badge and a gap of 8 away from the label's room. In a tile 240 wide with a
            // badge of 22, right goes from 226 to 196, so a label after an icon has 196 - 46 = 150
            // to fit in.
            right -= w + 8;
        }
        painter.setFont(font);
        painter.setPen(KitTheme::qcolor(_selected ? scheme.primary : scheme.onSurface));
        // The text is shortened with the metrics of the same font and weight it is drawn with;
        // measuring with another weight would cut it too early or let it be clipped.
        painter.drawText(QRect(x, 0, right - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(_label, Qt::ElideRight, right - x));
    }
    void enterEvent(QEnterEvent*) override
    {
        // Hover is kept in a flag because paintEvent() draws the tint itself; without update() the
        // change would not show until some other repaint.
        _hovered = true;
        update();
    }
    void leaveEvent(QEvent*) override
    {
        _hovered = false;
        update();
    }

private:
    std::optional<KitIcon> _icon;
    // Owned by the tile as a Qt child, not through this pointer. It is kept to measure how far the
    // label must move.
    QWidget* _leading = nullptr;
    QString _label;
    QString _trailing;
    bool _selected;
    bool _hovered = false;
};

// The sidebar's column on the theme's surface, whichever theme is current.
class SurfacePanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The colour is read at paint time, so after a theme change a repaint is enough and the panel
    // stores no colour that could go stale.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), KitTheme::qcolor(KitTheme::instance().scheme().surface));
    }
};

// The object name is derived from the text: "YOUR MAIL" becomes "desktop-section-your-mail".
// Changing a heading's wording therefore changes the name that lookups and style rules would use.
KitLabel* sectionLabel(const QString& text, QWidget* parent)
{
    auto* label = new KitLabel(text, MailTextRole::labelSmall, KitTone::muted, parent);
    label->setObjectName(QStringLiteral("desktop-section-") + text.toLower().replace(u' ', u'-'));
    // The label's font is copied, changed and set again, which keeps the size and weight its text
    // role gave it and adds the spacing alone.
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    label->setFont(font);
    label->setContentsMargins(14, 14, 0, 4);
    return label;
}

// Makes a tile and ties onTap to its click. The leading widget is last, after the badge text, so a
// caller with a leading widget but no badge passes {} in between, as the account tiles do.
DesktopNavTile* navTile(QWidget* parent, const QString& objectName, std::optional<KitIcon> icon, const QString& label,
                        bool selected, std::function<void()> onTap, const QString& trailing = {}, QWidget* leading = nullptr)
{
    auto* tile = new DesktopNavTile(icon, leading, label, selected, trailing, parent);
    tile->setObjectName(objectName);
    // The tile is also the connection's context, so the callback and what it captured go away with
    // the tile when the sidebar is made again.
    QObject::connect(tile, &QAbstractButton::clicked, tile, [onTap = std::move(onTap)] { onTap(); });
    return tile;
}

}  // namespace

// Makes the containers that last as long as the view; header, sidebar content, list top, reading
// pane content and footer are left to render(). _main has no parent at first and is taken over
// when it is added to _row.
MailHomeDesktopView::MailHomeDesktopView(MailHomeController* home, MailListRowsProducer* rows,
                                         MailReadingServices services, QWidget* parent)
    : QWidget(parent), _home(home), _rows(rows), _services(std::move(services)), _row(new QHBoxLayout(this)),
      _sidebarBox(new QWidget), _sidebarBar(new KitResizeBar(QStringLiteral("sidebar"))), _main(new QVBoxLayout),
      _listBox(new QWidget), _listColumn(new QVBoxLayout(_listBox)), _listFill(new QStackedWidget),
      _loading(new MailLoadingIndicator(QString())), _listBar(new KitResizeBar(QStringLiteral("conversations"))),
      _reading(new QWidget), _readingLayout(new QVBoxLayout(_reading))
{
    setObjectName(QStringLiteral("home-desktop"));
    // Each part is placed while it is empty: placed once filled, all it holds
    // would be restyled again.
    for (QWidget* part : {_sidebarBox, static_cast<QWidget*>(_sidebarBar), _listBox, static_cast<QWidget*>(_listBar), _reading})
        part->setParent(this);
    _listFill->setParent(_listBox);
    _loading->setParent(_listFill);
    _row->setContentsMargins(0, 0, 0, 0);
    _row->setSpacing(0);
    _sidebarBox->setObjectName(QStringLiteral("desktop-sidebar-box"));
    new QVBoxLayout(_sidebarBox);
    _sidebarBox->layout()->setContentsMargins(0, 0, 0, 0);
    _row->addWidget(_sidebarBox);
    _row->addWidget(_sidebarBar);
    _main->setContentsMargins(0, 0, 0, 0);
    _main->setSpacing(0);
    // The stretch of 1 gives the main column the width that the sidebar box and its bar do not
    // take, as the box is held at a fixed width by applyGeometry().
    _row->addLayout(_main, 1);

    auto* panes = new QHBoxLayout;
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(0);
    _listBox->setObjectName(QStringLiteral("desktop-list-pane"));
    _listColumn->setContentsMargins(10, 0, 0, 0);
    _listColumn->setSpacing(6);
    // A guarded pointer that turns null when the controller is destroyed. The callbacks below hold
    // this instead of a raw pointer, because a signal or a task may still reach them after that.
    const QPointer<MailHomeController> self(home);
    // The refresh callback returns a task that ends when _refresh() does, so the list can tell how
    // long the refresh lasts. With the controller gone the task ends at once.
    _list = new MailTileList(
        QStringLiteral("desktop-mail-pull-refresh-list"),
        [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->_refresh();
        },
        MailHomeParts::tileCallbacks(*home, true), _services, MailHomeViewState::timers(*home), _listFill);
    // Tells the rows producer when the list draws rows, which links the view's painting back to
    // the object that render() later asks for rows.
    connect(_list, &MailTileList::drawingRows, _rows, &MailListRowsProducer::drawn);
    // The first page added to a QStackedWidget becomes its current one, so the list is in front
    // until render() picks the list, the loading page or the empty page.
    _listFill->addWidget(_list);
    _listFill->addWidget(_loading);
    _listColumn->addWidget(_listFill, 1);
    panes->addWidget(_listBox);
    panes->addWidget(_listBar);
    _reading->setObjectName(QStringLiteral("desktop-reading-pane"));
    _readingLayout->setContentsMargins(0, 0, 0, 0);
    panes->addWidget(_reading, 1);
    _main->addLayout(panes, 1);

    // The view's full width goes along with the movement, since the pane's new width has to be
    // judged against the whole window area and not against the sidebar box.
    connect(_sidebarBar, &KitResizeBar::dragged, this, [this, self](double delta) {
        if (self)
            MailHomeViewState::dragSidebar(*self, delta, width());
    });
    connect(_sidebarBar, &KitResizeBar::toggled, this, [self] {
        if (self)
            MailHomeViewState::toggleSidebar(*self);
    });
    connect(_listBar, &KitResizeBar::dragged, this, [this, self](double delta) {
        if (self)
            MailHomeViewState::dragList(*self, delta, width());
    });
    connect(_listBar, &KitResizeBar::toggled, this, [self] {
        if (self)
            MailHomeViewState::toggleList(*self);
    });
    // Reading order, whichever part was made last: the sidebar and its bar,
    // then the main column top to bottom, the list's bar right after the list.
    KitKeyboardFocus::keepTabOrder(this, [this] {
        // The members are read when the function is called, not when it is registered, because
        // render() makes and replaces the header, error card, list top and footer after this
        // point. Entries can be null, such as _error when no card is shown.
        return QList<QWidget*>{_sidebarBox, _sidebarBar, _header, _error, _listTop, _listFill, _listBar, _reading, _footer};
    });
    // This counts and does not redraw. The number is part of the keys built in render(), so the
    // next render() finds them changed and makes those parts again in the new colours.
    connect(&KitTheme::instance(), &KitTheme::changed, this, [this] { ++_theme; });
}

// Chooses between a full render and a mere change of widths, so that dragging the window edge does
// not go through every part at each step.
void MailHomeDesktopView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The panes follow the width even while hidden: a layout rendered at
    // another width must not keep its panes when it is shown at this one.
    const MailDesktopGeometry geometry = MailDesktopGeometry::of(_home->state(), width());
    // A full render is needed when the header must switch between its wide and compact form, or
    // when the sidebar has to appear or go. For instance, a geometry.sidebar of 0 while _sidebar
    // still exists makes the two sides differ. A hidden view gets its widths only.
    if (isVisible() && (_compactHeader != geometry.compactHeader || (geometry.sidebar > 0) != (_sidebar != nullptr)))
        render();
    else
        applyGeometry();
}

// Sets widths from the state and the current width, and touches no content, so it can run at each
// resize step. Fractions are cut off: 287.6 becomes 287.
void MailHomeDesktopView::applyGeometry()
{
    const MailDesktopGeometry geometry = MailDesktopGeometry::of(_home->state(), width());
    _sidebarBox->setFixedWidth(int(geometry.sidebar));
    _listBox->setFixedWidth(int(geometry.list));
    // The list pane is hidden as well as narrowed at zero, so it takes no part in the layout or
    // focus; readingStart() relies on this to see that the list is not available.
    _listBox->setVisible(geometry.list > 0);
}

// Picks the widget where keyboard reading begins: the list if it is in front and its pane is
// shown, else the Inbox tile. The result is null when there is no sidebar either, so callers must
// check it.
QWidget* MailHomeDesktopView::readingStart() const
{
    // isVisibleTo(this) asks whether the pane would be shown if this view were, so the answer is
    // also right while the view itself is still hidden.
    if (_listFill->currentWidget() == _list && _listBox->isVisibleTo(this))
        return _list->view();
    return _sidebar ? _sidebar->findChild<QWidget*>(QStringLiteral("desktop-nav-inbox")) : nullptr;
}

// Makes a whole new sidebar from the current state; nothing here updates an old one. render()
// calls it when sidebarKey() differs, so a newly shown value must be added there too.
QWidget* MailHomeDesktopView::sidebar()
{
    const MailHomeController::State& state = _home->state();
    const QPointer<MailHomeController> self(_home);
    // Without an active account the host and id used below are empty, so the folder filter gets an
    // empty host.
    const std::optional<MailAccount> account = _home->activeAccount();
    // Each part is made in the widget it goes into: placing a made part in
    // another widget walks all it holds to restyle it, polishing again what
    // was polished.
    auto* side = new SurfacePanel(_sidebarBox);
    side->setObjectName(QStringLiteral("desktop-sidebar"));
    auto* column = new QVBoxLayout(side);
    column->setContentsMargins(8, 14, 8, 10);
    column->setSpacing(6);

    auto* brand = new QHBoxLayout;
    brand->setContentsMargins(8, 0, 0, 4);
    auto* mark = new QLabel(side);
    mark->setTextFormat(Qt::PlainText);
    {
        // The pixmap is sized in device pixels and then given the ratio, so the drawing below can
        // use plain units and stay sharp: at a ratio of 2 it holds 60 by 60 pixels but is drawn on
        // as 30 by 30.
        QPixmap tile(30 * devicePixelRatioF(), 30 * devicePixelRatioF());
        tile.setDevicePixelRatio(devicePixelRatioF());
        tile.fill(Qt::transparent);
        QPainter painter(&tile);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(KitTheme::qcolor(KitTheme::instance().scheme().primary));
        painter.drawRoundedRect(QRectF(0, 0, 30, 30), 9, 9);
        // The offset of 5 centres the icon: (30 - 20) / 2.
        painter.drawPixmap(5, 5, KitIcons::pixmap(KitIcon::mail, KitTheme::qcolor(KitTheme::instance().scheme().onPrimary), 20));
        mark->setPixmap(tile);
    }
    brand->addWidget(mark);
    auto* name = new KitLabel(QStringLiteral("Quillet Pro"), MailTextRole::titleMedium, KitTone::normal, side);
    brand->addWidget(name, 1);
    column->addLayout(brand);

    auto* compose = new KitButton(QStringLiteral("New message"), KitButtonKind::filled, KitIcon::compose, side);
    compose->setObjectName(QStringLiteral("desktop-new-message"));
    connect(compose, &QPushButton::clicked, compose, [self] {
        if (self)
            spawn(self->_compose());
    });
    column->addWidget(compose);

    auto* scroll = new QScrollArea(side);
    scroll->setObjectName(QStringLiteral("desktop-sidebar-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setProperty("kitClear", true);
    scroll->viewport()->setAutoFillBackground(false);
    // The entries go into the list once it is the scroll's: placed after, all
    // of them would be restyled again.
    auto* list = new QWidget;
    scroll->setWidget(list);
    // This must come after setWidget(), because QScrollArea switches the background fill on for
    // the widget it is given. Done earlier, it would be undone and the list would cover the
    // panel's surface.
    list->setAutoFillBackground(false);
    list->setAttribute(Qt::WA_TranslucentBackground);
    auto* entries = new QVBoxLayout(list);
    entries->setContentsMargins(0, 0, 0, 0);
    entries->setSpacing(1);
    entries->addWidget(sectionLabel(QStringLiteral("YOUR MAIL"), list));
    entries->addWidget(navTile(list, QStringLiteral("desktop-nav-inbox"), KitIcon::inbox, QStringLiteral("Inbox"),
                               MailHomeViewState::inboxOpen(state), [self] { spawn(MailHomeViewState::openInbox(self)); }));
    const QString host = account ? account->effectiveImapHost() : QString();
    for (const MailFolder& folder : state.folders) {
        // The inbox already has its own tile above, so it is left out here whatever its case:
        // "Inbox" and "inbox" both match after toUpper().
        if (folder.path.toUpper() == u"INBOX" || hideGmailNamespaceFolder(folder.path, host))
            continue;
        // The callback captures the folder by value, since the reference points into the
        // controller's list, which may change before a click. The badge is left empty at zero
        // unread, and an empty text draws no badge.
        entries->addWidget(navTile(list, QStringLiteral("desktop-nav-folder-") + folder.path,
                                   iconNamed(_home->_folderIcon(folder)), _home->_folderTitle(folder),
                                   folder.path == state.folderPath,
                                   [self, folder] {
                                       if (self)
                                           spawn(self->_selectFolder(folder));
                                   },
                                   folder.unreadCount >= 1 ? QString::number(folder.unreadCount) : QString()));
    }
    entries->addWidget(sectionLabel(QStringLiteral("ACCOUNTS"), list));
    const QString activeId = account ? account->id() : QString();
    // Loops by index because _showAccount() takes a position. The position stays right after
    // accounts are reordered or removed because sidebarKey() lists them in order, so such a change
    // makes new tiles.
    for (int i = 0; i < state.accounts.size(); ++i) {
        const MailAccount& entry = state.accounts[i];
        // Made without a parent on purpose: the tile takes it over in its constructor and places
        // it.
        auto* badge = new MailAccountBadge(entry.email(), entry.effectiveImapHost());
        // The address is trimmed and lowercased before it is compared with the active id, so stray
        // spaces or capitals in the stored address do not lose the highlight.
        entries->addWidget(navTile(list, QStringLiteral("desktop-nav-account-") + entry.id(), std::nullopt, entry.email(),
                                   entry.email().trimmed().toLower() == activeId,
                                   [self, i] {
                                       if (self)
                                           self->_showAccount(i);
                                   },
                                   {}, badge));
    }
    entries->addWidget(sectionLabel(QStringLiteral("TOOLS"), list));
    entries->addWidget(navTile(list, QStringLiteral("desktop-nav-subscriptions"), KitIcon::mail, QStringLiteral("Subscriptions"),
                               false, [self] {
                                   if (self)
                                       spawn(self->_showSubscriptions());
                               }));
    entries->addWidget(navTile(list, QStringLiteral("desktop-nav-create-folder"), KitIcon::add, QStringLiteral("Create folder"),
                               false, [self] {
                                   if (self)
                                       spawn(self->_createFolder());
                               }));
    entries->addWidget(navTile(list, QStringLiteral("desktop-nav-about"), KitIcon::info, QStringLiteral("About"), false, [self] {
        if (self)
            MailHomeViewState::openPage(*self, mailAboutPageName);
    }));
    // Takes up the spare height when there are few entries; without it the layout would spread the
    // tiles apart.
    entries->addStretch();
    column->addWidget(scroll, 1);

    auto* divider = new QFrame(side);
    divider->setFrameShape(QFrame::HLine);
    divider->setObjectName(QStringLiteral("desktop-sidebar-divider"));
    column->addWidget(divider);
    // From here the tiles go into the panel and not into the scrolled list, so they stay in reach
    // however long the folder list is.
    column->addWidget(navTile(side, QStringLiteral("desktop-nav-smart-mail"), KitIcon::bookmark, QStringLiteral("Smart Mail"),
                              false, [self] {
                                  if (self)
                                      spawn(self->_openSmartAutomation());
                              }));
    column->addWidget(navTile(side, QStringLiteral("desktop-nav-settings"), KitIcon::settings, QStringLiteral("Settings"), false,
                              [self] {
                                  if (self)
                                      spawn(self->_openSettings());
                              }));
    column->addWidget(navTile(side, QStringLiteral("desktop-nav-add-account"), KitIcon::add, QStringLiteral("Add account"),
                              false, [self] {
                                  if (self)
                                      spawn(self->_addAccount());
                              }));
    column->addWidget(navTile(side, QStringLiteral("desktop-nav-quit"), KitIcon::power, QStringLiteral("Quit Quillet Pro"),
                              false, [self] {
                                  if (self)
                                      spawn(self->_quitFromTray());
                              }));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(14, 6, 0, 0);
    footer->setSpacing(6);
    footer->addWidget(new KitIconLabel(KitIcon::lock, 14, KitTone::muted, side));
    auto* secure = new KitLabel(QStringLiteral("Secure private mail"), MailTextRole::labelSmall, KitTone::muted, side);
    footer->addWidget(secure, 1);
    column->addLayout(footer);
    return side;
}

// Joins what the sidebar shows into one string that render() compares with the last one. A changed
// unread count, title, icon, account or open folder gives another string and so a new sidebar.
QString MailHomeDesktopView::sidebarKey() const
{
    const MailHomeController::State& state = _home->state();
    const std::optional<MailAccount> account = _home->activeAccount();
    QStringList key{QString::number(_theme), account ? account->id() : QString(), state.folderPath};
    for (const MailFolder& folder : state.folders)
        key << folder.path << _home->_folderTitle(folder) << _home->_folderIcon(folder)
            << QString::number(folder.unreadCount);
    for (const MailAccount& entry : state.accounts)
        key << entry.email() << entry.effectiveImapHost();
    // The separator keeps neighbouring values apart: without it "ab" then "c" and "a" then "bc"
    // would give the same key, and a change could be missed.
    return key.join(u'\x1e');
}

// Makes the title row with the folder name, the account's address and the buttons that apply at
// the moment. Both button makers may return null, in which case nothing is added.
QWidget* MailHomeDesktopView::headerRow(bool compact)
{
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("desktop-header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(compact ? 14 : 28, 12, compact ? 14 : 28, 8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* name = new KitLabel(_home->_activeFolderName(), MailTextRole::headlineSmall);
    name->setObjectName(QStringLiteral("desktop-folder-title"));
    // With an ignored width hint a long folder name cannot push the main column wider; the label
    // takes the width it is given.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    if (QWidget* empty = MailHomeParts::emptyTrashButton(*_home)) {
        // Right after the folder's name, as the narrow column has it under its card.
        auto* line = new QHBoxLayout;
        line->setSpacing(16);
        // Beside the button the name must not grow past its text, or the button would drift to the
        // right. Maximum stops the growth, and the minimum of 1 replaces the label's own minimum
        // so that it can still shrink in a narrow window.
        name->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        name->setMinimumWidth(1);
        line->addWidget(name);
        line->addWidget(empty, 0, Qt::AlignVCenter);
        line->addStretch(1);
        texts->addLayout(line);
    } else {
        texts->addWidget(name);
    }
    const std::optional<MailAccount> account = _home->activeAccount();
    auto* address = new KitLabel(account ? account->email() : QString(), MailTextRole::bodySmall, KitTone::muted);
    address->setObjectName(QStringLiteral("desktop-account-address"));
    texts->addWidget(address);
    row->addLayout(texts, 1);
    if (QWidget* clear = MailHomeParts::clearFilterButton(*_home, QStringLiteral("desktop-clear-filter")))
        row->addWidget(clear, 0, Qt::AlignVCenter);
    return header;
}

// Makes the heading with the conversation count and, if there are any, the filter chips. The count
// is fixed in the label, so render() puts it in the key and has this made again when it changes.
QWidget* MailHomeDesktopView::listPaneTop(int conversations)
{
    auto* top = new QWidget(_listBox);
    auto* column = new QVBoxLayout(top);
    column->setContentsMargins(4, 4, 4, 0);
    column->setSpacing(6);
    auto* heading = new QHBoxLayout;
    auto* label = new KitLabel(QStringLiteral("CONVERSATIONS"), MailTextRole::labelSmall, KitTone::muted, top);
    heading->addWidget(label, 1);
    auto* count = new KitLabel(QString::number(conversations), MailTextRole::labelMedium, KitTone::accent, top);
    count->setObjectName(QStringLiteral("desktop-conversation-count"));
    heading->addWidget(count);
    column->addLayout(heading);
    if (KitChipRow* chips = MailHomeParts::smartChips(*_home, top))
        column->addWidget(chips);
    return top;
}

// The number here counts messages, while the list's heading counts rows, so the two can differ. It
// is used both when the footer is made and on later renders, so the wording is kept in one place.
QString MailHomeDesktopView::statusLine() const
{
    const MailHomeController::State& state = _home->state();
    return state.syncing ? QStringLiteral("Checking for new mail\u2026")
                         : QString::number(state.messages.size()) + QStringLiteral(" messages \u00b7 Background checks enabled");
}

// Makes the load button and status line with their values of the moment. Later changes of text and
// state are applied by render() through the object names, not by calling this again.
QWidget* MailHomeDesktopView::footer()
{
    const MailHomeController::State& state = _home->state();
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("desktop-footer"));
    auto* footerColumn = new QVBoxLayout(footer);
    // Leaves the bottom right corner free by the size in _floatingCorner: a corner of 80 by 60
    // gives a right margin of 94 and a minimum height of 60. The size is in the footer's key, so a
    // change makes it again.
    footerColumn->setContentsMargins(14, 4, 14 + _floatingCorner.width(), 8);
    footerColumn->setSpacing(4);
    footer->setMinimumHeight(_floatingCorner.height());
    if (state.hasMore) {
        const MailHomeController::LoadMoreButton button = _home->_loadMoreMessagesButton();
        auto* more = new KitButton(button.label, KitButtonKind::tonal, KitIcon::expandMore);
        more->setBusy(button.busy);
        more->setObjectName(QStringLiteral("desktop-load-more"));
        more->setEnabled(button.enabled);
        const QPointer<MailHomeController> self(_home);
        connect(more, &QPushButton::clicked, more, [self] {
            if (self)
                spawn(self->_loadMore());
        });
        footerColumn->addWidget(more, 0, Qt::AlignHCenter);
    }
    auto* status = new KitLabel(statusLine(), MailTextRole::labelSmall, KitTone::muted);
    status->setObjectName(QStringLiteral("desktop-status-line"));
    footerColumn->addWidget(status);
    return footer;
}

// Brings the view in line with the controller's state, from the sidebar to the footer. It can be
// called as often as needed, since unchanged parts are kept by their keys. The list and its
// heading wait for current rows, while the other parts do not.
void MailHomeDesktopView::render()
{
    // Changing widths and swapping parts can lead back here, for example through resizeEvent().
    // Such a nested call is dropped, not queued. An early return added further down would have to
    // reset the flag, or the view would never render again.
    if (_rendering)
        return;
    _rendering = true;
    const MailHomeController::State& state = _home->state();
    const MailDesktopGeometry geometry = MailDesktopGeometry::of(state, width());
    const QString theme = QString::number(_theme);

    // Sidebar and its bar. Each part is made again only when what it shows
    // changed: a refresh or a page of older mail redraws the list, not the panes around it.
    auto* sideLayout = static_cast<QVBoxLayout*>(_sidebarBox->layout());
    _sidebarBox->setFixedWidth(int(geometry.sidebar));
    if (geometry.sidebar > 0) {
        MailHomeParts::replaceWhenChanged(sideLayout, _sidebar, _sidebarKey, sidebarKey(), [this] { return sidebar(); }, 0);
    } else {
        // At zero width the sidebar is removed, not just squeezed, and resizeEvent() uses its
        // absence to notice when it is due back. The key is cleared so that it is made again even
        // if nothing in it changed meanwhile.
        MailHomeParts::replace(sideLayout, _sidebar, nullptr, 0);
        _sidebarKey.clear();
    }
    _sidebarBar->setCollapsed(state.sidebarCollapsed);
    _listBar->setCollapsed(state.listCollapsed);

    // Header, error card, progress.
    _compactHeader = geometry.compactHeader;
    const std::optional<MailAccount> account = _home->activeAccount();
    // The key holds whether there is a search text, not the text, so going from "a" to "ab" leaves
    // the header alone. The last flag follows the trash folder's idle state: a sync, deletion or
    // older page in progress changes it and makes the header again.
    MailHomeParts::replaceWhenChanged(
        _main, _header, _headerKey,
        QStringList{theme, QString::number(geometry.compactHeader), _home->_activeFolderName(),
                    account ? account->email() : QString(), QString::number(state.searchText.isEmpty()),
                    QString::number(_home->_isTrashOpen()),
                    QString::number(_home->_isTrashOpen() && !state.syncing && !state.deleting && !state.loadingOlder)}
            .join(u'\x1e'),
        [this, &geometry] { return headerRow(geometry.compactHeader); }, 0);
    // The card is compared by hand because its margins have to be set after it is made, and
    // because the maker may give no card, which leaves _error null.
    const QString errorKey = theme + MailHomeParts::errorCardKey(*_home);
    if (errorKey != _errorKey) {
        _errorKey = errorKey;
        MailHomeParts::replace(_main, _error, MailHomeParts::errorCard(*_home), 1);
        if (_error)
            _error->setContentsMargins(12, 0, 12, 6);
    }
    // The progress line stays, shown only while a shown list syncs.
    if (!_progress)
        MailHomeParts::replace(_main, _progress, MailHomeParts::syncProgress(), _error ? 2 : 1);
    // With messages on screen the thin line shows the sync. With none, the loading page in the
    // list pane does that, so the two are not shown together.
    _progress->setVisible(state.syncing && !state.messages.isEmpty());

    // The list pane, once the rows of this state are made; until then it
    // shows what it showed.
    applyGeometry();
    const MailListDigest& digest = _rows->digest();
    // With no messages, a sync or load in progress means the loading page, while an idle state
    // counts as a list to show, which ends in the empty inbox page. With messages the list stays,
    // even during a sync.
    const bool showList = !state.messages.isEmpty() || !(state.syncing || state.loading);
    const bool fresh = _rows->current();
    if (!showList) {
        // The cast rests on the constructor, which makes _loading as a MailLoadingIndicator;
        // changing the type there must be matched here.
        static_cast<MailLoadingIndicator*>(_loading)->setMessage(
            MailHomeViewState::loadingText(*_home, QStringLiteral("Loading")));
        _listFill->setCurrentWidget(_loading);
    }
    // While messages exist but their rows are still being made, the heading is left alone, so its
    // count keeps matching the older rows on screen. On the loading page the count is 0.
    if (fresh || !showList) {
        const QList<MailListRow>& rows = *digest.rows;
        const int conversations = showList ? int(rows.size()) : 0;
        MailHomeParts::replaceWhenChanged(
            _listColumn, _listTop, _listTopKey,
            QStringList{theme, QString::number(conversations), MailHomeParts::smartChipsKey(*_home)}.join(u'\x1e'),
            [this, conversations] { return listPaneTop(conversations); }, 0);
    }
    if (showList && fresh) {
        const QList<MailListRow>& rows = *digest.rows;
        // Which message to show is worked out from the same rows the list is about to get, so the
        // highlighted row and the reading pane agree.
        const std::optional<MailItem> shown = MailHomeViewState::shownPreview(state, rows);
        if (rows.isEmpty()) {
            MailHomeParts::showEmptyInbox(*_home, _listFill, _empty, _emptyKey, _theme);
        } else {
            _list->setRows(digest.rows, shown ? shown->identity() : QString(), state.selectedIds,
                           MailHomeViewState::desktopListStyle(KitTheme::instance().appearance().layout), std::nullopt);
            _listFill->setCurrentWidget(_list);
        }
        renderPreview(shown);
    } else if (!showList) {
        // While the loading page is up the reading pane goes back to its placeholder, so no
        // message from the earlier list stays beside it.
        renderPreview(std::nullopt);
    } else if (!_preview) {
        // The first pane is made while the rows are (on other threads), not
        // after them, where it would hold back the list's first paint: the
        // picked message (a notification's), or the list's first
        // conversation where that is plain before the rows. It stays when
        // they agree.
        if (const std::optional<MailItem> ahead = MailHomeViewState::previewAheadOfRows(*_home))
            renderPreview(ahead);
    }

    // Load more and the status line: made when the button comes or goes,
    // their texts and states changed in place.
    MailHomeParts::replaceWhenChanged(_main, _footer, _footerKey,
                                      theme + QString::number(state.hasMore) + u'x' + QString::number(_floatingCorner.width())
                                          + u'x' + QString::number(_floatingCorner.height()),
                                      [this] { return footer(); }, -1);
    // The lookups use the object names set in footer(). If a name changes in one place only, the
    // lookup gives null and the update is silently skipped. The button is also missing whenever
    // hasMore is false.
    if (auto* status = _footer->findChild<QLabel*>(QStringLiteral("desktop-status-line")))
        status->setText(statusLine());
    if (auto* more = _footer->findChild<KitButton*>(QStringLiteral("desktop-load-more"))) {
        const MailHomeController::LoadMoreButton button = _home->_loadMoreMessagesButton();
        more->setText(button.label);
        more->setBusy(button.busy);
        more->setEnabled(button.enabled);
    }
    // This comes last because renderPreview() may have just set a new anchor. Outside a window
    // with layers the result is null and there is nowhere to register it.
    if (KitWindowLayers* layers = KitWindowLayers::of(this))
        layers->snackBars()->addAnchor(_snackBarAnchor);
    _rendering = false;
}

// Shows one message in the reading pane, or a placeholder for none. The whole pane is made anew
// when its key changes, so star, read and spam wording need no updating in place.
void MailHomeDesktopView::renderPreview(const std::optional<MailItem>& message)
{
    QString key = QStringLiteral("none");
    if (message) {
        // Capital letters mark a set flag: identity "m1", starred, read and outside spam gives
        // "m1Suj", and marking it unread gives "m1SUj". These flags pick the icons and menu texts
        // below, so each must change the key.
        key = message->identity() + (message->starred() ? u'S' : u's') + (message->unread() ? u'U' : u'u')
              + (_home->_isSpamFolderPath(message->mailboxPath()) ? u'J' : u'j');
    }
    // Stored before the early return, so _shown holds the latest copy of the message even when the
    // pane on screen is kept.
    _shown = message;
    // Keeping the pane spares the reader: a refresh that leaves the key alone does not reset the
    // scroll position or load the body again. The check of _preview makes sure a first pane is
    // made whatever the key holds.
    if (key == _previewKey && _preview)
        return;
    _previewKey = key;
    const QPointer<MailHomeController> self(_home);
    QWidget* pane = nullptr;
    if (!message) {
        pane = new QWidget(_reading);
        pane->setObjectName(QStringLiteral("desktop-preview-empty"));
        auto* column = new QVBoxLayout(pane);
        column->addStretch();
        column->addWidget(new KitIconLabel(KitIcon::readMail, 56, KitTone::muted, pane), 0, Qt::AlignHCenter);
        auto* title = new KitLabel(QStringLiteral("Select a conversation"), MailTextRole::titleMedium, KitTone::normal, pane);
        title->setAlignment(Qt::AlignHCenter);
        column->addWidget(title);
        auto* hint = new KitLabel(QStringLiteral("Messages appear here, without opening a new window."),
                                  MailTextRole::bodyMedium, KitTone::muted, pane);
        hint->setAlignment(Qt::AlignHCenter);
        hint->setWordWrap(true);
        column->addWidget(hint);
        column->addStretch();
        _snackBarAnchor = pane;
    } else {
        // A copy of its own, because the callbacks below run long after this call, when the
        // caller's optional is gone.
        const MailItem item = *message;
        // Made in place, from the top down, every part inside its parent:
        // a made part placed in a parent is polished again, with all it
        // holds, under the window's sheet (and the body under its own).
        pane = new QWidget(_reading);
        pane->setObjectName(QStringLiteral("desktop-preview"));
        auto* column = new QVBoxLayout(pane);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);

        auto* toolbar = new QHBoxLayout;
        toolbar->setContentsMargins(18, 6, 12, 6);
        toolbar->addWidget(new KitLabel(QStringLiteral("MESSAGE"), MailTextRole::labelSmall, KitTone::muted, pane), 1);
        // Turns an action name into a click handler bound to this message. The handler goes on
        // acting on the message the pane was made for, even if the selection has moved on.
        const auto act = [self, item](const QString& action) {
            return [self, item, action] {
                if (self)
                    spawn(self->_actOnMail(item, action));
            };
        };
        // One row for each toolbar button: icon, tooltip, object name and handler. The table is
        // local, which is fine as connect() copies the handler and the texts are converted in the
        // loop.
        const struct {
            KitIcon icon;
            const char* tip;
            const char* key;
            std::function<void()> run;
        } tools[] = {
            {KitIcon::archive, "Archive", "preview-archive", act(QStringLiteral("archive"))},
            {item.starred() ? KitIcon::star : KitIcon::starOutline, "Star or unstar", "preview-star",
             act(QStringLiteral("star"))},
            {KitIcon::trash, "Move to trash", "preview-trash", act(QStringLiteral("delete"))},
            {KitIcon::openInNew, "Open full message", "preview-open",
             [self, item] {
                 if (self)
                     spawn(self->_open(item));
             }},
        };
        for (const auto& tool : tools) {
            auto* button = new KitIconButton(tool.icon, QString::fromUtf8(tool.tip), pane);
            button->setObjectName(QString::fromLatin1(tool.key));
            connect(button, &QToolButton::clicked, button, tool.run);
            toolbar->addWidget(button);
        }
        column->addLayout(toolbar);

        auto* scroll = new QScrollArea(pane);
        scroll->setObjectName(QStringLiteral("desktop-preview-scroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setProperty("kitPage", true);
        auto* content = new QWidget(scroll->viewport());
        auto* body = new QVBoxLayout(content);
        // The large bottom margin is spare room after the message, so its last lines can be
        // scrolled up from under a bar shown over the scroll area.
        body->setContentsMargins(22, 6, 22, 96);
        body->setSpacing(12);
        scroll->setWidget(content);
        column->addWidget(scroll, 1);
        auto* subject = new KitLabel(item.subject().isEmpty() ? QStringLiteral("(No subject)") : item.subject(),
                                     MailTextRole::headlineSmall, KitTone::normal, content);
        subject->setObjectName(QStringLiteral("preview-subject"));
        subject->setWordWrap(true);
        body->addWidget(subject);

        auto* senderRow = new QHBoxLayout;
        senderRow->setSpacing(12);
        // Trimming comes first so that a leading space does not become the avatar's letter: "
        // news desk" gives "N", and a blank sender gives "?".
        const QString trimmed = item.sender().trimmed();
        auto* avatar = new KitLabel(trimmed.isEmpty() ? QStringLiteral("?") : trimmed.left(1).toUpper(),
                                    MailTextRole::titleMedium, KitTone::onAccent, content);
        avatar->setObjectName(QStringLiteral("preview-avatar"));
        avatar->setAlignment(Qt::AlignCenter);
        // The fixed size of 40 goes with the radius of 20 in the style below, which makes a
        // circle; change one and the other must follow.
        avatar->setFixedSize(40, 40);
        avatar->setStyleSheet(QStringLiteral("background: %1; border-radius: 20px;").arg(ActiveAppearance::orange().name()));
        senderRow->addWidget(avatar);
        auto* who = new QVBoxLayout;
        who->setSpacing(0);
        auto* sender = new KitElidedLabel(item.sender(), MailTextRole::titleSmall, KitTone::normal, content);
        sender->setObjectName(QStringLiteral("preview-sender"));
        // The width hint is ignored here and for the address below, so a long sender is shortened
        // with an ellipsis and does not widen the pane or push the time out.
        sender->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        who->addWidget(sender);
        auto* address = new KitElidedLabel(item.senderAddress(), MailTextRole::bodySmall, KitTone::muted, content);
        address->setObjectName(QStringLiteral("preview-sender-address"));
        address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        who->addWidget(address);
        senderRow->addLayout(who, 1);
        auto* time = new KitLabel(item.time(), MailTextRole::labelMedium, KitTone::muted, content);
        time->setObjectName(QStringLiteral("preview-time"));
        senderRow->addWidget(time, 0, Qt::AlignTop);
        body->addLayout(senderRow);

        // The plain and HTML bodies are searched as one text. The line break between them keeps
        // the end of one from running into the start of the other and forming a number neither
        // contains.
        body->addWidget(new MailVerificationCodeChip(item.subject(), item.body() + QLatin1Char('\n') + item.htmlBody(),
                                                     _services, content));
        body->addWidget(new MailSentStatusNotice(item, content));
        auto* card = new KitCard(content);
        card->setObjectName(QStringLiteral("preview-body-card"));
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(0, 0, 0, 0);
        body->addWidget(card);
        body->addStretch();
        cardLayout->addWidget(new MailMessageBody(item.body(), item.htmlBody(), _services, card));
        // Over the end of the message, which scrolls clear of a bar; never over the actions below.
        _snackBarAnchor = scroll;

        // The same test as in the key above, so moving the message into or out of a spam folder
        // makes the pane again with the matching menu entry.
        const bool spam = _home->_isSpamFolderPath(item.mailboxPath());
        // Copied into a local so that the menu's callback can hold the services by value and does
        // not need to capture the view.
        const MailReadingServices services = _services;
        // The menu entries pair a shown text with a value, and the callback sorts by that value:
        // "open", "print" and "save_pdf" are handled here, and the others go to _actOnMail() as
        // they are. Star uses one value for both directions, while read and spam have separate
        // values for each.
        auto* actions = new MailFloatingActions(
            [self, item] { spawn(MailHomeViewState::desktopWrite(self, item, false)); },
            [self, item] { spawn(MailHomeViewState::desktopWrite(self, item, true)); }, act(QStringLiteral("delete")),
            [self, item, services](QString value) {
                if (!self)
                    return;
                if (value == u"open")
                    spawn(self->_open(item));
                else if (value == u"print" || value == u"save_pdf")
                    spawn(MailHomeViewState::desktopPrintOrSave(self, services, item, value == u"save_pdf"));
                else
                    spawn(self->_actOnMail(item, value));
            },
            {
                {item.starred() ? QStringLiteral("Remove star") : QStringLiteral("Add star"), QStringLiteral("star")},
                {item.unread() ? QStringLiteral("Mark as read") : QStringLiteral("Mark as unread"),
                 item.unread() ? QStringLiteral("read") : QStringLiteral("unread")},
                {QStringLiteral("Archive"), QStringLiteral("archive")},
                {spam ? QStringLiteral("Move to Inbox") : QStringLiteral("Mark as spam"),
                 spam ? QStringLiteral("not_spam") : QStringLiteral("spam")},
                {QStringLiteral("More details and attachments"), QStringLiteral("open")},
                {QStringLiteral("Print"), QStringLiteral("print")},
                {QStringLiteral("Download / Save as PDF"), QStringLiteral("save_pdf")},
            },
            pane);
        // Added to the column after the scroll area, so the actions sit below the message and do
        // not cover it.
        column->addWidget(actions, 0, Qt::AlignHCenter);
    }
    // The swap comes at the end, when the new pane is complete, so the old one stays in the layout
    // while the new one is being made.
    MailHomeParts::replace(_readingLayout, _preview, pane, 0);
}
