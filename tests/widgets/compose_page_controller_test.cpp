/*
 * Drives ComposePageController through the ComposeTest fixture, with a clock moved by hand, a
 * secure store that can fail or hang on demand, and a scripted user interface. A test opens a
 * screen, changes it with setField(), and moves the clock with advance() until the autosave is
 * due; stored() then reads back what was kept. Answers to questions, sheets and file pickers are
 * queued on ui before the action that asks for them. Screens opened in one test share store, clock
 * and ui, so their call counts add up, and later checks often compare with a count taken before.
 */
#include "tests/widgets/compose_test_support.h"

#include "core/installation_settings.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/smtp/smtp_command.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/quick_smtp_limits.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_ca.h"

using namespace composetest;
using Op = FaultySecureStore::Operation;

namespace {

// The status expected from a change until its save has ended. The escape is a single ellipsis
// character, so three dots would not match.
const QString kSaving = QStringLiteral("Saving draft\u2026");

// Keeps the order of the list, so a comparison with the result checks the sorting as well as the
// members.
QStringList idsOf(const QList<MailComposeDraft>& drafts)
{
    QStringList ids;
    for (const MailComposeDraft& draft : drafts)
        ids.append(draft.id());
    return ids;
}

}  // namespace

// Two changes 500 ms apart must lead to one write, 750 ms after the second. The second change
// restarts the wait: the write comes at 1250 ms, not at 750 ms.
TEST_F(ComposeTest, AutosaveRuns750MillisecondsAfterTheLastChange)
{
    ComposePageController* compose = open();
    EXPECT_FALSE(compose->state().dirty);
    EXPECT_EQ(compose->state().draftStatus, QString());

    compose->setField(ComposeField::subject, QStringLiteral("P"));
    advance(500ms);
    compose->setField(ComposeField::subject, QStringLiteral("Pl"));
    EXPECT_TRUE(compose->state().dirty);
    EXPECT_EQ(compose->state().draftStatus, kSaving);
    advance(749ms);
    // 1249 ms after the first change and 749 ms after the second: still nothing written.
    EXPECT_EQ(faulty->count(Op::write), 0);
    advance(1ms);
    ASSERT_EQ(faulty->count(Op::write), 1);
    EXPECT_FALSE(compose->state().dirty);
    EXPECT_EQ(compose->state().draftStatus, QStringLiteral("Draft saved securely"));

    const QList<MailComposeDraft> drafts = stored();
    ASSERT_EQ(drafts.size(), 1);
    EXPECT_EQ(drafts[0].id(), compose->state().draftId);
    EXPECT_EQ(drafts[0].accountId(), accountId);
    EXPECT_EQ(drafts[0].subject(), QStringLiteral("Pl"));
    // The clock has not moved since the write, so the stored time must equal it exactly. This
    // compares the moment alone; the next check is for the UTC form.
    EXPECT_TRUE(drafts[0].updatedAt().isAtSameMomentAs(DateTime(time.now())));
    EXPECT_TRUE(drafts[0].updatedAt().isUtc);

    // Setting a field to what it holds is no change.
    compose->setField(ComposeField::subject, QStringLiteral("Pl"));
    EXPECT_FALSE(compose->state().dirty);
}

// Holds the first write in the store while the user types on. When that write ends, it may not
// mark the newer text as saved.
TEST_F(ComposeTest, ASaveOvertakenByANewerChangeLeavesTheDraftUnsaved)
{
    ComposePageController* compose = open();
    auto hold = faulty->holdOn(Op::write, 1);
    compose->setField(ComposeField::body, QStringLiteral("First"));
    advance(750ms);
    // Makes sure that the save has really begun and hangs in the store; otherwise the next change
    // would merely restart the wait.
    ASSERT_EQ(hold->reached(), 1);
    compose->setField(ComposeField::body, QStringLiteral("First and second"));
    // Taken after the second change. The end of the older save must leave this number alone.
    const int revision = compose->state().revision;
    hold->release();
    // Lets the released save finish without moving the clock, so the autosave of the newer change
    // cannot have run yet.
    time.settle();
    // The older save ended, but the newer change is still waiting to be saved.
    EXPECT_TRUE(compose->state().dirty);
    EXPECT_EQ(compose->state().draftStatus, kSaving);
    EXPECT_EQ(compose->state().revision, revision);
    advance(750ms);
    EXPECT_FALSE(compose->state().dirty);
    EXPECT_EQ(stored().value(0).body(), QStringLiteral("First and second"));
}

TEST_F(ComposeTest, EmptiedDraftsAreNeverKept)
{
    // Typed and erased within 750 ms: nothing is stored or deleted.
    ComposePageController* quick = open();
    quick->setField(ComposeField::to, QStringLiteral("b"));
    advance(300ms);
    // A lone space counts as empty, so the draft is blank again before the first autosave was due.
    quick->setField(ComposeField::to, QStringLiteral(" "));
    advance(750ms);
    EXPECT_FALSE(quick->state().dirty);
    EXPECT_EQ(quick->state().draftStatus, QString());
    // The whole call log is checked, so neither a write nor a removal can have slipped through.
    EXPECT_TRUE(faulty->calls().size() == 1 && faulty->calls()[0].operation == Op::read);  // the recovery list

    // Typed, saved, then erased: the next autosave deletes the record again.
    ComposePageController* slow = open();
    slow->setField(ComposeField::to, QStringLiteral("bob@example.org"));
    advance(1s);
    EXPECT_EQ(stored().size(), 1);
    slow->setField(ComposeField::to, QString());
    advance(750ms);
    EXPECT_TRUE(stored().isEmpty());
    // The record's key itself is gone, not just replaced by an empty list.
    EXPECT_FALSE(memory->values.contains(MailDraftStore::storageKey(accountId)));
    EXPECT_EQ(slow->state().draftStatus, QString());
}

// Covers the three ways out of the question asked after a failed save: Stay, dismissing it, and
// leaving anyway. The first two must leave the screen open and usable.
TEST_F(ComposeTest, AFailedSaveSaysSoAndLeavingAsksFirst)
{
    ComposePageController* compose = open();
    faulty->failAll(Op::write);
    compose->setField(ComposeField::body, QStringLiteral("Unsaved words"));
    advance(750ms);
    EXPECT_EQ(compose->state().draftStatus, QStringLiteral("Draft could not be saved."));
    EXPECT_TRUE(compose->draftStatusIsError());
    EXPECT_TRUE(compose->state().dirty);

    // The answer is queued first, because leaveComposer() asks for it while it runs.
    ui.answerDialog(QStringLiteral("stay"));
    runTask(compose->leaveComposer());
    ASSERT_EQ(ui.count(ScriptedUiPort::Kind::dialog), 1);
    const UiDialogRequest asked = ui.callsOf(ScriptedUiPort::Kind::dialog)[0].dialog;
    EXPECT_EQ(asked.title, QStringLiteral("Draft not saved"));
    EXPECT_EQ(asked.text, QStringLiteral("Your draft could not be saved. Leaving may lose your changes. Stay and try "
                                         "again, or leave anyway?"));
    ASSERT_EQ(asked.actions.size(), 2);
    EXPECT_EQ(asked.actions[0].label, QStringLiteral("Stay"));
    EXPECT_EQ(asked.actions[1].label, QStringLiteral("Leave anyway"));
    EXPECT_FALSE(closed.contains(compose));
    // Reset after Stay, so that the user can try to leave again, as happens next.
    EXPECT_FALSE(compose->state().leaving);

    // Dismissing the question stays too; "Leave anyway" closes with false.
    runTask(compose->leaveComposer());
    EXPECT_FALSE(closed.contains(compose));
    ui.answerDialog(QStringLiteral("leave"));
    runTask(compose->leaveComposer());
    // The stored value tells whether the message was sent: false here, true in
    // ASentMessagesDraftIsDeletedAfterTheSend.
    EXPECT_EQ(closed.at(compose), false);
    EXPECT_TRUE(compose->state().allowPop);
}

// Three screens in one store: an empty one, one with text, and one with a file. Only the last may
// ask a question, since its file is not part of the stored draft.
TEST_F(ComposeTest, LeavingSavesAndClosesAtOnceUnlessAttachmentsWouldBeLost)
{
    // Nothing typed: closes at once, nothing stored, no question.
    ComposePageController* empty = open();
    runTask(empty->leaveComposer());
    EXPECT_EQ(closed.at(empty), false);
    // Counts cannot be negative, so a sum of 0 means neither a write nor a removal.
    EXPECT_EQ(faulty->count(Op::write) + faulty->count(Op::remove), 0);

    // Typed, not yet saved: leaving saves first, then closes.
    ComposePageController* typed = open();
    typed->setField(ComposeField::subject, QStringLiteral("Keep me"));
    // The clock is not moved after the change, so the draft found below was saved by leaving and
    // not by the autosave.
    runTask(typed->leaveComposer());
    EXPECT_EQ(closed.at(typed), false);
    EXPECT_EQ(stored().value(0).subject(), QStringLiteral("Keep me"));
    // No question so far also means that the first dialog read below belongs to the screen with
    // the file.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::dialog), 0);

    // With a file attached the text is saved and the user is asked.
    ComposePageController* withFile = open();
    withFile->setField(ComposeField::subject, QStringLiteral("With a file"));
    ui.answerOpenFiles({file(QStringLiteral("notes.txt"), 12)});
    runTask(withFile->pickAttachments());
    ASSERT_EQ(withFile->state().attachments.size(), 1);
    ui.answerDialog(QStringLiteral("stay"));
    runTask(withFile->leaveComposer());
    const UiDialogRequest asked = ui.callsOf(ScriptedUiPort::Kind::dialog).value(0).dialog;
    EXPECT_EQ(asked.title, QStringLiteral("Attachments not saved"));
    EXPECT_EQ(asked.text, QStringLiteral("Your message text is saved securely, but attachments must be reattached when "
                                         "you restore this draft. Leave?"));
    EXPECT_EQ(asked.actions.value(1).label, QStringLiteral("Leave"));
    EXPECT_FALSE(closed.contains(withFile));
    ui.answerDialog(QStringLiteral("leave"));
    runTask(withFile->leaveComposer());
    EXPECT_EQ(closed.at(withFile), false);
    // The text was stored although the user was asked, but the name of the file was not.
    EXPECT_TRUE(storedText().contains(QStringLiteral("With a file")));
    EXPECT_FALSE(storedText().contains(QStringLiteral("notes.txt")));
}

// Reports each state after a fresh change and counts the writes it causes. Where no write is
// expected, the change must stay marked as unsaved.
TEST_F(ComposeTest, LifecycleChangesSaveExceptHidingAndResuming)
{
    ComposePageController* compose = open();
    struct Step {
        MailLifecycleState state;
        bool saves;
    };
    const Step steps[] = {{MailLifecycleState::inactive, true},
                          {MailLifecycleState::hidden, false},
                          {MailLifecycleState::paused, true},
                          {MailLifecycleState::resumed, false},
                          {MailLifecycleState::detached, true}};
    int text = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(mailLifecycleStateName(step.state).toStdString());
        // A new number for each step, because setting a field to the text it already holds would
        // be no change and nothing would need saving.
        compose->setField(ComposeField::body, QString::number(++text));
        const int before = faulty->count(Op::write);
        lifecycle.report(step.state);
        // The clock stands still, so a write seen here comes from the reported state and not from
        // the 750 ms autosave.
        time.settle();
        EXPECT_EQ(faulty->count(Op::write) - before, step.saves ? 1 : 0);
        EXPECT_EQ(compose->state().dirty, !step.saves);
    }
    // A closed screen stops observing and does not save on the way out.
    compose->setField(ComposeField::body, QStringLiteral("gone"));
    close(compose);
    EXPECT_EQ(lifecycle.observers(), 0);
    // Longer than the autosave wait: a timer left running by the closed screen would write in this
    // time.
    advance(1s);
    // The last text saved is "5", from the detached step.
    EXPECT_NE(stored().value(0).body(), QStringLiteral("gone"));
}

// The list shows the newest draft first, whatever the order in the store. A damaged record must
// not keep the screen from opening.
TEST_F(ComposeTest, TheRecoveryCardListsTheAccountsEarlierDrafts)
{
    // Stored as old, new, mid, so neither the stored order nor its reverse gives the expected new,
    // mid, old.
    storeDrafts({savedDraft(QStringLiteral("old"), QStringLiteral("Old"), DateTime::utc(2024, 1, 1)),
                 savedDraft(QStringLiteral("new"), QStringLiteral("New"), DateTime::utc(2024, 3, 1)),
                 savedDraft(QStringLiteral("mid"), QStringLiteral("Mid"), DateTime::utc(2024, 2, 1))});
    ComposePageController* compose = open();
    EXPECT_EQ(idsOf(compose->state().recoverableDrafts),
              (QStringList{QStringLiteral("new"), QStringLiteral("mid"), QStringLiteral("old")}));
    EXPECT_EQ(compose->recoveryText(), QStringLiteral("3 saved draft(s)"));

    // An unreadable list: the screen still works, with a status saying so.
    memory->values.insert(MailDraftStore::storageKey(accountId), QStringLiteral("{not json"));
    ComposePageController* broken = open();
    EXPECT_TRUE(broken->state().recoverableDrafts.isEmpty());
    EXPECT_EQ(broken->state().draftStatus, QStringLiteral("Saved drafts could not be read."));
    EXPECT_TRUE(broken->draftStatusIsError());
}

// Restoring switches the screen to another record. The test follows both: the edited draft must
// survive under its own id, and later typing must go to the restored one.
TEST_F(ComposeTest, RestoringReplacesTheFieldsAndTheDraftBeingEdited)
{
    // Starts from the fields of a ready-made draft and adds the copies and thread headers, so that
    // each field has something to carry over.
    MailComposeDraft::Fields reply = savedDraft(QStringLiteral("reply"), QStringLiteral("Re: Plans"), DateTime::utc(2024, 3, 1)).fields();
    reply.cc = QStringLiteral("carol@example.org");
    reply.bcc = QStringLiteral("dave@example.org");
    reply.inReplyTo = QStringLiteral("<m1@example.org>");
    reply.references = QStringLiteral("<m0@example.org>");
    storeDrafts({savedDraft(QStringLiteral("blank"), QStringLiteral("  "), DateTime::utc(2024, 1, 1), QString()),
                 MailComposeDraft(reply)});
    ComposePageController* compose = open();
    compose->setField(ComposeField::subject, QStringLiteral("Being edited"));
    // Kept now, because restoring replaces the id in the state.
    const QString editedId = compose->state().draftId;
    ui.answerChoice(QStringLiteral("reply"));
    runTask(compose->restoreSavedDraft());

    // The edited draft was saved first, so it is offered with the others.
    const UiChoiceRequest sheet = ui.callsOf(ScriptedUiPort::Kind::choice).value(0).choice;
    EXPECT_EQ(sheet.heading, QStringLiteral("Restore saved draft"));
    EXPECT_EQ(sheet.text, QStringLiteral("Choose a draft from this email account. Attachments must be reattached manually."));
    // The two stored drafts and the one just saved from the screen.
    ASSERT_EQ(sheet.entries.size(), 3);
    EXPECT_EQ(sheet.entries[0].objectName, QStringLiteral("saved-draft-") + editedId);
    EXPECT_EQ(sheet.entries[0].label, QStringLiteral("Being edited"));
    EXPECT_EQ(sheet.entries[1].objectName, QStringLiteral("saved-draft-reply"));
    EXPECT_EQ(sheet.entries[1].subtitle, QStringLiteral("bob@example.org"));
    // This draft's subject is two spaces, which counts as none.
    EXPECT_EQ(sheet.entries[2].label, QStringLiteral("(No subject)"));
    EXPECT_EQ(sheet.entries[2].subtitle, QStringLiteral("Saved body of"));  // the body, as the To is blank

    const ComposePageController::State& state = compose->state();
    EXPECT_EQ(state.draftId, QStringLiteral("reply"));
    EXPECT_EQ(state.to, reply.to);
    EXPECT_EQ(state.cc, reply.cc);
    EXPECT_EQ(state.bcc, reply.bcc);
    EXPECT_EQ(state.subject, reply.subject);
    EXPECT_EQ(state.body, reply.body);
    EXPECT_EQ(state.inReplyTo, reply.inReplyTo);
    EXPECT_EQ(state.references, reply.references);
    EXPECT_FALSE(state.dirty);
    EXPECT_EQ(state.draftStatus, QStringLiteral("Saved draft restored"));
    // The restored draft is no longer on offer, while the one edited before now is.
    EXPECT_EQ(idsOf(state.recoverableDrafts), (QStringList{editedId, QStringLiteral("blank")}));

    // Typing now updates the restored record, not the one edited before.
    compose->setField(ComposeField::body, QStringLiteral("Changed after restoring"));
    advance(750ms);
    const QList<MailComposeDraft> drafts = stored();
    // Still three: the save replaced the restored record and added no fourth.
    ASSERT_EQ(drafts.size(), 3);
    for (const MailComposeDraft& draft : drafts) {
        if (draft.id() == QStringLiteral("reply"))
            EXPECT_EQ(draft.body(), QStringLiteral("Changed after restoring"));
        if (draft.id() == editedId)
            EXPECT_EQ(draft.subject(), QStringLiteral("Being edited"));
    }

    // A dismissed sheet changes nothing.
    runTask(compose->restoreSavedDraft());
    // No answer was queued for this second sheet, so it counts as dismissed.
    EXPECT_EQ(compose->state().draftId, QStringLiteral("reply"));
}

// Restoring first has to save the draft being edited. With nothing to restore, a failed read or a
// failed save, no sheet may open.
TEST_F(ComposeTest, RestoreNoticesAndRefusals)
{
    ComposePageController* compose = open();
    runTask(compose->restoreSavedDraft());
    EXPECT_EQ(snackBars(), QStringList{QStringLiteral("No saved drafts for this account.")});

    // Rules count calls from the start of the test, so the number so far plus one means the next
    // read.
    faulty->failOn(Op::read, faulty->count(Op::read) + 1);
    runTask(compose->restoreSavedDraft());
    EXPECT_EQ(snackBars().value(1), QStringLiteral("Could not open your saved drafts."));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::choice), 0);

    // With 20 drafts stored a new screen cannot save, so it cannot restore either.
    QList<MailComposeDraft> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.append(savedDraft(QStringLiteral("d%1").arg(i), QStringLiteral("Draft %1").arg(i), DateTime::utc(2024, 1, 1 + i)));
    // Dated 1 to 20 January 2024, one for each day, which fills the account's list.
    storeDrafts(twenty);
    ComposePageController* full = open();
    full->setField(ComposeField::subject, QStringLiteral("One too many"));
    advance(750ms);
    // It would be the twenty-first record, and the save is refused rather than an older draft
    // dropped.
    EXPECT_EQ(full->state().draftStatus, QStringLiteral("Draft could not be saved."));
    runTask(full->restoreSavedDraft());
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::choice), 0);
    // Emptied, the draft needs no saving and the sheet opens.
    full->setField(ComposeField::subject, QString());
    runTask(full->restoreSavedDraft());
    // The first sheet in this test: the failed attempts before it opened none.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::choice), 1);
}

// The signature is trimmed and follows the opener's text after a blank line. It is left out if the
// body already ends with it, if the user typed before it was loaded, or if it belongs to another
// account.
TEST_F(ComposeTest, TheSignatureGoesBelowWhatTheOpenerPutIn)
{
    // The outer spaces are there to be cut off; the expected bodies below have none.
    signatures.set(accountId, QStringLiteral("  Ann\n-- Example Org  "));
    struct Case {
        const char* name;
        QString to;
        QString body;
        QString expected;
    };
    const Case cases[] = {
        {"new message", QString(), QString(), QStringLiteral("\n\nAnn\n-- Example Org")},
        {"reply", QStringLiteral("bob@example.org"), QStringLiteral("\n\nOn Monday, Bob wrote:\n> Hi"),
         QStringLiteral("\n\nOn Monday, Bob wrote:\n> Hi\n\nAnn\n-- Example Org")},
        {"body already signed", QString(), QStringLiteral("Hi\n\nAnn\n-- Example Org"), QStringLiteral("Hi\n\nAnn\n-- Example Org")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComposePageController* compose = open(MailComposeRequest{.account = account,
                                                                 .draft = {.to = c.to,
                                                                           .body = c.body}});
        EXPECT_EQ(compose->state().body, c.expected);
        // Adding the signature marks the screen as changed; the already signed body stays as it
        // was and is not marked.
        EXPECT_EQ(compose->state().dirty, c.expected != c.body);
        // Only what will be stored is announced as being saved.
        EXPECT_EQ(compose->state().draftStatus, c.to.isEmpty() ? QString() : kSaving);
    }

    // Typed into before the preferences arrived: no signature.
    signatures.holdLoads();
    ComposePageController* early = open();
    early->setField(ComposeField::subject, QStringLiteral("Quick"));
    signatures.releaseLoads();
    time.settle();
    EXPECT_EQ(early->state().body, QString());

    // Another account's signature is not used.
    ComposePageController* other = open(MailComposeRequest{.account = MailAccount(MailAccount::Fields{.email = QStringLiteral("bob@example.org")})});
    EXPECT_EQ(other->state().body, QString());
    EXPECT_FALSE(other->state().dirty);
}

// A body that holds nothing but the signature counts as empty for autosave, for leaving and for a
// restored record.
TEST_F(ComposeTest, ASignatureAloneIsNoDraft)
{
    signatures.set(accountId, QStringLiteral("Ann"));
    // Twenty-one screens opened and left store nothing, and a real draft still fits.
    for (int i = 0; i < 21; ++i) {
        ComposePageController* compose = open();
        ASSERT_EQ(compose->state().body, QStringLiteral("\n\nAnn"));
        // Even rounds wait for the autosave and odd ones leave at once, so both paths are taken:
        // 11 screens one way and 10 the other.
        if (i % 2 == 0)
            advance(750ms);  // the autosave too stores nothing
        runTask(compose->leaveComposer());
        ASSERT_TRUE(closed.contains(compose));
        EXPECT_FALSE(closed.at(compose));
        close(compose);
    }
    EXPECT_TRUE(stored().isEmpty());
    // The write count is checked besides the empty list, because a draft written and then deleted
    // would leave the list empty too.
    EXPECT_EQ(faulty->count(Op::write), 0);

    // The signature with anything else is a draft, the signature included.
    ComposePageController* real = open();
    real->setField(ComposeField::to, QStringLiteral("bob@example.org"));
    advance(750ms);
    // The recipient makes it a draft, and the body is then stored with the signature in it.
    EXPECT_EQ(stored().value(0).body(), QStringLiteral("\n\nAnn"));

    // A stored draft holding only the signature is removed when the screen is left.
    memory->values.clear();
    storeDrafts({MailComposeDraft({.id = QStringLiteral("sig"), .accountId = accountId, .updatedAt = DateTime::utc(2024, 1, 1),
                                   .body = QStringLiteral("\n\nAnn")})});
    ComposePageController* restorer = open();
    ui.answerChoice(QStringLiteral("sig"));
    runTask(restorer->restoreSavedDraft());
    // Leaving acts on the record being edited, so the restore must have taken hold before the
    // removal below means anything.
    ASSERT_EQ(restorer->state().draftId, QStringLiteral("sig"));
    runTask(restorer->leaveComposer());
    EXPECT_EQ(closed.at(restorer), false);
    EXPECT_TRUE(stored().isEmpty());
}

// Opens the screen with each kind of template, then saves once. What the template holds must reach
// both the state and the stored draft, including the ids that link a reply or forward to its
// message.
TEST_F(ComposeTest, EachOpenerKeepsItsValuesInTheDraft)
{
    // The reader's openers, from the one template builder they share.
    const MailItem message(MailItem::Fields{.sender = QStringLiteral("Bob"),
                                            .senderAddress = QStringLiteral("bob@example.org"),
                                            .subject = QStringLiteral("Plans"),
                                            .body = QStringLiteral("Plans?\nSaturday?"),
                                            .time = QStringLiteral("Mon"),
                                            .remoteId = QStringLiteral("AAMk-2"),
                                            .messageId = QStringLiteral("<m2@example.org>"),
                                            .references = QStringLiteral("<m1@example.org>"),
                                            .toAddresses = {QStringLiteral("ann@example.org"),
                                                            QStringLiteral("eve@example.org")},
                                            .ccAddresses = {QStringLiteral("carol@example.org")}});
    struct Case {
        const char* name;
        MailComposeTemplate opened;
    };
    // The expected values are read from these templates themselves, so the test checks that they
    // are carried over, not how they are worded.
    const Case cases[] = {
        {"new message", {}},
        {"reply", buildMailComposeTemplate(message, MailComposeKind::reply)},
        {"reply all", buildMailComposeTemplate(message, MailComposeKind::replyAll, account.email())},
        {"forward", buildMailComposeTemplate(message, MailComposeKind::forward)},
        {"desktop forward without a subject",
         buildMailComposeTemplate(MailItem(MailItem::Fields{.senderAddress = QStringLiteral("bob@example.org"),
                                                            .subject = QString()}),
                                  MailComposeKind::forward, {}, {.emptySubject = QStringLiteral("(No subject)")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the store between the cases, so the first stored draft is the one of this case
        // and no earlier draft is offered.
        memory->values.clear();
        ComposePageController* compose = open(MailComposeRequest{.account = account, .draft = c.opened});
        const ComposePageController::State& state = compose->state();
        EXPECT_EQ(state.to, c.opened.to);
        EXPECT_EQ(state.cc, c.opened.cc);
        EXPECT_EQ(state.bcc, QString());
        EXPECT_EQ(state.subject, c.opened.subject);
        EXPECT_EQ(state.body, c.opened.body);
        EXPECT_FALSE(state.dirty);  // prefilled values are no change
        // Untouched prefilled values are not saved, so one character is added to bring the
        // autosave about.
        compose->setField(ComposeField::body, c.opened.body + QStringLiteral("x"));
        advance(750ms);
        const MailComposeDraft draft = stored().value(0);
        EXPECT_EQ(draft.to(), c.opened.to);
        EXPECT_EQ(draft.cc(), c.opened.cc);
        EXPECT_EQ(draft.subject(), c.opened.subject);
        EXPECT_EQ(draft.inReplyTo(), c.opened.inReplyTo);
        EXPECT_EQ(draft.references(), c.opened.references);
        EXPECT_EQ(draft.replyToRemoteId(), c.opened.replyToRemoteId);
        EXPECT_EQ(draft.forwardOfRemoteId(), c.opened.forwardOfRemoteId);
    }
}

// Two screens of different accounts are saved by one call that is not given them; it finds the
// open controllers itself. A second call checks the time limit against a write that hangs.
TEST_F(ComposeTest, QuittingStoresEveryUnsavedDraftWithinTwoSeconds)
{
    ComposePageController* first = open();
    ComposePageController* second = open(MailComposeRequest{.account = MailAccount(MailAccount::Fields{.email = QStringLiteral("bob@example.org")})});
    first->setField(ComposeField::subject, QStringLiteral("Ann's"));
    second->setField(ComposeField::subject, QStringLiteral("Bob's"));
    EXPECT_TRUE(runTask(ComposePageController::persistOpenDrafts(2s, time)));
    EXPECT_EQ(stored().value(0).subject(), QStringLiteral("Ann's"));
    // This draft is kept under the other account, so it is read through a store made here on the
    // same memory.
    EXPECT_EQ(runTask(MailDraftStore(memory).listForAccount(QStringLiteral("bob@example.org"))).value(0).subject(),
              QStringLiteral("Bob's"));

    // A write that hangs is given up on after two seconds.
    first->setField(ComposeField::subject, QStringLiteral("Ann's again"));
    auto hold = faulty->holdOn(Op::write, faulty->count(Op::write) + 1);
    std::optional<bool> finished;
    // Spawned and not awaited, because the clock has to be moved while the call is waiting.
    spawn([&]() -> QCoro::Task<void> { finished = co_await ComposePageController::persistOpenDrafts(2s, time); });
    time.settle();
    // Tests whether the optional is empty, so it means not finished yet. The later comparison with
    // false means finished without success.
    EXPECT_FALSE(finished);
    advance(1999ms);
    EXPECT_FALSE(finished);
    advance(1ms);
    EXPECT_EQ(finished, false);
    // Lets the hanging write end while the objects it uses still exist.
    hold->release();
    time.settle();
}

// Files are taken in order as long as the total stays within the limit. Each later pick counts
// what is already attached, and a removed file gives its room back.
TEST_F(ComposeTest, PickingKeepsTheTotalWithinTwentyMebibytes)
{
    ComposePageController* compose = open();
    // 8 + 8 = 16 MiB fit; the third file would make 24, so it is left out while the first two
    // stay.
    ui.answerOpenFiles({file(QStringLiteral("a.bin"), 8 * MiB), file(QStringLiteral("b.bin"), 8 * MiB),
                        file(QStringLiteral("c.bin"), 8 * MiB)});
    runTask(compose->pickAttachments());
    ASSERT_EQ(compose->state().attachments.size(), 2);
    EXPECT_EQ(compose->state().attachments[1].file.fileName, QStringLiteral("b.bin"));
    EXPECT_EQ(snackBars(), QStringList{QStringLiteral("20 MB total attachment limit reached.")});

    // 16 + 5 = 21 MiB is too much, and the same notice is shown a second time.
    ui.answerOpenFiles({file(QStringLiteral("five.bin"), 5 * MiB)});
    runTask(compose->pickAttachments());
    EXPECT_EQ(compose->state().attachments.size(), 2);
    EXPECT_EQ(snackBars().size(), 2);
    // 16 + 4 = 20 MiB meets the limit exactly and is allowed.
    ui.answerOpenFiles({file(QStringLiteral("four.bin"), 4 * MiB)});
    runTask(compose->pickAttachments());
    EXPECT_EQ(compose->state().attachments.size(), 3);
    EXPECT_EQ(compose->attachedBytes(), ComposePageController::attachmentLimit);
    // Attaching is no change of the draft.
    EXPECT_FALSE(compose->state().dirty);

    // Removing takes that pick, even of the same file.
    ui.answerOpenFiles({file(QStringLiteral("tiny.txt"), 3)});
    runTask(compose->pickAttachments());  // refused: already at the limit
    EXPECT_EQ(compose->state().attachments.size(), 3);
    // Takes out a.bin and frees 8 MiB, which leaves two files with 12 MiB.
    compose->removeAttachment(compose->state().attachments[0].key);
    ui.answerOpenFiles({file(QStringLiteral("tiny.txt"), 3), file(QStringLiteral("tiny.txt"), 3)});
    runTask(compose->pickAttachments());
    ASSERT_EQ(compose->state().attachments.size(), 4);
    // Removal goes by key and not by name: the second tiny.txt goes and the first, at index 2,
    // stays.
    compose->removeAttachment(compose->state().attachments[3].key);
    EXPECT_EQ(compose->state().attachments[2].file.fileName, QStringLiteral("tiny.txt"));
}

// Each case picks once on a fresh screen and compares the names attached and the notice shown. Too
// large a file is left out with a notice, an empty one without, and an unreadable one gives up the
// whole pick.
TEST_F(ComposeTest, PickingEdgesExactLimitUnknownSizesEmptyAndUnreadableFiles)
{
    struct Case {
        const char* name;
        QList<UiPickedFile> files;
        QStringList attached;
        QString notice;
    };
    // In the third case the picker does not tell the size, so the limit can only be applied to the
    // bytes read.
    const Case cases[] = {
        {"exactly 20 MiB", {file(QStringLiteral("exact.bin"), 20 * MiB)}, {QStringLiteral("exact.bin")}, QString()},
        {"one byte more", {file(QStringLiteral("over.bin"), 20 * MiB + 1)}, {}, QStringLiteral("20 MB total attachment limit reached.")},
        {"size unknown, too big: measured after reading", {file(QStringLiteral("unknown.bin"), 20 * MiB + 1, false)}, {},
         QStringLiteral("20 MB total attachment limit reached.")},
        // A device without end is read only to the allowance plus one byte.
        {"a device that never ends", {UiPickedFile{.path = QStringLiteral("/dev/zero"), .name = QStringLiteral("zero")}}, {},
         QStringLiteral("20 MB total attachment limit reached.")},
        {"an empty file is skipped", {file(QStringLiteral("empty.txt"), 0), file(QStringLiteral("one.txt"), 1)},
         {QStringLiteral("one.txt")}, QString()},
        {"an unreadable file attaches nothing of the pick",
         {file(QStringLiteral("fine.txt"), 5), UiPickedFile{.path = dir.filePath(QStringLiteral("missing")), .name = QStringLiteral("missing")}},
         {}, QStringLiteral("Could not attach file: The file could not be opened.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComposePageController* compose = open();
        // Notices pile up over the cases, so only those after this point belong to the current
        // one.
        const qsizetype before = snackBars().size();
        ui.answerOpenFiles(c.files);
        runTask(compose->pickAttachments());
        QStringList names;
        for (const auto& attachment : compose->state().attachments)
            names.append(attachment.file.fileName);
        EXPECT_EQ(names, c.attached);
        EXPECT_EQ(snackBars().mid(before), c.notice.isEmpty() ? QStringList() : QStringList{c.notice});
        // Cleared after a refused or failed pick too; left set, it would keep the screen from
        // sending.
        EXPECT_FALSE(compose->state().pickingFiles);
        close(compose);
    }
}

// send() has to stop at the first fault in the recipients, say what it is, and leave the screen
// open with nothing in progress.
TEST_F(ComposeTest, RecipientsAreCheckedBeforeAnythingIsSent)
{
    // 101 addresses are one over the limit for a single field. 60 and 41 are each below it but
    // make 101 together, which reaches the separate check of the total.
    QStringList hundredAndOne;
    QStringList sixty;
    QStringList fortyOne;
    for (int i = 0; i < 101; ++i)
        hundredAndOne.append(QStringLiteral("r%1@example.org").arg(i));
    for (int i = 0; i < 60; ++i)
        sixty.append(QStringLiteral("t%1@example.org").arg(i));
    for (int i = 0; i < 41; ++i)
        fortyOne.append(QStringLiteral("c%1@example.org").arg(i));
    struct Case {
        const char* name;
        QString to;
        QString cc;
        QString notice;
    };
    // A trailing separator leaves an empty last address, which is why the notice ends after the
    // colon. The 60 and 41 case also uses both separators, commas in To and semicolons in CC.
    const Case cases[] = {
        {"no To, only CC", QString(), QStringLiteral("carol@example.org"), QStringLiteral("Enter at least one To recipient.")},
        {"a trailing comma", QStringLiteral("bob@example.org,"), QString(), QStringLiteral("Invalid recipient email address: ")},
        {"a trailing semicolon", QStringLiteral("bob@example.org;"), QString(), QStringLiteral("Invalid recipient email address: ")},
        {"101 in To", hundredAndOne.join(QStringLiteral(", ")), QString(),
         QStringLiteral("A maximum of 100 recipients is supported.")},
        {"60 in To and 41 in CC", sixty.join(QLatin1Char(',')), fortyOne.join(QLatin1Char(';')),
         QStringLiteral("Maximum 100 total recipients.")},
        {"a control character", QStringLiteral("bob@example.org\u0007"), QString(),
         QStringLiteral("Recipient addresses cannot include control characters.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComposePageController* compose =
            open(MailComposeRequest{.account = account,
                                    .draft = {.to = c.to,
                                              .cc = c.cc,
                                              .subject = QStringLiteral("x")}});
        runTask(compose->send());
        // The newest notice, as those of the earlier cases are still in the list.
        EXPECT_EQ(snackBars().value(snackBars().size() - 1), c.notice);
        EXPECT_FALSE(compose->state().sending);
        EXPECT_FALSE(closed.contains(compose));
        close(compose);
    }
}

// The send is started but not awaited at once, so the test can try the other actions while it is
// in progress. Afterwards text, file and draft must still be there.
TEST_F(ComposeTest, AFailedSendKeepsEverythingAndIsRecorded)
{
    // Nothing listens on the port: the connection fails.
    MailAccount::Fields fields = account.fields();
    fields.smtpHost = QStringLiteral("127.0.0.1");
    fields.imapHost = QStringLiteral("127.0.0.1");
    fields.useCustomServer = true;
    fields.customSmtpPort = mailharness::refusedLoopbackPort();
    fields.password = QStringLiteral("secret");
    ComposePageController* compose =
        open(MailComposeRequest{.account = MailAccount(fields),
                                .service = std::make_shared<CpanelMailService>(),
                                .draft = {.to = QStringLiteral("bob@example.org; carol@example.org"),
                                          .subject = QStringLiteral("Report")}});
    compose->setField(ComposeField::body, QStringLiteral("The report"));
    ui.answerOpenFiles({file(QStringLiteral("r.pdf"), 100)});
    runTask(compose->pickAttachments());

    // A QCoro task starts running when it is called, so the sending flag is already set when this
    // returns, before anything is awaited.
    QCoro::Task<void> sending = compose->send();
    EXPECT_TRUE(compose->state().sending);
    // While sending: no second send, no leaving, no restoring, no attaching; typing and autosave go on.
    runTask(compose->send());
    runTask(compose->leaveComposer());
    runTask(compose->restoreSavedDraft());
    runTask(compose->pickAttachments());
    compose->removeAttachment(compose->state().attachments[0].key);
    compose->setRequestReadReceipt(true);
    // The one picker is from before the send; the attempt during it opened none.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::openFiles), 1);
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::choice), 0);
    EXPECT_EQ(compose->state().attachments.size(), 1);
    EXPECT_FALSE(compose->state().requestReadReceipt);
    // The body was changed before the send and not yet saved, so this shows that the autosave runs
    // on meanwhile.
    advance(750ms);
    EXPECT_EQ(stored().value(0).body(), QStringLiteral("The report"));
    // A task can only be moved, and waiting for it here lets the send come to its failure.
    runTask(std::move(sending));

    EXPECT_FALSE(compose->state().sending);
    EXPECT_FALSE(compose->state().sent);
    EXPECT_FALSE(closed.contains(compose));
    EXPECT_EQ(compose->state().attachments.size(), 1);
    // Compared up to the opening bracket only, since what follows is the detail of the connection
    // error.
    EXPECT_TRUE(snackBars().value(snackBars().size() - 1).startsWith(
        QStringLiteral("Could not reach a secure SMTP server. 127.0.0.1:%1 (").arg(fields.customSmtpPort)))
        << snackBars().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(stored().size(), 1);
    // The failed attempt has to appear in the local diagnostics under this name.
    EXPECT_TRUE(runTask(MailDiagnostics::exportLocal()).contains(QStringLiteral("\"smtp_send\"")));

    // The next change is saved as before.
    compose->setField(ComposeField::body, QStringLiteral("The report, again"));
    advance(750ms);
    EXPECT_EQ(stored().value(0).body(), QStringLiteral("The report, again"));
}

// A message that went: its draft goes after it, and a draft that could not
// be deleted is said on the screen underneath. No Sent folder can be reached,
// so the send is incomplete and says that too.
TEST_F(ComposeTest, ASentMessagesDraftIsDeletedAfterTheSend)
{
    // These settings hold for the whole process, so they are kept here and put back at the end for
    // the tests that follow.
    const InstallationSettings saved = InstallationSettings::current();
    InstallationSettings settings = saved;
    // The scripted server shows a certificate from the test's own authority, which the client has
    // to trust for the secure connection.
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
    CpanelMailServiceOptions options;
    options.smtpLimits = quickSmtpLimits(2s);
    const auto service = std::make_shared<CpanelMailService>(options);
    const QString noSentCopy =
        QStringLiteral("Message sent, but could not save a Sent-folder copy. Do not resend without checking delivery.");

    for (const bool cleanupFails : {false, true}) {
        SCOPED_TRACE(cleanupFails ? "the deletion fails" : "the deletion succeeds");
        // One full SMTP dialogue: S lines are sent by the server and C lines are expected from the
        // client. verify() below returns an empty text if the client kept to it.
        ScriptedSmtpServer smtp(
            QStringLiteral("S: 220 mail.example.test ESMTP\nC: EHLO [127.0.0.1]\nS: 250-mail.example.test\n"
                           "S: 250 AUTH PLAIN\nC: AUTH PLAIN ")
            + QString::fromLatin1(saslPlainResponse(accountId, QStringLiteral("secret")))
            + QStringLiteral("\nS: 235 2.7.0 ok\nC: MAIL FROM:<ann@example.org>\nS: 250 ok\n"
                             "C: RCPT TO:<bob@example.org>\nS: 250 ok\nC: DATA\nS: 354 go\nD\nS: 250 ok\n"
                             "C: QUIT\nS: 221 bye\nX\n"));
        ComposePageController* compose =
            open(MailComposeRequest{.account = MailAccount({.email = accountId,
                                                            .password = QStringLiteral("secret"),
                                                            .imapHost = QStringLiteral("127.0.0.1"),
                                                            .smtpHost = QStringLiteral("127.0.0.1"),
                                                            .useCustomServer = true,
                                                            .customImapPort = mailharness::refusedLoopbackPort(),
                                                            .customSmtpPort = smtp.port()}),
                                    .service = service,
                                    .draft = {.to = QStringLiteral("bob@example.org"),
                                              .subject = QStringLiteral("Report")}});
        compose->setField(ComposeField::body, QStringLiteral("The report"));
        advance(750ms);
        // The draft must be stored before the send, or its absence afterwards would prove nothing.
        ASSERT_EQ(stored().size(), 1);
        if (cleanupFails)
            faulty->failOn(Op::remove, faulty->count(Op::remove) + 1);
        // Where this round's notices begin; those of the round before are still in the list.
        const qsizetype notices = snackBars().size();

        runTask(compose->send());
        EXPECT_TRUE(compose->state().sent);
        // Closed as sent, even when the draft could not be deleted: the message has gone, so the
        // screen must not invite a second send.
        EXPECT_EQ(closed.at(compose), true);
        EXPECT_EQ(stored().size(), cleanupFails ? 1 : 0);
        QStringList shown = snackBars().mid(notices);
        // The cleanup notice comes first. It is taken off the list, so both rounds can then expect
        // just the notice on the Sent copy.
        if (cleanupFails)
            EXPECT_EQ(shown.takeFirst(), QStringLiteral("Message sent, but saved draft cleanup failed."));
        EXPECT_EQ(shown, QStringList{noSentCopy});
        runTask(smtp.waitForDisconnect());
        EXPECT_EQ(smtp.verify(), QString()) << smtp.received().toStdString();
        faulty->clearRules();
        // Works on the memory behind the faulty store and removes the draft that the failed
        // deletion left, so no record outlives its round.
        runTask(MailDraftStore(memory).deleteAllForAccount(accountId));
        close(compose);
    }
    InstallationSettings::setCurrent(saved);
}

// Keeps the file picker open while send() is called. The send must not begin, as the files being
// chosen would be missing from the message.
TEST_F(ComposeTest, NothingIsSentWhileFilesAreBeingPicked)
{
    ComposePageController* compose =
        open(MailComposeRequest{.account = account, .draft = {.to = QStringLiteral("bob@example.org")}});
    ui.holdNext(ScriptedUiPort::Kind::openFiles);
    // Kept in a variable, because the task is still waiting for the picker and is finished further
    // down.
    QCoro::Task<void> picking = compose->pickAttachments();
    EXPECT_TRUE(compose->state().pickingFiles);
    runTask(compose->send());
    EXPECT_FALSE(compose->state().sending);
    // The picker is addressed as the last recorded call, so send() must not have added one after
    // it. The empty list stands for a user who chose nothing.
    ui.release(ui.calls().size() - 1, QList<UiPickedFile>{});
    runTask(std::move(picking));
    EXPECT_FALSE(compose->state().pickingFiles);
}
