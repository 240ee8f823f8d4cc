// The backup passphrase dialog in a window offscreen: what each button, Enter
// and the scrim give back.

#include "core/async.h"
#include "tests/support/coro.h"
#include "tests/support/focus_walk.h"
#include "tests/ui/kit_test_support.h"
#include "ui/kit_modal.h"
#include "ui/show_mail_dialog.h"
#include "widgets/backup_passphrase_dialog.h"
#include "widgets/mail_backup_schedule_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

namespace {

using kittest::KitWindowTest;

// Holds one running dialog at a time. open() starts it in a coroutine, the test then works its
// fields and buttons, and closed() waits for its end. A test that opens several must see closed()
// succeed before the next open(), because they share these members.
class PassphraseDialog : public KitWindowTest {
protected:
    // Opens the dialog; `result` is set once it returned.
    void open(bool create)
    {
        // Both are cleared before the coroutine starts, because it writes them; a count left from
        // the dialog before would let closed() succeed too early.
        returns = 0;
        result.reset();
        spawn([this, create]() -> QCoro::Task<void> {
            // The result is stored before the count goes up, so once returns is above 0 the result
            // is final.
            result = co_await showBackupPassphraseDialog(layers, create);
            ++returns;
        });
        QApplication::processEvents();
        // Found by type alone, so a dialog left over from an earlier round could be taken for the
        // new one.
        dialog = layers->findChild<BackupPassphraseDialog*>();
        // A fatal assertion needs a function that returns void, which is why the dialog is handed
        // over through a member.
        ASSERT_TRUE(dialog);
    }
    // Gives null when the dialog has no such child. The unlock form relies on that to show that it
    // has no confirmation field.
    QLineEdit* field(const char* key) const { return dialog->findChild<QLineEdit*>(QLatin1String(key)); }
    QPushButton* button(const char* key) const { return dialog->findChild<QPushButton*>(QLatin1String(key)); }
    bool closed()
    {
        // The coroutine's return is not enough: the overlay has to be gone as well, or it would
        // still lie over the window when the next dialog opens.
        return testutil::waitUntil([this] { return returns > 0 && layers->overlays().isEmpty(); });
    }

    // A count and not a flag, so that a second return after a double click would show.
    int returns = 0;
    // Empty both before the dialog has returned and after it was dismissed; returns tells the two
    // apart.
    std::optional<QString> result;
    // Turns null by itself when the dialog is destroyed, so a test can ask whether it is still
    // there.
    QPointer<BackupPassphraseDialog> dialog;
};

// What a screen reader finds focused is the field itself, named and a
// password field: no box round it reports the focus as well (a box that
// does reads as an unnamed filler the size of the dialog).
TEST_F(PassphraseDialog, TheFocusedFieldIsNamedAndNoBoxRoundItReportsTheFocus)
{
    // Qt reports a focus widget only for the active window, and offscreen no user activates it.
    QApplication::setActiveWindow(window.get());
    for (const bool create : {true, false}) {
        SCOPED_TRACE(create ? "Protect backup" : "Unlock backup");
        open(create);
        QApplication::processEvents();
        QLineEdit* input = field("backup-passphrase");
        ASSERT_EQ(QApplication::focusWidget(), input);
        QStringList fields{QStringLiteral("backup-passphrase")};
        if (create)
            fields.append(QStringLiteral("backup-passphrase-confirm"));
        for (const QString& key : fields) {
            // The temporary byte array lives to the end of this full expression, so the pointer
            // stays valid during the lookup.
            QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(field(key.toLatin1().constData()));
            ASSERT_TRUE(reader);
            EXPECT_EQ(reader->role(), QAccessible::EditableText);
            EXPECT_TRUE(reader->state().passwordEdit);
            EXPECT_EQ(reader->text(QAccessible::Name), key.endsWith(u"confirm") ? QStringLiteral("Confirm passphrase")
                                                                                : QStringLiteral("Backup passphrase"));
        }
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(input)->state().focused);
        // Goes up from the field's parent to the top-level window, where parentWidget() gives null
        // and ends the loop.
        for (QWidget* round = input->parentWidget(); round; round = round->parentWidget())
            EXPECT_FALSE(QAccessible::queryAccessibleInterface(round)->state().focused)
                << round->metaObject()->className() << " " << round->objectName().toStdString();
        button("backup-passphrase-cancel")->click();
        ASSERT_TRUE(closed());
    }
}

TEST_F(PassphraseDialog, SubmitsOnlyAcceptedPassphrases)
{
    // Return and keypad Enter are different keys in Qt; the first field gets one and the
    // confirmation the other, so both are covered.
    enum class Submit { button, enterInFirst, enterInConfirmation };
    struct Case {
        const char* what;
        bool create;
        QString passphrase;
        QString confirmation;
        Submit submit;
        std::optional<QString> returned;  // none: the dialog stays with the error
    };
    // Exactly the shortest passphrase accepted; ten.left(9) below is one character short of it.
    const QString ten = QStringLiteral("0123456789");
    // 14 characters, and still 10 if the outer spaces were cut off. The length check would pass
    // either way, so only the returned text shows that they were kept.
    const QString spaced = QStringLiteral("  spaced out  ");
    const QString protectError = QStringLiteral("Use at least 10 characters and matching passphrases.");
    const QString unlockError = QStringLiteral("Enter your backup passphrase (at least 10 characters).");
    // The confirmation that differs has 10 characters too and differs just in the last one, so its
    // length cannot be what refuses it.
    const QList<Case> cases{
        {"protect: 9 characters twice", true, ten.left(9), ten.left(9), Submit::button, std::nullopt},
        {"protect: 10 characters twice", true, ten, ten, Submit::button, ten},
        {"protect: a different confirmation", true, ten, QStringLiteral("0123456788"), Submit::button, std::nullopt},
        {"protect: Enter in the first field does nothing", true, ten, ten, Submit::enterInFirst, std::nullopt},
        {"protect: Enter in the confirmation submits", true, ten, ten, Submit::enterInConfirmation, ten},
        {"protect: spaces are kept", true, spaced, spaced, Submit::button, spaced},
        {"unlock: 9 characters", false, ten.left(9), {}, Submit::button, std::nullopt},
        {"unlock: Enter submits", false, spaced, {}, Submit::enterInFirst, spaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.create);
        EXPECT_EQ(field("backup-passphrase")->echoMode(), QLineEdit::Password);
        EXPECT_EQ(field("backup-passphrase-confirm") != nullptr, c.create);
        EXPECT_EQ(button("backup-passphrase-submit")->text(),
                  c.create ? QStringLiteral("Encrypt") : QStringLiteral("Unlock"));
        field("backup-passphrase")->setText(c.passphrase);
        if (c.create)
            field("backup-passphrase-confirm")->setText(c.confirmation);
        switch (c.submit) {
        case Submit::button:
            button("backup-passphrase-submit")->click();
            break;
        case Submit::enterInFirst:
            kittest::key(field("backup-passphrase"), Qt::Key_Return);
            break;
        case Submit::enterInConfirmation:
            kittest::key(field("backup-passphrase-confirm"), Qt::Key_Enter);
            break;
        }
        QApplication::processEvents();
        if (c.returned) {
            ASSERT_TRUE(closed());
            EXPECT_EQ(result, c.returned);
            // The dialog is gone after an accepted submit, so the checks below, which read its
            // error and click Cancel, are for refused ones.
            continue;
        }
        // Still no return, even an empty one: a refused submit must not end the coroutine.
        EXPECT_EQ(returns, 0);
        // Enter in the first field of a new passphrase is no failed submit.
        const bool refused = c.submit != Submit::enterInFirst;
        EXPECT_EQ(dialog->errorText(), refused ? (c.create ? protectError : unlockError) : QString());
        // The error stays while the user types again.
        field("backup-passphrase")->setText(c.passphrase + QStringLiteral("x"));
        EXPECT_EQ(dialog->errorText(), refused ? (c.create ? protectError : unlockError) : QString());
        button("backup-passphrase-cancel")->click();
        ASSERT_TRUE(closed());
        // Cancel gives nothing back although a passphrase stands in the field.
        EXPECT_EQ(result, std::nullopt);
    }
}

TEST_F(PassphraseDialog, ADoubleClickReturnsOnce)
{
    open(true);
    field("backup-passphrase")->setText(QStringLiteral("double click me"));
    field("backup-passphrase-confirm")->setText(QStringLiteral("double click me"));
    button("backup-passphrase-submit")->click();
    // The first click may already have destroyed the dialog, in which case there is no button left
    // to click.
    if (dialog) {
        button("backup-passphrase-submit")->click();
        // The second click is no failed submit over emptied fields.
        EXPECT_TRUE(dialog->errorText().isEmpty());
    }
    ASSERT_TRUE(closed());
    // One more round of events gives a second return the chance to be counted before the check for
    // exactly one.
    QApplication::processEvents();
    EXPECT_EQ(returns, 1);
    EXPECT_EQ(result, QStringLiteral("double click me"));
}

TEST_F(PassphraseDialog, AClickOnTheScrimReturnsNothingAndEmptiesTheFields)
{
    open(false);
    // Guarded, because the click may destroy the field; its text is checked only if it is still
    // there.
    QPointer<QLineEdit> input = field("backup-passphrase");
    input->setText(QStringLiteral("typed but not sent"));
    auto* modal = layers->findChild<KitModal*>();
    ASSERT_TRUE(modal);
    // Four pixels from the modal's top left corner, which is scrim and not dialog.
    kittest::click(modal, QPoint(4, 4));
    if (input)
        EXPECT_TRUE(input->text().isEmpty());
    ASSERT_TRUE(closed());
    EXPECT_EQ(returns, 1);
    EXPECT_EQ(result, std::nullopt);
}

// By keyboard alone, in a wide and a narrow window, light and dark: each
// backup dialog opens with the keyboard in a field, and Tab goes round it in
// reading order, every stop named and ringed.
TEST_F(PassphraseDialog, TheBackupDialogsGoRoundByTab)
{
    focuswalk::atEachSizeAndLook({QSize(1400, 900), QSize(700, 900)}, [&](QSize size, const MailAppearance& look) {
        window->resize(size);
        layers->resize(size);
        // Done again for each size and look, since the focus checks below need an active window.
        QApplication::setActiveWindow(window.get());
        for (const bool create : {true, false}) {
            SCOPED_TRACE(create ? "protect" : "unlock");
            open(create);
            focuswalk::settle();
            EXPECT_EQ(focuswalk::focused(), field("backup-passphrase"));
            const QString name = create ? QStringLiteral("backup-protect-focus") : QStringLiteral("backup-unlock-focus");
            focuswalk::picture(dialog, name, look.isDark());
            focuswalk::walkRound(dialog, {.readingOrder = true});
            button("backup-passphrase-cancel")->click();
            ASSERT_TRUE(closed());
        }
        SCOPED_TRACE("schedule");
        bool scheduleClosed = false;
        // The coroutine writes scheduleClosed through a reference to a local, so the wait at the
        // end of this round must see it finish before the local goes.
        spawn([this, &scheduleClosed]() -> QCoro::Task<void> {
            co_await showMailDialog(layers, [](KitModal& modal) -> QWidget* {
                const MailBackupScheduleRequest request{.intervalText = QStringLiteral("7"),
                                                        .frequency = 7,
                                                        .passphraseLabel = QStringLiteral("Backup passphrase")};
                return new MailBackupScheduleDialog(modal, request);
            });
            scheduleClosed = true;
        });
        focuswalk::settle();
        auto* schedule = layers->findChild<MailBackupScheduleDialog*>();
        ASSERT_TRUE(schedule);
        ASSERT_TRUE(focuswalk::focused());
        // Which field has the focus is left open here; it just has to lie inside the schedule
        // dialog.
        EXPECT_TRUE(schedule->isAncestorOf(focuswalk::focused())) << focuswalk::describe(focuswalk::focused());
        focuswalk::picture(schedule, QStringLiteral("backup-schedule-focus"), look.isDark());
        focuswalk::walkRound(schedule, {.readingOrder = true});
        schedule->cancel();
        // As in closed(), both the return and the empty overlay list are awaited, so the next size
        // starts with a bare window.
        ASSERT_TRUE(testutil::waitUntil([&] { return scheduleClosed && layers->overlays().isEmpty(); }));
    });
}

}  // namespace
