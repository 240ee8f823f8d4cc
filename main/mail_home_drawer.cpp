// The narrow layout's drawer.

#include "core/async.h"
#include "data/mail/records/mail_folder_roles.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_pages.h"
#include "main/mail_home_view_state.h"
#include "main/mail_home_views.h"
#include "ui/kit_icons.h"
#include "ui/kit_widgets.h"
#include "widgets/mail_account_badge.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// A drawer entry: a leading icon or badge, a title (and subtitle), trailing text or a mark.
class DrawerEntry : public QAbstractButton {
public:
    // Builds the row in order: leading widget, text column, trailing widget. The layout takes over
    // leading and trailing as children of the entry, and either may be null, in which case nothing
    // is added for it. The entry itself starts without a parent and gets one when the caller puts
    // it in a layout.
    DrawerEntry(QWidget* leading, const QString& title, const QString& subtitle, QWidget* trailing, bool selected,
                bool bold = false)
        : QAbstractButton(), _selected(selected)
    {
        // The overridden paintEvent doesn't draw this text; the label below shows the title.
        setText(title);
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 8, 14, 8);
        row->setSpacing(14);
        if (leading)
            row->addWidget(leading, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* label = new KitLabel(title, bold ? MailTextRole::titleSmall : MailTextRole::labelLarge);
        label->setObjectName(QStringLiteral("drawer-entry-title"));
        // Ignored leaves the title's own width out of the row's size, so a long folder name or
        // address can't force the drawer wider. The label takes the width that the stretching text
        // column gets.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        if (bold) {
            QFont font = label->font();
            font.setWeight(QFont::ExtraBold);
            label->setFont(font);
        }
        texts->addWidget(label);
        if (!subtitle.isEmpty()) {
            auto* sub = new KitLabel(subtitle, MailTextRole::bodySmall, KitTone::muted);
            sub->setWordWrap(true);
            texts->addWidget(sub);
        }
        // The stretch of 1 hands the spare width to the texts and so keeps the trailing widget at
        // the right edge. This also makes the labels children of the entry, which the loop below
        // relies on to find them.
        row->addLayout(texts, 1);
        if (trailing)
            row->addWidget(trailing, 0, Qt::AlignVCenter);
        // The child widgets let mouse events through to the button, so a press on the icon, the
        // title or the count clicks the entry. The search is recursive and must come after all
        // widgets are in the layout, since later ones would be missed.
        for (QWidget* child : findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    bool selected() const { return _selected; }
    // Follows the layout, so an entry with a subtitle asks for more height than one without. The
    // constructor installs the layout, so it is there by the time this is called.
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    // Paints just the background; the child widgets draw themselves on top. An entry that is
    // neither selected nor under the pointer paints nothing, so what lies behind the drawer shows
    // through.
    void paintEvent(QPaintEvent*) override
    {
        if (!_selected && !underMouse())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = ActiveAppearance::orange();
        // Selection wins over hover: a selected entry stays at 0.14 when the pointer is on it,
        // while another goes from no fill to 0.06.
        fill.setAlphaF(_selected ? 0.14 : 0.06);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        // The fill is inset by 6 at the sides and 1 at the top and bottom, so a 300 by 40 entry
        // gets a 288 by 38 rectangle and neighbouring fills don't touch.
        painter.drawRoundedRect(QRectF(rect()).adjusted(6, 1, -6, -1), 12, 12);
    }

private:
    // Set at construction and not changed afterwards, so showing another selection takes a new
    // entry.
    bool _selected;
};

KitLabel* heading(const QString& text)
{
    auto* label = new KitLabel(text, MailTextRole::labelSmall, KitTone::accent);
    // Starts from the font the role gave the label, so its family and size stay and only weight
    // and letter spacing change.
    QFont font = label->font();
    font.setWeight(QFont::Black);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    label->setFont(font);
    label->setContentsMargins(20, 14, 0, 4);
    return label;
}

QFrame* divider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setObjectName(QStringLiteral("drawer-divider"));
    return line;
}

}  // namespace

// Builds the drawer from the controller's state as it is now. Nothing here listens for later
// changes, so new folders, unread counts or another active account need a new drawer. The returned
// scroll area has no parent, so the caller must take ownership of it. A click on an entry calls
// close before the entry's own action.
QWidget* mailHomeDrawer(MailHomeController& home, std::function<void()> close)
{
    const MailHomeController::State& state = home.state();
    // The click handlers run long after this function returns, when the controller may be gone.
    // Each copies this guarded pointer and checks it before use, rather than keeping the home
    // reference.
    const QPointer<MailHomeController> self(&home);
    const std::optional<MailAccount> account = home.activeAccount();

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("home-drawer"));
    // The content follows the viewport's width. With the horizontal bar switched off as well, the
    // drawer scrolls only up and down, and subtitles wrap to the width there is.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(300);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(6, 12, 6, 16);
    column->setSpacing(2);

    // Workspace card.
    auto* card = new KitCard;
    card->setTinted(true);
    card->setObjectName(QStringLiteral("drawer-workspace"));
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(18, 14, 18, 14);
    cardColumn->setSpacing(4);
    auto* brand = new QHBoxLayout;
    brand->setSpacing(8);
    brand->addWidget(new KitIconLabel(KitIcon::mail, 18, KitTone::accent));
    auto* brandText = new KitLabel(QStringLiteral("QUILLET PRO"), MailTextRole::labelSmall, KitTone::accent);
    brand->addWidget(brandText, 1);
    cardColumn->addLayout(brand);
    cardColumn->addWidget(new KitLabel(QStringLiteral("Your workspace"), MailTextRole::titleLarge));
    auto* count = new KitLabel(QString::number(state.accounts.size()) + QStringLiteral(" connected accounts"),
                               MailTextRole::bodyMedium, KitTone::muted);
    count->setObjectName(QStringLiteral("drawer-workspace-count"));
    cardColumn->addWidget(count);
    column->addWidget(card);

    // Names an entry, wires its click and appends it to the column, so the order of the calls is
    // the order on screen. The cast requires a QAbstractButton, which each DrawerEntry is. The
    // handler holds its own copies of close and run, because the locals are gone by the time of a
    // click, and the connection ends with the entry.
    const auto entry = [&](const QString& objectName, QWidget* entryWidget, std::function<void()> run) {
        entryWidget->setObjectName(objectName);
        QObject::connect(static_cast<QAbstractButton*>(entryWidget), &QAbstractButton::clicked, entryWidget,
                         [close, run = std::move(run)] {
                             close();
                             run();
                         });
        column->addWidget(entryWidget);
    };

    column->addWidget(heading(QStringLiteral("MAILBOXES")));
    const QString host = account ? account->effectiveImapHost() : QString();
    for (const MailFolder& folder : state.folders) {
        if (hideGmailNamespaceFolder(folder.path, host))
            continue;
        QWidget* unread = nullptr;
        // A count of zero leaves the pointer null, and the entry then has no trailing widget
        // instead of a "0".
        if (folder.unreadCount >= 1) {
            auto* label = new KitLabel(QString::number(folder.unreadCount), MailTextRole::labelLarge, KitTone::accent);
            QFont font = label->font();
            font.setWeight(QFont::ExtraBold);
            label->setFont(font);
            label->setObjectName(QStringLiteral("drawer-folder-unread"));
            unread = label;
        }
        // An icon name the kit doesn't know falls back to the plain folder icon.
        const KitIcon icon = KitIcons::byName(home._folderIcon(folder)).value_or(KitIcon::folder);
        // The object name and the selection test use the path, because titles can repeat: display
        // names "Work/Reports" and "Home/Reports" are both titled "Reports". The handler captures
        // the folder by value, as the loop's reference must not be kept until the click.
        entry(QStringLiteral("drawer-folder-") + folder.path,
              new DrawerEntry(new KitIconLabel(icon, 22, KitTone::muted), home._folderTitle(folder), {}, unread,
                              folder.path == state.folderPath),
              [self, folder] {
                  if (self)
                      spawn(self->_selectFolder(folder));
              });
    }
    // These entries work on the active account's mailbox, so they are left out when there is none.
    // Settings and About further down stay reachable without an account.
    if (account) {
        // Decided while the drawer is built, from the title of the open folder.
        if (home._isTrashOpen()) {
            entry(QStringLiteral("drawer-empty-trash"),
                  new DrawerEntry(new KitIconLabel(KitIcon::sweep, 22, KitTone::error),
                                  QStringLiteral("Empty Trash permanently"),
                                  QStringLiteral("Delete all messages in Trash from server"), nullptr, false),
                  [self] {
                      if (self)
                          spawn(self->_emptyTrash());
                  });
        }
        entry(QStringLiteral("drawer-subscriptions"),
              new DrawerEntry(new KitIconLabel(KitIcon::mail, 22, KitTone::muted), QStringLiteral("Subscriptions"),
                              QStringLiteral("Manage mailing lists and unsubscribe"), nullptr, false),
              [self] {
                  if (self)
                      spawn(self->_showSubscriptions());
              });
        entry(QStringLiteral("drawer-smart-mail"),
              new DrawerEntry(new KitIconLabel(KitIcon::bookmark, 22, KitTone::muted),
                              QStringLiteral("Smart Mail & Automation"),
                              QStringLiteral("Local rules, VIP, signatures and quiet hours"), nullptr, false),
              [self] {
                  if (self)
                      spawn(self->_openSmartAutomation());
              });
        entry(QStringLiteral("drawer-create-folder"),
              new DrawerEntry(new KitIconLabel(KitIcon::add, 22, KitTone::muted), QStringLiteral("Create folder"), {},
                              nullptr, false),
              [self] {
                  if (self)
                      spawn(self->_createFolder());
              });
    }
    column->addWidget(divider());
    column->addWidget(heading(QStringLiteral("ACCOUNTS")));
    for (int i = 0; i < state.accounts.size(); ++i) {
        const MailAccount& entryAccount = state.accounts[i];
        // active() is a position in state.accounts, so at most one row gets the check mark.
        const bool active = i == home.active();
        QWidget* mark = active ? new KitIconLabel(KitIcon::checkCircle, 20, KitTone::accent) : nullptr;
        entry(QStringLiteral("drawer-account-") + entryAccount.id(),
              new DrawerEntry(new MailAccountBadge(entryAccount.email(), entryAccount.effectiveImapHost()),
                              entryAccount.email(), {}, mark, false),
              [self, i] {
                  if (self)
                      self->_showAccount(i);
              });
    }
    column->addWidget(divider());
    entry(QStringLiteral("drawer-settings"),
          new DrawerEntry(new KitIconLabel(KitIcon::settings, 22, KitTone::accent), QStringLiteral("Settings"), {},
                          new KitIconLabel(KitIcon::chevronRight, 20, KitTone::muted), false, true),
          [self] {
              if (self)
                  spawn(self->_openSettings());
          });
    entry(QStringLiteral("drawer-about"),
          new DrawerEntry(new KitIconLabel(KitIcon::info, 22, KitTone::accent), QStringLiteral("About"),
                          QStringLiteral("App information and privacy"),
                          new KitIconLabel(KitIcon::chevronRight, 20, KitTone::muted), false),
          [self] {
              if (self)
                  MailHomeViewState::openPage(*self, mailAboutPageName);
          });
    auto* credit = new KitLabel(QStringLiteral("Built by RudoDizo"), MailTextRole::bodySmall, KitTone::muted);
    credit->setObjectName(QStringLiteral("drawer-credit"));
    credit->setContentsMargins(20, 16, 0, 0);
    column->addWidget(credit);
    // Takes up the spare height, so that in a tall window the entries stay together at the top.
    column->addStretch();
    // Hands the content to the scroll area, with its layout already in place. The call switches on
    // the content's background fill, so the reset below has to come after it.
    scroll->setWidget(content);
    // The scroll area makes its content fill its background, which counts as
    // opaque: the window then skipped the card under it and, without a window
    // manager, kept showing the list beneath until an entry was drawn again.
    // The card behind is the drawer's background.
    content->setAutoFillBackground(false);
    return scroll;
}
