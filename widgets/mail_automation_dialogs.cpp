/*
 * Builds what the automation screen's dialogs show and turns the inputs into the value a dialog
 * closes with. Each builder makes its inputs first, then calls dialogFrame() with a function that
 * reads them on confirmation, and then puts them into the frame's `fields` layout, which also
 * gives them their parent. Last it queues the focus and returns the content widget. Arguments and
 * results travel as std::any, so a builder and whoever opens its dialog must agree on the exact
 * type held.
 */
#include "widgets/mail_automation_dialogs.h"

#include "data/automation/mail_smart_preferences.h"
#include "ui/kit_drop_down.h"
#include "ui/kit_focus.h"
#include "ui/kit_fitting_scroll.h"
#include "ui/kit_form_controls.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "widgets/add_account_fields.h"
#include "widgets/mail_automation_page_controller.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QPointer>
#include <QTextCursor>
#include <QVBoxLayout>

#include <functional>

namespace {

// The frame every dialog here shares: a title, its fields (scrolling when the
// window is low) and "Cancel" beside the confirming button, which closes the
// dialog with what `value` gives.
struct DialogFrame {
    // The root widget, which the builder returns to the dialog.
    QWidget* content;
    // Already holds the heading; builders append their inputs below it.
    QVBoxLayout* fields;
    // Handed out so that a builder can tie it to its input, as the rule dialog does while the term
    // is blank.
    KitButton* confirm;
};

// `key` prefixes the object names: "smart-vip" gives "smart-vip-title", "smart-vip-cancel" and,
// from the label "Save", "smart-vip-save". A changed confirm label therefore changes that button's
// object name too.
DialogFrame dialogFrame(KitModal& dialog, const QString& key, const QString& title, const QString& confirmLabel,
                        std::function<std::any()> value)
{
    dialog.setMaximumCardWidth(480);
    auto* content = new QWidget;
    content->setObjectName(key + QStringLiteral("-dialog"));
    auto* inner = new QWidget;
    auto* fields = new QVBoxLayout(inner);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(16);
    auto* heading = new KitLabel(title, MailTextRole::headlineSmall);
    heading->setObjectName(key + QStringLiteral("-title"));
    heading->setWordWrap(true);
    fields->addWidget(heading);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    auto* cancel = new KitButton(QStringLiteral("Cancel"), KitButtonKind::text);
    cancel->setObjectName(key + QStringLiteral("-cancel"));
    auto* confirm = new KitButton(confirmLabel, KitButtonKind::filled);
    confirm->setObjectName(key + QStringLiteral("-") + confirmLabel.toLower());
    // Qt lets Enter press an auto-default button inside a QDialog; with this off, neither button
    // is picked that way.
    cancel->setAutoDefault(false);
    confirm->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);

    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(20);
    // The buttons stay outside the scroll area, so they remain in reach when the fields have to
    // scroll. The stretch gives the fields the spare height.
    outer->addWidget(new KitFittingScrollArea(inner), 1);
    outer->addLayout(buttons);

    // A weak pointer, since the slots below must not reach a dialog that has already been
    // destroyed.
    QPointer<KitModal> target(&dialog);
    QObject::connect(cancel, &QPushButton::clicked, content, [target] {
        if (target)
            target->finish();
    });
    // `value` runs at the click and not when the dialog is built, so it reads what the inputs hold
    // at that moment. The isFinished() test keeps a second click from closing the dialog twice.
    QObject::connect(confirm, &QPushButton::clicked, content, [target, value = std::move(value)] {
        if (target && !target->isFinished())
            target->finish(value());
    });
    return {content, fields, confirm};
}

// Ties the label to its input on screen and names the input for screen readers. KitTextArea is a
// QAbstractScrollArea and takes the first branch below; line edits and drop-downs take the second.
KitLabel* fieldLabel(const QString& text, QWidget* buddy)
{
    auto* label = new KitLabel(text, MailTextRole::labelLarge, KitTone::muted);
    label->setBuddy(buddy);
    // A text area's pane is what is read out where the typing goes.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(buddy))
        KitKeyboardFocus::nameTextControl(area, text);
    else
        buddy->setAccessibleName(text);
    return label;
}

// "12/100" under a field.
KitLabel* counter(const QString& key)
{
    // Blank at first: the builder's own `refresh` fills it before the dialog is shown.
    auto* label = new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted);
    label->setObjectName(key + QStringLiteral("-counter"));
    label->setAlignment(Qt::AlignRight);
    return label;
}

// Groups label, input and an optional line below it at 6 pixels, closer than the 16 that `fields`
// puts between groups. The input has no parent until its block joins `fields`.
void addLabelled(QVBoxLayout* fields, const QString& text, QWidget* input, QWidget* below = nullptr)
{
    auto* block = new QVBoxLayout;
    block->setSpacing(6);
    block->addWidget(fieldLabel(text, input));
    block->addWidget(input);
    if (below)
        block->addWidget(below);
    fields->addLayout(block);
}

// Makes a drop-down from pairs of shown label and stored value; the value comes back through
// currentData().
KitDropDown* menu(const QString& key, const QList<std::pair<QString, QString>>& items)
{
    auto* box = new KitDropDown(key);
    for (const auto& [label, value] : items)
        box->addItem(label, value);
    return box;
}

// Queues the focus for the event loop, because at the time of the call the content has not yet
// been handed to its dialog. If `owner` is destroyed first, Qt drops the call; the QPointer covers
// a target that goes alone.
void focusLater(QWidget* owner, QWidget* target)
{
    QPointer<QWidget> field(target);
    QMetaObject::invokeMethod(
        owner,
        [field] {
            if (field)
                field->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
}

}  // namespace

QWidget* buildMailAutomationVipDialog(KitModal& dialog, const std::any& arguments)
{
    // The pointer form of any_cast gives null for an empty or differently typed argument, and the
    // field then starts empty instead of an exception being thrown.
    const auto* initial = std::any_cast<QString>(&arguments);
    auto* input = new KitTextArea(1, 3);
    input->setObjectName(QStringLiteral("smart-vip-input"));
    input->setPlainText(initial ? *initial : QString());
    // The caret goes behind the existing addresses, so that typing continues the list.
    input->moveCursor(QTextCursor::End);
    QPointer<KitTextArea> field(input);
    DialogFrame frame = dialogFrame(dialog, QStringLiteral("smart-vip"), QStringLiteral("Priority senders"),
                                    QStringLiteral("Save"), [field]() -> std::any {
                                        // The text goes out as typed; nothing here splits it or
                                        // checks the addresses.
                                        return field ? field->toPlainText() : QString();
                                    });
    addLabelled(frame.fields, QStringLiteral("Exact email addresses, comma separated"), input);
    focusLater(frame.content, input);
    return frame.content;
}

QWidget* buildMailAutomationSignatureDialog(KitModal& dialog, const std::any& arguments)
{
    const auto* initial = std::any_cast<QString>(&arguments);
    static constexpr int limit = MailSmartPreferences::maxSignatureLength;
    auto* input = new KitTextArea(3, 6);
    input->setObjectName(QStringLiteral("smart-signature-input"));
    // A stored text over the limit is cut here already, since `refresh` is not connected yet.
    input->setPlainText(initial ? initial->left(limit) : QString());
    input->moveCursor(QTextCursor::End);
    KitLabel* count = counter(QStringLiteral("smart-signature"));
    // Enforces the limit and updates the counter on each text change. characterCount() includes
    // the document's closing paragraph mark, hence the minus one: a text of exactly 1000
    // characters counts 1001 and is left alone.
    const auto refresh = [input, count] {
        // A paste past the limit keeps the first 1000 characters.
        if (input->document()->characterCount() - 1 > limit) {
            // setPlainText() sends the caret to the start, so its place is noted first and
            // restored afterwards. Pasting 300 characters behind 900 leaves it at 1200, which is
            // brought down to 1000, the end of the cut text.
            QTextCursor cursor = input->textCursor();
            const int position = std::min(cursor.position(), limit);
            // This emits textChanged and so enters `refresh` once more; the nested call finds the
            // text within the limit and just sets the counter, which ends the recursion.
            input->setPlainText(input->toPlainText().left(limit));
            cursor = input->textCursor();
            cursor.setPosition(position);
            input->setTextCursor(cursor);
        }
        count->setText(QStringLiteral("%1/%2").arg(input->toPlainText().size()).arg(limit));
    };
    QObject::connect(input, &QPlainTextEdit::textChanged, count, refresh);
    // The initial text was set before the connection, so the counter needs this first call.
    refresh();
    QPointer<KitTextArea> field(input);
    DialogFrame frame = dialogFrame(dialog, QStringLiteral("smart-signature"), QStringLiteral("Signature for this account"),
                                    QStringLiteral("Save"), [field]() -> std::any {
                                        return field ? field->toPlainText() : QString();
                                    });
    addLabelled(frame.fields, QStringLiteral("Signature"), input, count);
    focusLater(frame.content, input);
    return frame.content;
}

QWidget* buildMailAutomationRuleDialog(KitModal& dialog, const std::any&)
{
    // The shown words and the returned values are separate: "Sender" is handed back as "sender",
    // and further down "Clean up" as "cleanup". Rewording a label leaves the result unchanged.
    KitDropDown* field = menu(QStringLiteral("smart-rule-field"), {{QStringLiteral("Sender"), QStringLiteral("sender")},
                                                                       {QStringLiteral("Subject"), QStringLiteral("subject")}});
    auto* term = new QLineEdit;
    term->setObjectName(QStringLiteral("smart-rule-term"));
    term->setProperty("kitInput", true);
    // QLineEdit itself refuses input beyond this length, so no cutting is needed as in the
    // signature dialog.
    term->setMaxLength(MailSmartRule::maxContainsLength);
    KitLabel* count = counter(QStringLiteral("smart-rule-term"));
    KitDropDown* category =
        menu(QStringLiteral("smart-rule-category"), {{QStringLiteral("Priority"), QStringLiteral("priority")},
                                                      {QStringLiteral("Receipts"), QStringLiteral("receipts")},
                                                      {QStringLiteral("Updates"), QStringLiteral("updates")},
                                                      {QStringLiteral("Newsletters"), QStringLiteral("newsletters")},
                                                      {QStringLiteral("Clean up"), QStringLiteral("cleanup")}});
    QPointer<KitDropDown> fieldBox(field);
    QPointer<QLineEdit> termBox(term);
    QPointer<KitDropDown> categoryBox(category);
    DialogFrame frame = dialogFrame(dialog, QStringLiteral("smart-rule"), QStringLiteral("Create local sorting rule"),
                                    QStringLiteral("Create"), [fieldBox, termBox, categoryBox]() -> std::any {
                                        // All three inputs are needed for a draft; if one is gone,
                                        // an empty std::any is returned in place of a partial
                                        // rule.
                                        if (!fieldBox || !termBox || !categoryBox)
                                            return {};
                                        return MailAutomationRuleDraft{.field = fieldBox->currentData().toString(),
                                                                       .contains = termBox->text(),
                                                                       .category = categoryBox->currentData().toString()};
                                    });
    addLabelled(frame.fields, QStringLiteral("Match on"), field);
    addLabelled(frame.fields, QStringLiteral("Contains text"), term, count);
    addLabelled(frame.fields, QStringLiteral("Add to smart view"), category);
    auto* note = new KitLabel(
        QStringLiteral("Only local categories change. Messages are never sent, deleted, archived or moved automatically."),
        MailTextRole::bodySmall, KitTone::muted);
    note->setObjectName(QStringLiteral("smart-rule-note"));
    note->setWordWrap(true);
    frame.fields->addWidget(note);

    KitButton* create = frame.confirm;
    // Spaces alone do not make a term: "   " counts as 3 in the counter but leaves "Create"
    // disabled. The trimming is for this test; the draft carries the text as typed.
    const auto refresh = [term, count, create] {
        count->setText(QStringLiteral("%1/%2").arg(term->text().size()).arg(MailSmartRule::maxContainsLength));
        create->setEnabled(!term->text().trimmed().isEmpty());
    };
    QObject::connect(term, &QLineEdit::textChanged, create, refresh);
    // Enter goes through the button's click, so it obeys the same enabled state and the same guard
    // against closing twice.
    QObject::connect(term, &QLineEdit::returnPressed, create, [create] {
        if (create->isEnabled())
            create->click();
    });
    // Starts the counter at zero and disables "Create", as the term is still empty.
    refresh();
    focusLater(frame.content, term);
    return frame.content;
}

QWidget* buildMailAutomationTimeDialog(KitModal& dialog, const std::any& arguments)
{
    const auto* request = std::any_cast<MailAutomationTimeRequest>(&arguments);
    // Minutes since midnight, held to 0 to 1439, so 1440 becomes 23:59. Without a request the
    // dialog starts at 00:00.
    const int minute = request ? std::clamp(request->minute, 0, 24 * 60 - 1) : 0;
    QList<std::pair<QString, QString>> hours;
    // Hour 7 is shown as "07". Items are added from 0 without gaps, so an item's index equals its
    // hour, and likewise for the minutes; setting and reading the time below rely on this.
    for (int h = 0; h < 24; ++h)
        hours.append({QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')), QString::number(h)});
    QList<std::pair<QString, QString>> minutes;
    for (int m = 0; m < 60; ++m)
        minutes.append({QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0')), QString::number(m)});
    KitDropDown* hour = menu(QStringLiteral("smart-time-hour"), hours);
    KitDropDown* minuteBox = menu(QStringLiteral("smart-time-minute"), minutes);
    // 1350 gives hour 22 and minute 30.
    hour->setCurrentIndex(minute / 60);
    minuteBox->setCurrentIndex(minute % 60);
    // These two do not pass through addLabelled(), so their names for screen readers are set here.
    hour->setAccessibleName(QStringLiteral("Hour"));
    minuteBox->setAccessibleName(QStringLiteral("Minute"));
    hour->setMaxVisibleItems(12);
    minuteBox->setMaxVisibleItems(12);
    // Two digits each: both fit whole side by side in the narrow dialog.
    hour->setMinimumContentsLength(2);
    minuteBox->setMinimumContentsLength(2);
    QPointer<KitDropDown> hourField(hour);
    QPointer<KitDropDown> minuteField(minuteBox);
    DialogFrame frame = dialogFrame(dialog, QStringLiteral("smart-time"),
                                    request ? request->title : QStringLiteral("Time"), QStringLiteral("OK"),
                                    [hourField, minuteField]() -> std::any {
                                        if (!hourField || !minuteField)
                                            return {};
                                        // The reverse of the split above: 22 and 30 give 1350
                                        // again, as an int. A list in steps, such as each fifth
                                        // minute, would have to use the stored values instead of
                                        // the index.
                                        return hourField->currentIndex() * 60 + minuteField->currentIndex();
                                    });
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(hour, 1);
    row->addWidget(new KitLabel(QStringLiteral(":"), MailTextRole::titleLarge));
    row->addWidget(minuteBox, 1);
    frame.fields->addWidget(new KitLabel(QStringLiteral("24-hour time on this device's clock"), MailTextRole::bodyMedium,
                                         KitTone::muted));
    frame.fields->addLayout(row);
    // Must follow dialogFrame(), which sets 480 for the dialogs in general.
    dialog.setMaximumCardWidth(360);
    focusLater(frame.content, hour);
    return frame.content;
}

// The builders are plain functions that keep nothing between openings, so they are registered by
// address.
void registerMailAutomationDialogs(KitUiPort& ui)
{
    ui.registerDialog(mailAutomationVipDialog, &buildMailAutomationVipDialog);
    ui.registerDialog(mailAutomationSignatureDialog, &buildMailAutomationSignatureDialog);
    ui.registerDialog(mailAutomationRuleDialog, &buildMailAutomationRuleDialog);
    ui.registerDialog(mailAutomationTimeDialog, &buildMailAutomationTimeDialog);
}
