/*
 * Shows the automation settings and passes the user's actions to the controller. The constructor
 * builds the widgets once, and render() then copies the controller's state into them after each
 * `changed`; the rule rows alone are made anew, when the list of rules differs. Clicks and
 * switches start controller coroutines through spawn() and do not alter the page themselves, so
 * what is on show follows the controller's state. The `changed` connection and a first render()
 * come before load(), so that the results of loading reach finished widgets.
 */
#include "widgets/mail_automation_page.h"

#include "core/async.h"
#include "ui/kit_drop_down.h"
#include "ui/kit_focus.h"
#include "ui/kit_form_controls.h"
#include "ui/kit_switch.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/spinner.h"
#include "widgets/add_account_fields.h"
#include "widgets/mail_automation_dialogs.h"
#include "widgets/mail_elided_label.h"
#include "widgets/mail_page_chrome.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

constexpr int kColumnWidth = 720;

// A thin line in the theme's outline colour.
class Divider : public QWidget {
public:
    Divider()
    {
        setFixedHeight(1);
        // The colour is read while painting, so a theme change needs no more than a repaint.
        connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), KitTheme::qcolor(KitTheme::instance().scheme().outlineVariant));
    }
};

}  // namespace

// A row that opens something: an icon, a title over a subtitle and a chevron;
// a click or Space anywhere on it presses it.
class MailAutomationTile : public QAbstractButton {
public:
    MailAutomationTile(const QString& key, KitIcon icon, const QString& title, QWidget* parent = nullptr)
        : QAbstractButton(parent), _subtitle(new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted))
    {
        setObjectName(key);
        // The button's own text is not drawn, as paintEvent() paints just the highlight; the
        // visible title is the label added below.
        setText(title);
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 8, 10);
        row->setSpacing(16);
        row->addWidget(new KitIconLabel(icon, 24, KitTone::muted), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* heading = new KitLabel(title, MailTextRole::bodyLarge);
        heading->setWordWrap(true);
        _subtitle->setObjectName(key + QStringLiteral("-subtitle"));
        _subtitle->setWordWrap(true);
        texts->addWidget(heading);
        texts->addWidget(_subtitle);
        row->addLayout(texts, 1);
        row->addWidget(new KitIconLabel(KitIcon::chevronRight, 24, KitTone::muted), 0, Qt::AlignVCenter);
        connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
    }

    // Sets the visible line and the description for screen readers together, so that they cannot
    // drift apart.
    void setSubtitle(const QString& subtitle)
    {
        _subtitle->setText(subtitle);
        setAccessibleDescription(subtitle);
    }
    QString subtitle() const { return _subtitle->text(); }
    // The words sit in child labels, so the row's layout and not the button's text decides the
    // size.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The highlight shows for hover, press or keyboard focus, and a disabled tile shows none.
        // It lies behind the child labels, which paint after their parent.
        const bool keyboardFocus = hasFocus() && _keyboardFocus;
        if (!isEnabled() || (!underMouse() && !isDown() && !keyboardFocus))
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = KitTheme::qcolor(KitTheme::instance().scheme().onSurface);
        // A press is marked more strongly than hover or focus, and wins when they coincide.
        fill.setAlphaF(isDown() ? 0.12 : 0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    // Only focus reached by the keyboard is marked, not the focus a click leaves.
    void focusInEvent(QFocusEvent* event) override
    {
        // Focus that returns with the window's activation has another reason and clears the mark
        // as well. The flag is set before the base handler runs, so the repaint that follows the
        // focus change sees the new value.
        _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(event);
    }

private:
    KitLabel* _subtitle;
    // Can stay true after the focus has left, which is why paintEvent() also asks hasFocus().
    bool _keyboardFocus = false;
};

// The controller is made in the initialiser list because the body already reads its account lists
// to fill the picker. As a child of the page it is destroyed with it.
MailAutomationPage::MailAutomationPage(MailAutomationPageArguments arguments, SecureStorePtr store, UiPort* ui,
                                       QWidget* parent)
    : KitPage(parent),
      _controller(new MailAutomationPageController(std::move(arguments), std::move(store), ui, this))
{
    setObjectName(QStringLiteral("smart-page"));
    KitTheme::setFlag(this, "kitPage", true);
    MailAutomationPageController* controller = _controller;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(mailPageTitleBar(this, QStringLiteral("Smart Mail Automation"), QStringLiteral("smart")));

    // The order of adding matters: render() picks the faces by index, 0 for the spinner and 1 for
    // the settings.
    _faces = new QStackedWidget;
    outer->addWidget(_faces, 1);
    auto* loading = new QWidget;
    auto* centred = new QVBoxLayout(loading);
    auto* spinner = new KitSpinner;
    spinner->setObjectName(QStringLiteral("smart-loading"));
    centred->addWidget(spinner, 0, Qt::AlignCenter);
    _faces->addWidget(loading);

    // mailPageColumn() sets this to the layout inside the scroll area; the widgets below are added
    // to it.
    QVBoxLayout* column = nullptr;
    _scroll = mailPageColumn(QStringLiteral("smart"), kColumnWidth, column);
    _faces->addWidget(_scroll);

    auto* intro = new KitLabel(QStringLiteral("All sorting runs on your device, without AI or a subscription. Inbox "
                                              "categories use downloaded messages only."),
                               MailTextRole::bodyMedium, KitTone::muted);
    intro->setObjectName(QStringLiteral("smart-intro"));
    intro->setWordWrap(true);
    column->addWidget(intro);

    // The account picker.
    _accountBlock = new QWidget;
    auto* pickerColumn = new QVBoxLayout(_accountBlock);
    pickerColumn->setContentsMargins(0, 4, 0, 4);
    pickerColumn->setSpacing(6);
    _accountPicker = new KitDropDown(QStringLiteral("smart-account-picker"));
    _accountPicker->setAccessibleName(QStringLiteral("Mail account"));
    // Takes the picker's width from the 12 characters set next and not from its longest entry, so
    // a long account label does not widen the page.
    _accountPicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _accountPicker->setMinimumContentsLength(12);
    // The two lists run in parallel: label i belongs to id i. The id is kept as item data, and
    // both the handler below and render() find the account by it.
    for (qsizetype i = 0; i < controller->accountIds().size(); ++i)
        _accountPicker->addItem(controller->accountLabels()[i], controller->accountIds()[i]);
    auto* pickerLabel = new KitLabel(QStringLiteral("Mail account"), MailTextRole::labelLarge, KitTone::muted);
    pickerLabel->setBuddy(_accountPicker);
    pickerColumn->addWidget(pickerLabel);
    pickerColumn->addWidget(_accountPicker);
    // `activated` is emitted for the user's choice and not for setCurrentIndex(), so render() can
    // move the picker without selecting the account again.
    connect(_accountPicker, &QComboBox::activated, controller, [this, controller](int index) {
        if (index >= 0)
            controller->selectAccount(_accountPicker->itemData(index).toString());
    });
    // Decided once: render() does not touch this block.
    _accountBlock->setVisible(!controller->accountIds().isEmpty());
    column->addWidget(_accountBlock);

    // The selected account's section.
    _accountSection = new QWidget;
    _accountSection->setObjectName(QStringLiteral("smart-account-section"));
    auto* section = new QVBoxLayout(_accountSection);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(4);
    _vip = new MailAutomationTile(QStringLiteral("smart-vip-edit"), KitIcon::star, QStringLiteral("Priority senders"));
    // spawn() starts the coroutine and the slot returns at once; the outcome comes back through
    // `changed`.
    connect(_vip, &QAbstractButton::clicked, controller, [controller] { spawn(controller->editPrioritySenders()); });
    section->addWidget(_vip);
    _signature =
        new MailAutomationTile(QStringLiteral("smart-signature-edit"), KitIcon::compose, QStringLiteral("Email signature"));
    // Fixed text, unlike the tile above, whose subtitle render() refreshes.
    _signature->setSubtitle(QStringLiteral("Optional per-account signature"));
    connect(_signature, &QAbstractButton::clicked, controller, [controller] { spawn(controller->editSignature()); });
    section->addWidget(_signature);

    // A local widget, but the tab order further down starts from it, so that the add button comes
    // before the rows.
    auto* rulesHeader = new QWidget;
    rulesHeader->setObjectName(QStringLiteral("smart-rules-header"));
    auto* rulesRow = new QHBoxLayout(rulesHeader);
    rulesRow->setContentsMargins(12, 10, 8, 6);
    rulesRow->setSpacing(16);
    rulesRow->addWidget(new KitIconLabel(KitIcon::sweep, 24, KitTone::muted), 0, Qt::AlignVCenter);
    auto* rulesTexts = new QVBoxLayout;
    rulesTexts->setSpacing(2);
    auto* rulesTitle = new KitLabel(QStringLiteral("Local sorting rules"), MailTextRole::bodyLarge);
    _rulesSubtitle = new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted);
    _rulesSubtitle->setObjectName(QStringLiteral("smart-rules-subtitle"));
    rulesTexts->addWidget(rulesTitle);
    rulesTexts->addWidget(_rulesSubtitle);
    rulesRow->addLayout(rulesTexts, 1);
    _addRule = new KitIconButton(KitIcon::add, QStringLiteral("Add local rule"));
    _addRule->setObjectName(QStringLiteral("smart-rule-add"));
    connect(_addRule, &QToolButton::clicked, controller, [controller] { spawn(controller->addRule()); });
    rulesRow->addWidget(_addRule, 0, Qt::AlignVCenter);
    section->addWidget(rulesHeader);

    _ruleRows = new QVBoxLayout;
    // The left margin of 52 lines the rows up with the header's title: 12 of margin, 24 of icon
    // and 16 of spacing.
    _ruleRows->setContentsMargins(52, 0, 0, 4);
    _ruleRows->setSpacing(6);
    section->addLayout(_ruleRows);

    _mute = new KitSwitchTile(QStringLiteral("Mute alerts for this account"), QStringLiteral("Still syncs email silently"));
    _mute->setObjectName(QStringLiteral("smart-mute-account"));
    _mute->setContentsMargins(12, 0, 8, 0);
    connect(_mute, &KitSwitchTile::toggled, controller, [this, controller](bool on) {
        // The switch shows the stored value until the write has succeeded.
        _mute->setChecked(controller->muted());
        spawn(controller->setMuted(on));
    });
    section->addWidget(_mute);
    column->addWidget(_accountSection);

    column->addWidget(new Divider);

    _quiet = new KitSwitchTile(QStringLiteral("Notification quiet hours"), QStringLiteral("Uses the device local clock"));
    _quiet->setObjectName(QStringLiteral("smart-quiet-hours"));
    _quiet->setContentsMargins(12, 0, 8, 0);
    // Works as the mute switch does: it is put back to the state on show, and render() moves it
    // when that state changes.
    connect(_quiet, &KitSwitchTile::toggled, controller, [this, controller](bool on) {
        _quiet->setChecked(controller->state().shown.quietHoursEnabled());
        spawn(controller->setQuietHours(on));
    });
    column->addWidget(_quiet);

    // Visible just while quiet hours are on; render() sets that, along with the two button texts
    // left empty here.
    _quietTimes = new QWidget;
    _quietTimes->setObjectName(QStringLiteral("smart-quiet-times"));
    auto* times = new QHBoxLayout(_quietTimes);
    times->setContentsMargins(12, 0, 8, 0);
    times->setSpacing(12);
    _quietStart = new KitButton(QString(), KitButtonKind::outlined);
    _quietStart->setObjectName(QStringLiteral("smart-quiet-start"));
    // True asks for the start of the quiet hours; the other button passes false for the end.
    connect(_quietStart, &QPushButton::clicked, controller, [controller] { spawn(controller->chooseQuietTime(true)); });
    _quietEnd = new KitButton(QString(), KitButtonKind::outlined);
    _quietEnd->setObjectName(QStringLiteral("smart-quiet-end"));
    connect(_quietEnd, &QPushButton::clicked, controller, [controller] { spawn(controller->chooseQuietTime(false)); });
    times->addWidget(_quietStart, 1);
    times->addWidget(_quietEnd, 1);
    column->addWidget(_quietTimes);

    auto* note = new KitLabel(QStringLiteral("Clean up shows suggestions only; nothing is deleted. Quiet hours and "
                                             "account mute affect alerts, not mail sync."),
                              MailTextRole::bodySmall, KitTone::muted);
    note->setObjectName(QStringLiteral("smart-note"));
    note->setWordWrap(true);
    column->addWidget(note);

    _saving = new KitLinearProgress;
    _saving->setObjectName(QStringLiteral("smart-saving"));
    column->addWidget(_saving);
    _error = new KitLabel(QString(), MailTextRole::bodyMedium, KitTone::error);
    _error->setObjectName(QStringLiteral("smart-error"));
    _error->setWordWrap(true);
    column->addWidget(_error);
    column->addStretch(1);

    // The rules' rows are made as the rules change: Tab reaches them where they stand.
    KitKeyboardFocus::keepTabOrder(this, [this, rulesHeader] {
        // A function and not a fixed list, because `_ruleWidgets` is refilled whenever the rules
        // change and a stored list would point to deleted rows. The rows stand between the header
        // and the mute switch, as on screen.
        QList<QWidget*> parts{rulesHeader};
        parts.append(_ruleWidgets);
        parts.append(_mute);
        return parts;
    });

    // Connected before load() starts, so that no change it announces is missed; the direct
    // render() shows the state the controller begins with.
    connect(_controller, &MailAutomationPageController::changed, this, &MailAutomationPage::render);
    render();
    spawn(controller->load());
}

// Brings the widgets in line with the controller's state. It reads that state and writes to
// widgets, so it can run after any change, however small.
void MailAutomationPage::render()
{
    const MailAutomationPageController::State& state = _controller->state();
    _faces->setCurrentIndex(state.loading ? 0 : 1);
    const bool idle = !state.saving;

    // findData() gives -1 for an id that is not in the list; the picker then stays where it is.
    const int selected = _accountPicker->findData(state.selectedAccount);
    if (selected >= 0 && selected != _accountPicker->currentIndex())
        _accountPicker->setCurrentIndex(selected);

    // Without a selected account this section goes, while the quiet hours stay, as they stand
    // outside it.
    _accountSection->setVisible(!state.selectedAccount.isEmpty());
    _vip->setSubtitle(_controller->prioritySendersSubtitle());
    _rulesSubtitle->setText(_controller->rulesSubtitle());
    // The add button is left out of the loop below: canAddRule() alone decides whether it is
    // enabled.
    _addRule->setEnabled(_controller->canAddRule());
    // Must come before the rows are enabled or disabled below, since rows made here start out
    // enabled even while a save is running.
    renderRules();
    _mute->setChecked(_controller->muted());
    for (QWidget* control : {static_cast<QWidget*>(_vip), static_cast<QWidget*>(_signature),
                             static_cast<QWidget*>(_mute), static_cast<QWidget*>(_quiet),
                             static_cast<QWidget*>(_quietStart), static_cast<QWidget*>(_quietEnd)})
        control->setEnabled(idle);
    for (QWidget* row : _ruleWidgets)
        row->setEnabled(idle);

    _quiet->setChecked(state.shown.quietHoursEnabled());
    _quietTimes->setVisible(state.shown.quietHoursEnabled());
    _quietStart->setText(_controller->quietStartLabel());
    _quietEnd->setText(_controller->quietEndLabel());

    _saving->setVisible(state.saving);
    // Read before setVisible() changes the answer: an error is new if the label was hidden until
    // now. isHidden() looks at the label's own flag, whereas isVisible() would also be false when
    // a parent is hidden. A text that replaces one already on show does not scroll the page again.
    const bool newError = state.error.has_value() && _error->isHidden();
    _error->setText(state.error.value_or(QString()));
    _error->setVisible(state.error.has_value());
    // The text sits under the list; a change made near the top would not show it.
    if (newError) {
        // The scrolling is queued because the label has just been shown and its layout may not
        // have placed it yet. The weak pointers cover widgets destroyed before the call runs.
        QPointer<QScrollArea> scroll(_scroll);
        QPointer<KitLabel> error(_error);
        QMetaObject::invokeMethod(
            this,
            [scroll, error] {
                if (scroll && error)
                    scroll->ensureWidgetVisible(error, 0, 16);
            },
            Qt::QueuedConnection);
    }
}

// Replaces all rows when the list differs from the one last shown, instead of working out which
// rule came or went.
void MailAutomationPage::renderRules()
{
    const QList<MailSmartRule> rules = _controller->rules();
    // render() runs for each state change, such as the start and end of a save; keeping the rows
    // when the rules are equal leaves focus and hover on them undisturbed.
    if (rules == _shownRules)
        return;
    // A deleted widget leaves its layout by itself, so `_ruleRows` needs no clearing. The list
    // does, as its pointers are dead from here on.
    qDeleteAll(_ruleWidgets);
    _ruleWidgets.clear();
    MailAutomationPageController* controller = _controller;
    for (const MailSmartRule& rule : rules) {
        auto* row = new KitCard;
        row->setObjectName(QStringLiteral("smart-rule"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(16, 8, 8, 8);
        line->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new MailElidedLabel(MailAutomationPageController::ruleTitle(rule), MailTextRole::bodyMedium,
                                          KitTone::normal, 2);
        title->setObjectName(QStringLiteral("smart-rule-title"));
        auto* category = new KitLabel(MailAutomationPageController::ruleSubtitle(rule), MailTextRole::bodySmall,
                                      KitTone::muted);
        category->setObjectName(QStringLiteral("smart-rule-category"));
        texts->addWidget(title);
        texts->addWidget(category);
        line->addLayout(texts, 1);
        auto* remove = new KitIconButton(KitIcon::deleteOutline, QStringLiteral("Delete local rule"));
        remove->setObjectName(QStringLiteral("smart-rule-delete"));
        // A copy for the slot, since `rule` refers to a list that ends with this method. Deleting
        // by id and not by position stays right even if the order has changed.
        const QString id = rule.id;
        connect(remove, &QToolButton::clicked, controller, [controller, id] { spawn(controller->deleteRule(id)); });
        line->addWidget(remove, 0, Qt::AlignVCenter);
        // The layout gives the row its parent and so its owner; `_ruleWidgets` just keeps track of
        // it for enabling, tab order and the next rebuild.
        _ruleRows->addWidget(row);
        _ruleWidgets.append(row);
    }
    // Stored once the rows stand, for the comparison at the top of the next call.
    _shownRules = rules;
}

// The page is made anew at each call of the registered function, which holds its own share of the
// store and a plain pointer to `ui`; `ui` must therefore outlive the pages made from it.
void registerMailAutomationPage(KitUiPort& ui, SecureStorePtr store)
{
    KitUiPort* port = &ui;
    ui.registerPage(mailAutomationPageName, [port, store](const std::any& arguments) -> KitPage* {
        // Missing arguments, or arguments of another type, open the page with default ones instead
        // of failing.
        const auto* typed = std::any_cast<MailAutomationPageArguments>(&arguments);
        return new MailAutomationPage(typed ? *typed : MailAutomationPageArguments{}, store, port);
    });
    // Registered along with the page, so that whoever registers the page also has the dialogs its
    // buttons open.
    registerMailAutomationDialogs(ui);
}
