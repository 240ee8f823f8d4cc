// The theme editor's behaviour without a window: a scripted interaction port
// and a real secure store file, wrapped to fail on cue.

#include "core/async.h"
#include "core/json.h"
#include "data/appearance/mail_theme_document.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/small_disk.h"
#include "widgets/mail_custom_theme_page_controller.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>

namespace {

using Controller = MailCustomThemePageController;
using Kind = ScriptedUiPort::Kind;
using Op = FaultySecureStore::Operation;

// The font and the radius of 6.0 are the marks that the load and import tests look for to tell
// that a document reached the draft.
MailAppearance themed(MailPalette palette, MailColor accent)
{
    MailAppearance appearance;
    appearance.palette = palette;
    appearance.font = MailFont::lora;
    appearance.custom = MailCustomStyle{}.copyWith({.accent = accent, .radius = 6.0});
    return appearance;
}

QString document(const QString& name, MailColor accent = 0xFF3657D6)
{
    return MailThemeDocument::encode(name, themed(MailPalette::pearl, accent));
}

// A stored value of the given entries, in order.
QString stored(std::initializer_list<std::pair<const char*, Json>> entries)
{
    Json object = Json::object();
    for (const auto& [key, value] : entries)
        object[key] = value;
    return jsonText(object);
}

// Runs a task on its own and tells when it has ended.
QCoro::Task<void> tracked(QCoro::Task<void> task, std::shared_ptr<bool> finished)
{
    // The flag is set after the task has returned normally; a task that throws leaves it false. It
    // is shared because the test and this coroutine both hold it, whichever ends first.
    co_await std::move(task);
    *finished = true;
}

QStringList names(const QList<MailSavedTheme>& themes)
{
    QStringList list;
    for (const MailSavedTheme& theme : themes)
        list.append(theme.name);
    return list;
}

// Puts a fault-injecting wrapper around a real file store and hands the wrapper to the controller.
// The helpers that prepare or check stored data go through store->inner(), past the wrapper, so
// they neither trip its failure rules nor change its operation counts. Tests queue answers on `ui`
// before they run the action that asks.
class ThemeEditorController : public testing::Test {
protected:
    // Declared before `store`, so it is destroyed after it and the folder outlasts the store that
    // keeps its files there.
    QTemporaryDir dir;
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(std::make_shared<FileSecureStore>(
        dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key"))));
    ScriptedUiPort ui;
    QList<MailAppearance> applied;

    // Builds the editor without loading, so the saved themes are still unread. Each applied
    // appearance lands in `applied`, and the controller keeps using the fixture's `ui`, which
    // therefore has to outlive it.
    std::unique_ptr<Controller> open(MailAppearance appearance = {})
    {
        return std::make_unique<Controller>(
            MailCustomThemePageArguments{appearance, [this](MailAppearance chosen) { applied.append(chosen); }}, store,
            &ui);
    }
    // Runs load() to its end but does not check that it worked; tests of failed loads use it too
    // and look at the state.
    std::unique_ptr<Controller> openLoaded(MailAppearance appearance = {})
    {
        auto controller = open(appearance);
        runTask(controller->load());
        return controller;
    }
    // Replaces the whole stored value, which is also how tests play another window that saves
    // behind the editor's back.
    void storeThemes(const QStringList& themeNames)
    {
        QList<MailSavedTheme> themes;
        for (const QString& name : themeNames)
            themes.append({name, document(name)});
        putStored(Controller::encodeSavedThemes(themes));
    }
    void putStored(const QString& text) { runTask(store->inner()->write(Controller::storageKey, text)); }
    // A missing value and an empty list both come back as an empty list here.
    QStringList storedNames()
    {
        const std::optional<QString> text = runTask(store->inner()->read(Controller::storageKey));
        return text ? names(Controller::decodeSavedThemes(*text)) : QStringList();
    }
    // Any dialog the save raises must have its answer queued beforehand; with none queued it
    // counts as dismissed.
    void saveAs(Controller& controller, const QString& name)
    {
        controller.setThemeName(name);
        runTask(controller.save());
    }
    // The file is closed when `file` goes out of scope, so the bytes are on disk before the caller
    // uses the path.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
};

TEST_F(ThemeEditorController, StartsFromThePaletteReadingStyleAndAppliesWithGhostMode)
{
    MailAppearance opening;
    // No edit below touches ghost mode, so finding it in both applied results shows that it is
    // carried over from the opening appearance.
    opening.ghostMode = true;
    auto controller = openLoaded(opening);
    QStringList hex;
    // The rows are walked in the order colorRows() gives, so the expected list checks the order as
    // well as the colours.
    for (const MailThemeColorRow& row : Controller::colorRows())
        hex.append(MailCustomStyle::colorHex(Controller::colorOf(controller->custom(), row.field)));
    EXPECT_EQ(hex, (QStringList{"#F5F6FC", "#FFFFFF", "#5263DC", "#182238", "#FFFFFF", "#000000"}));
    QStringList captions;
    for (const MailThemeSliderRow& row : Controller::sliderRows())
        captions.append(controller->sliderCaption(row));
    // A caption is the label, a middle dot and the value with two decimals, so a size of 16 reads
    // 16.00.
    EXPECT_EQ(captions, (QStringList{"Interface size \u00b7 1.00", "Email font size \u00b7 16.00",
                                     "Email line spacing \u00b7 1.65", "Card corners \u00b7 18.00",
                                     "Reading width \u00b7 780.00"}));
    EXPECT_EQ(controller->state().themeName, QStringLiteral("My theme"));

    controller->apply();
    ASSERT_EQ(applied.size(), 1);
    // An untouched draft hands over the very style the opening appearance resolves to, as a custom
    // style.
    EXPECT_EQ(applied[0].custom, opening.readerStyle());
    EXPECT_TRUE(applied[0].ghostMode);
    EXPECT_EQ(ui.snackBarTexts(), QStringList{"Theme applied."});

    // Edits reach the draft; a reading font is kept as its family.
    controller->setSlider(MailThemeSliderField::bodySize, 99);
    controller->setReadingFont(MailFont::editorial);
    controller->setCardStyle(MailCardStyle::elevated);
    // The 99 set above lies beyond the slider's range and is held at its upper end, 24.
    EXPECT_EQ(controller->custom().bodySize, 24.0);
    // The draft stores the family name, and readingFont() has to find its way back from "serif" to
    // the editorial font.
    EXPECT_EQ(controller->custom().bodyFontFamily, QStringLiteral("serif"));
    EXPECT_EQ(controller->readingFont(), MailFont::editorial);
    controller->apply();
    EXPECT_EQ(applied[1].custom->cardStyle, MailCardStyle::elevated);
    EXPECT_TRUE(applied[1].ghostMode);
}

TEST_F(ThemeEditorController, SavesTrimmedNamesInOrderAndReplacesOnlyAfterAsking)
{
    {
        // The block ends this controller before the next one opens, so the list the second one
        // shows can come from the store alone.
        auto controller = openLoaded();
        EXPECT_TRUE(controller->canSave());
        // The spaces around the name must be gone both in the list and in the later comparison
        // with "Work".
        saveAs(*controller, QStringLiteral("  Work  "));
        saveAs(*controller, QStringLiteral("Home"));
        EXPECT_EQ(names(controller->state().savedThemes), (QStringList{"Work", "Home"}));
        EXPECT_EQ(ui.snackBarTexts(), (QStringList{"Theme saved on this device.", "Theme saved on this device."}));
        EXPECT_EQ(ui.count(Kind::dialog), 0);
    }
    // A new editor lists them in the order of first saving.
    auto controller = openLoaded();
    EXPECT_EQ(names(controller->state().savedThemes), (QStringList{"Work", "Home"}));

    // The two saves above have been counted already, so the checks compare with this number and
    // not with zero.
    const int writes = store->count(Op::write);
    controller->setFont(MailFont::mono);
    // One answer is queued for two saves: the first dialog gets "cancel" and the second gets
    // nothing. Both must leave the store unwritten.
    ui.answerDialog(QStringLiteral("cancel"));
    saveAs(*controller, QStringLiteral("Work"));
    saveAs(*controller, QStringLiteral("Work"));  // dismissed
    EXPECT_EQ(store->count(Op::write), writes);
    ASSERT_EQ(ui.count(Kind::dialog), 2);
    EXPECT_EQ(ui.callsOf(Kind::dialog)[0].dialog.title, QStringLiteral("Replace saved theme?"));
    EXPECT_EQ(ui.callsOf(Kind::dialog)[0].dialog.text, QStringLiteral("Work"));

    ui.answerDialog(QStringLiteral("replace"));
    saveAs(*controller, QStringLiteral("Work"));
    // The replaced theme keeps its first place; removing and appending it would give Home, Work.
    EXPECT_EQ(storedNames(), (QStringList{"Work", "Home"}));
    const auto work = controller->state().savedThemes.first();
    // The mono font was set before the refused saves, so it is still in the draft and proves that
    // the document, not just the name, was replaced.
    EXPECT_EQ(MailThemeDocument::decode(work.document).first.font, MailFont::mono);
    EXPECT_FALSE(controller->state().saving);
}

TEST_F(ThemeEditorController, TwentyThemesAtMostANewNameIsRefused)
{
    QStringList twenty;
    // Exactly 20 themes fill the list to its limit, so the next new name is the first one over.
    for (int i = 1; i <= 20; ++i)
        twenty.append(QStringLiteral("Theme %1").arg(i));
    storeThemes(twenty);
    auto controller = openLoaded();
    ASSERT_EQ(controller->state().savedThemes.size(), 20);
    const int writes = store->count(Op::write);
    // The refusal comes before any write and without a question, as the dialog count of 0 below
    // confirms.
    saveAs(*controller, QStringLiteral("Theme 21"));
    EXPECT_EQ(ui.snackBarTexts().last(),
              QStringLiteral("You can save up to 20 themes. Choose an existing name to replace it."));
    EXPECT_EQ(store->count(Op::write), writes);
    EXPECT_EQ(ui.count(Kind::dialog), 0);

    ui.answerDialog(QStringLiteral("replace"));
    // The name exists already, so the full list does not stand in the way: after the question the
    // count stays 20 and the order is unchanged.
    saveAs(*controller, QStringLiteral("Theme 7"));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Theme saved on this device."));
    EXPECT_EQ(storedNames(), twenty);
}

// The stored themes could not be read when the editor opened: saving must not
// write the empty list over them.
TEST_F(ThemeEditorController, AFailedLoadKeepsSavingOffAndTheStoredThemesWhole)
{
    storeThemes({QStringLiteral("Work"), QStringLiteral("Home"), QStringLiteral("Night")});
    // Read number 1 is the one made by load() below. storeThemes() wrote through the inner store
    // and used up no operation of the wrapper.
    store->failOn(Op::read, 1);
    auto controller = openLoaded();
    EXPECT_FALSE(controller->state().savedThemesRead);
    EXPECT_TRUE(controller->state().savedThemes.isEmpty());
    EXPECT_FALSE(controller->canSave());
    EXPECT_FALSE(controller->canDelete());

    // save() is called although canSave() is false, to show that it holds back by itself: no write
    // and no notice.
    saveAs(*controller, QStringLiteral("Fresh"));
    EXPECT_EQ(store->count(Op::write), 0);
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
    EXPECT_EQ(storedNames(), (QStringList{"Work", "Home", "Night"}));

    // Once the themes are read, a save adds to them.
    runTask(controller->load());
    // The rule hit the first read alone, so the second load() gets through and switches saving on.
    ASSERT_TRUE(controller->canSave());
    saveAs(*controller, QStringLiteral("Fresh"));
    EXPECT_EQ(storedNames(), (QStringList{"Work", "Home", "Night", "Fresh"}));
}

// A stored value that is not saved themes at all: the screen says so, and a
// save replaces it only after the user agreed.
TEST_F(ThemeEditorController, AnUnreadableValueIsReplacedByASaveOnlyAfterAsking)
{
    // The first text is not JSON; the other two are valid JSON but not an object, and must be
    // treated the same way.
    for (const QString& unreadable : {QStringLiteral("not json"), QStringLiteral("[]"), QStringLiteral("42")}) {
        SCOPED_TRACE(unreadable.toStdString());
        // A new port sets the calls and notices back to nothing, so the counts below hold for each
        // pass. The object stays at its address, which is what the controllers are given.
        ui = ScriptedUiPort();
        putStored(unreadable);
        auto controller = openLoaded();
        EXPECT_TRUE(controller->state().savedThemesFailed);
        // The text is kept as it was read, which sets this case apart from a store that could not
        // be read at all.
        EXPECT_EQ(controller->state().unreadableSavedThemes, unreadable);
        EXPECT_FALSE(controller->state().savedThemesRead);
        ASSERT_TRUE(controller->canSave()) << "Save is not a dead button";

        const int writes = store->count(Op::write);
        ui.answerDialog(QStringLiteral("cancel"));
        saveAs(*controller, QStringLiteral("Fresh"));
        ASSERT_EQ(ui.count(Kind::dialog), 1);
        const UiDialogRequest asked = ui.callsOf(Kind::dialog)[0].dialog;
        EXPECT_EQ(asked.title, QStringLiteral("Replace unreadable saved themes?"));
        EXPECT_TRUE(asked.text.startsWith(QStringLiteral("Saved themes could not be read."))) << asked.text.toStdString();
        EXPECT_EQ(store->count(Op::write), writes);
        // The raw text is compared, since decoding it would give no themes before and after and
        // would prove nothing.
        EXPECT_EQ(runTask(store->inner()->read(Controller::storageKey)), unreadable);
        EXPECT_TRUE(ui.snackBarTexts().isEmpty());
        EXPECT_FALSE(controller->state().saving);

        ui.answerDialog(QStringLiteral("replace"));
        saveAs(*controller, QStringLiteral("Fresh"));
        // After consent the old text is gone, and the new theme is the single entry.
        EXPECT_EQ(storedNames(), QStringList{"Fresh"});
        EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Theme saved on this device."));
        EXPECT_FALSE(controller->state().savedThemesFailed);
        EXPECT_TRUE(controller->state().savedThemesRead);
        EXPECT_EQ(names(controller->state().savedThemes), QStringList{"Fresh"});
    }

    // Another window stored themes after this one found the value unreadable: they are kept.
    putStored(QStringLiteral("42"));
    auto controller = openLoaded();
    // The editor still remembers "42", but the store now holds a valid list. The save must go by
    // what is stored at that moment, even though the answer waiting for it is "replace".
    storeThemes({QStringLiteral("Elsewhere")});
    ui.answerDialog(QStringLiteral("replace"));
    saveAs(*controller, QStringLiteral("Mine"));
    EXPECT_EQ(storedNames(), (QStringList{"Elsewhere", "Mine"}));

    // A store that cannot be read at all says so too, but nothing is written over it.
    store->failOn(Op::read, store->count(Op::read) + 1);
    // The rule above names the read after those counted so far, which is the one this load()
    // makes.
    controller = openLoaded();
    EXPECT_TRUE(controller->state().savedThemesFailed);
    // With no text in hand there is nothing the user could agree to replace, so saving stays off,
    // unlike in the loop above.
    EXPECT_FALSE(controller->state().unreadableSavedThemes.has_value());
    EXPECT_FALSE(controller->canSave());
}

TEST_F(ThemeEditorController, SaveMergesWithThemesStoredSinceTheEditorOpened)
{
    storeThemes({QStringLiteral("Work")});
    auto controller = openLoaded();
    // Another window of the program saves meanwhile.
    storeThemes({QStringLiteral("Work"), QStringLiteral("Elsewhere")});
    // The save has to read the store again; merging into the list from opening time would drop
    // Elsewhere.
    saveAs(*controller, QStringLiteral("Mine"));
    EXPECT_EQ(storedNames(), (QStringList{"Work", "Elsewhere", "Mine"}));
    // The editor takes over the merged list, so the other window's theme shows up here without a
    // reload.
    EXPECT_EQ(names(controller->state().savedThemes), (QStringList{"Work", "Elsewhere", "Mine"}));

    // The limit counts what is stored, not what the screen read.
    QStringList twenty;
    for (int i = 1; i <= 20; ++i)
        twenty.append(QStringLiteral("T%1").arg(i));
    // The editor still lists three themes while the store holds twenty, so a check against its own
    // list would let the save through.
    storeThemes(twenty);
    saveAs(*controller, QStringLiteral("One more"));
    EXPECT_EQ(ui.snackBarTexts().last(),
              QStringLiteral("You can save up to 20 themes. Choose an existing name to replace it."));
    EXPECT_EQ(storedNames(), twenty);
}

TEST_F(ThemeEditorController, ASaveThatEndsAfterClosingIsKeptWithoutANotice)
{
    auto controller = openLoaded();
    controller->setThemeName(QStringLiteral("Late"));
    // The first write is stopped midway, which gives the test a moment to close the editor in the
    // middle of a save.
    const FaultySecureStore::HoldPtr hold = store->holdOn(Op::write, 1);
    const auto finished = std::make_shared<bool>(false);
    // Spawned and not run to its end, because the save cannot finish before the hold is released
    // further down.
    spawn(tracked(controller->save(), finished));
    // Closing before the write has been reached would test a save that had not begun to store
    // anything.
    ASSERT_TRUE(testutil::waitUntil([&] { return hold->reached() == 1; }));
    // The coroutine goes on after its controller is gone, so from here it may not touch the
    // controller's state.
    controller.reset();
    hold->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return *finished; }));
    EXPECT_EQ(storedNames(), QStringList{"Late"});
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

TEST_F(ThemeEditorController, SaveFailuresLeaveTheListAsItWas)
{
    storeThemes({QStringLiteral("Work")});
    // Cases without a fault are refused for the name alone; the last two have a good name and fail
    // in the store.
    const struct {
        const char* what;
        QString name;
        std::function<void(FaultySecureStore&)> fault;
    } cases[] = {
        {"empty name", QString(), {}},
        {"spaces only", QStringLiteral("   "), {}},
        {"61 characters", QString(61, QLatin1Char('n')), {}},
        {"the write fails", QStringLiteral("New"), [](FaultySecureStore& s) { s.failAll(Op::write); }},
        {"the re-read fails", QStringLiteral("New"), [](FaultySecureStore& s) { s.failAll(Op::read); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The editor loads before the fault is set. With reads failing already, saving would be
        // off and no notice would come.
        auto controller = openLoaded();
        store->clearRules();
        if (c.fault)
            c.fault(*store);
        const int writes = store->count(Op::write);
        saveAs(*controller, c.name);
        EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Theme could not be saved. Check its name and device storage."));
        EXPECT_EQ(names(controller->state().savedThemes), QStringList{"Work"});
        EXPECT_FALSE(controller->state().saving);
        // A write that fails may still be counted as an attempt, so that case is left out. Making
        // a std::string compares the text and not the pointers.
        if (!c.fault || c.what == std::string("the re-read fails"))
            EXPECT_EQ(store->count(Op::write), writes);
        // A rule left standing would also break the load at the start of the next pass.
        store->clearRules();
        EXPECT_EQ(storedNames(), QStringList{"Work"});
    }
}

TEST_F(ThemeEditorController, LoadingReadsWhatIsValidAndIgnoresTheRest)
{
    const struct {
        const char* what;
        QString stored;
        QStringList listed;
        // Whether the value counted as read: having nothing stored is a good read of an empty
        // list, whereas broken text is not.
        bool read;
    } cases[] = {
        {"nothing stored", QString(), {}, true},
        {"not JSON", QStringLiteral("{oops"), {}, false},
        {"not an object", QStringLiteral("[1,2]"), {}, false},
        {"bad entries skipped",
         stored({{"A", Json(toStdString(document("A")))},
                 {"B", Json(12)},
                 {"C", Json("not a theme")},
                 {"D", Json(toStdString(document("D")))}}),
         {"A", "D"},
         true},
        {"the document's name wins, a later equal name replaces in place",
         stored({{"x", Json(toStdString(document("Same", 0xFF111111)))},
                 {"y", Json(toStdString(document("Other")))},
                 {"z", Json(toStdString(document("Same", 0xFF222222)))}}),
         {"Same", "Other"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pass starts with no value, so an earlier case cannot show through where nothing is
        // stored.
        runTask(store->inner()->remove(Controller::storageKey));
        if (!c.stored.isEmpty())
            putStored(c.stored);
        auto controller = openLoaded();
        EXPECT_EQ(names(controller->state().savedThemes), c.listed);
        EXPECT_EQ(controller->state().savedThemesRead, c.read);
    }
    // Equal names keep the later document in the first one's place.
    auto controller = openLoaded();
    // This relies on the last case of the table still being in the store: "Same" stands first but
    // carries the accent of entry z. A case added after it would change what is read here.
    EXPECT_EQ(MailThemeDocument::decode(controller->state().savedThemes[0].document).first.custom->accent, 0xFF222222u);

    // Only the first 20 entries count.
    QStringList many;
    // Sorting by name would put N10 right after N1, so N1 to N20 in sequence also shows that the
    // order of storing is kept.
    for (int i = 1; i <= 25; ++i)
        many.append(QStringLiteral("N%1").arg(i));
    storeThemes(many);
    EXPECT_EQ(names(openLoaded()->state().savedThemes), many.mid(0, 20));
}

TEST_F(ThemeEditorController, LoadingASavedThemeKeepsTheOpeningGhostMode)
{
    // The opening appearance has ghost mode on, so that the loaded document can be seen to replace
    // the look and leave this setting alone.
    MailAppearance opening;
    opening.ghostMode = true;
    storeThemes({QStringLiteral("Work")});
    auto controller = openLoaded(opening);
    controller->loadSaved(QStringLiteral("Work"));
    EXPECT_EQ(controller->state().themeName, QStringLiteral("Work"));
    EXPECT_EQ(controller->state().draft.font, MailFont::lora);
    EXPECT_EQ(controller->custom().radius, 6.0);
    EXPECT_TRUE(controller->state().draft.ghostMode);
    // Loading changes the draft alone; the mail view hears of it when the user applies.
    EXPECT_TRUE(applied.isEmpty());
}

TEST_F(ThemeEditorController, DeletingAsksThenRemovesOnlyThatTheme)
{
    storeThemes({QStringLiteral("Work"), QStringLiteral("Home")});
    auto controller = openLoaded();
    // Deleting is offered for names in the saved list, and the name is trimmed before it is looked
    // up, as " Work " shows next.
    controller->setThemeName(QStringLiteral("Nope"));
    EXPECT_FALSE(controller->canDelete());
    controller->setThemeName(QStringLiteral(" Work "));
    ASSERT_TRUE(controller->canDelete());

    runTask(controller->deleteSaved());  // the question dismissed
    EXPECT_EQ(storedNames(), (QStringList{"Work", "Home"}));

    // Later is stored after the editor has read its list. The delete must work on a fresh read, or
    // it would take Later away along with Work.
    storeThemes({QStringLiteral("Work"), QStringLiteral("Home"), QStringLiteral("Later")});
    ui.answerConfirm(true);
    runTask(controller->deleteSaved());
    EXPECT_EQ(ui.callsOf(Kind::confirm).last().confirm.title, QStringLiteral("Delete saved theme?"));
    EXPECT_EQ(storedNames(), (QStringList{"Home", "Later"}));
    EXPECT_EQ(names(controller->state().savedThemes), (QStringList{"Home", "Later"}));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Theme deleted from this device."));

    controller->setThemeName(QStringLiteral("Home"));
    // Home is in the list and the question is agreed to, so the failing write is the one thing
    // that can stop this delete.
    store->failAll(Op::write);
    ui.answerConfirm(true);
    runTask(controller->deleteSaved());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Theme could not be deleted. Check device storage."));
    // The theme goes from the screen's list after the write has succeeded, not before, so a
    // failure leaves both names there.
    EXPECT_EQ(names(controller->state().savedThemes), (QStringList{"Home", "Later"}));
}

TEST_F(ThemeEditorController, ImportTakesValidFilesIntoThePreviewOnly)
{
    MailAppearance opening;
    opening.ghostMode = true;
    // The name goes in with spaces around it, and the editor is expected to show it trimmed.
    QByteArray withGhost = document(QStringLiteral(" Imported ")).toUtf8();
    // The extra line is spliced in before the palette key, which leaves the JSON valid and shows
    // that a ghost mode entry does not spoil an import.
    withGhost.replace("\"palette\"", "\"ghostMode\": true,\n    \"palette\"");
    // Trailing spaces are legal in JSON, so size is the one reason to refuse this file: the limit
    // is 65536 bytes and the padding alone is 65537.
    const QByteArray oversized = document(QStringLiteral("Big")).toUtf8() + QByteArray(65537, ' ');
    const QString importFailed = QStringLiteral("Choose a valid Quillet Pro theme JSON file, up to 64 KB.");
    // An empty size in a picked file means that the picker did not tell it, so the reading itself
    // has to notice the limit. The two cases with an absent file cover a told size over the limit
    // and one under it.
    const struct {
        const char* what;
        std::optional<UiPickedFile> file;
        std::optional<QString> notice;
        bool imported;
    } cases[] = {
        {"cancelled", std::nullopt, std::nullopt, false},
        {"a valid theme", UiPickedFile{writeFile("valid.json", withGhost), "valid.json", withGhost.size()},
         QStringLiteral("Imported into preview. Choose Apply when you are happy with it."), true},
        {"not a theme", UiPickedFile{writeFile("other.json", R"({"format":"other"})"), "other.json", {}}, importFailed,
         false},
        {"not UTF-8", UiPickedFile{writeFile("latin1.json", "{\"name\":\"\xE9\"}"), "latin1.json", {}}, importFailed,
         false},
        {"too large, size unknown", UiPickedFile{writeFile("big.json", oversized), "big.json", std::nullopt},
         importFailed, false},
        {"too large by its size", UiPickedFile{dir.filePath("absent.json"), "absent.json", 65537}, importFailed,
         false},
        {"unreadable", UiPickedFile{dir.filePath("absent.json"), "absent.json", 10}, importFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new editor for each case starts again from "My theme" and an unedited draft, so an
        // earlier import cannot be taken for this one's result.
        auto controller = openLoaded(opening);
        const MailAppearance before = controller->state().draft;
        // The port is shared by all cases and its notices pile up; the check below looks at those
        // added from here on.
        const qsizetype notices = ui.snackBarTexts().size();
        ui.answerOpenFile(c.file);
        runTask(controller->importTheme());
        EXPECT_FALSE(controller->state().busy);
        const QStringList shown = ui.snackBarTexts().mid(notices);
        EXPECT_EQ(shown, c.notice ? QStringList{*c.notice} : QStringList());
        if (c.imported) {
            EXPECT_EQ(controller->state().themeName, QStringLiteral("Imported"));
            EXPECT_EQ(controller->state().draft.font, MailFont::lora);
            EXPECT_TRUE(controller->state().draft.ghostMode);
        } else {
            EXPECT_EQ(controller->state().themeName, QStringLiteral("My theme"));
            // The whole draft is compared, so a refused file may not leave even part of its style
            // behind.
            EXPECT_EQ(controller->state().draft, before);
        }
    }
    // An import stops at the preview in every case: nothing is applied and nothing is saved.
    EXPECT_TRUE(applied.isEmpty());
    EXPECT_EQ(store->count(Op::write), 0);
}

TEST_F(ThemeEditorController, OneImportOrExportAtATimeAndNothingAfterClosing)
{
    auto controller = openLoaded();
    // The file picker stays open until release(), which keeps the first import under way while the
    // next calls are tried.
    ui.holdNext(Kind::openFile);
    const auto finished = std::make_shared<bool>(false);
    spawn(tracked(controller->importTheme(), finished));
    // The spawned import has run as far as the picker by now, so no waiting is needed to find it
    // busy.
    ASSERT_TRUE(controller->state().busy);
    // Both calls come back at once without opening a picker, as the counts below show; runTask()
    // would otherwise wait for an answer.
    runTask(controller->exportTheme());
    runTask(controller->importTheme());
    EXPECT_EQ(ui.count(Kind::saveFile), 0);
    EXPECT_EQ(ui.count(Kind::openFile), 1);

    const QByteArray valid = document(QStringLiteral("Late")).toUtf8();
    // The held picker is the latest call on the port, hence the last index.
    const qsizetype held = ui.calls().size() - 1;
    controller.reset();
    // The file is a valid theme, so the missing notice is due to the closed editor and not to a
    // refused import.
    ui.release(held, std::optional<UiPickedFile>(UiPickedFile{writeFile("late.json", valid), "late.json", {}}));
    ASSERT_TRUE(testutil::waitUntil([&] { return *finished; }));
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

TEST_F(ThemeEditorController, ExportHandsTheDocumentToTheSavePicker)
{
    auto controller = openLoaded();
    controller->setThemeName(QStringLiteral("  Work "));
    ui.answerSaveFile(dir.filePath("Work.json"));
    runTask(controller->exportTheme());
    ASSERT_EQ(ui.count(Kind::saveFile), 1);
    const UiSaveFileRequest request = ui.callsOf(Kind::saveFile)[0].saveFile;
    EXPECT_EQ(request.suggestedName, QStringLiteral("My-theme.quillet-theme.json"));
    EXPECT_TRUE(request.nameFilters.isEmpty());
    // The bytes given to the picker are decoded again, which shows that the export can be imported
    // and that its name is trimmed.
    const auto [appearance, name] = MailThemeDocument::decode(QString::fromUtf8(request.bytes));
    EXPECT_EQ(name, QStringLiteral("Work"));
    EXPECT_EQ(appearance.custom, controller->custom());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{"Theme exported. It contains appearance settings only."});
    EXPECT_FALSE(controller->state().busy);

    // No answer is queued for this second export, so it ends as cancelled and adds no notice.
    runTask(controller->exportTheme());  // cancelled
    EXPECT_EQ(ui.snackBarTexts().size(), 1);

    controller->setThemeName(QStringLiteral(" "));
    runTask(controller->exportTheme());
    // Still 2 after three exports: a blank name fails before the picker opens.
    EXPECT_EQ(ui.count(Kind::saveFile), 2);
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Theme could not be exported. Check its name and try again."));
    EXPECT_FALSE(controller->state().busy);
}

// An export onto a full disk, under a new name or over a file: the screen says
// the theme was not exported, and an earlier file stays as it was.
TEST_F(ThemeEditorController, AnExportOntoAFullDiskSaysItFailedAndKeepsTheEarlierFile)
{
    // Stands first because a skip returns from the test body, before there is a disk to mount.
    QP_REQUIRE_SMALL_DISK();
    auto controller = openLoaded();
    // The checks below read the target from disk, so the port has to write what the export hands
    // it.
    ui.writeSaves();
    // 65536 bytes make 16 blocks of 4096.
    SmallDisk disk(64 * 1024);
    const QString target = disk.filePath(QStringLiteral("Work.quillet-theme.json"));
    const QByteArray earlier = document(QStringLiteral("Earlier")).toUtf8();
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "over a file" : "as a new file");
        // Removes the filler and the last pass's file, which gives putFile() room again. The
        // earlier file must be in place before fill(), as nothing can be written after it.
        disk.clear();
        if (replacing)
            SmallDisk::putFile(target, earlier);
        disk.fill();
        ui.answerSaveFile(target);
        runTask(controller->exportTheme());
        EXPECT_EQ(ui.snackBarTexts().last(), Controller::exportFailedText);
        EXPECT_FALSE(controller->state().busy);
        // The earlier file must be the same byte for byte; where there was none, no empty or
        // partial file may be left behind.
        EXPECT_EQ(SmallDisk::fileBytes(target), replacing ? std::optional(earlier) : std::nullopt);
    }
    // With the filler gone the same editor exports again, this time over the earlier file from the
    // second pass, so the failure has left nothing stuck.
    disk.makeRoom();
    ui.answerSaveFile(target);
    runTask(controller->exportTheme());
    EXPECT_EQ(ui.snackBarTexts().last(), Controller::exportedText);
    EXPECT_EQ(SmallDisk::fileBytes(target), controller->document().toUtf8());
}

TEST_F(ThemeEditorController, ColorTextsAndTheColorDialog)
{
    // Accepted is a # with exactly six hex digits in either case, with spaces around it ignored.
    // The result gets a full alpha: #a1b2c3 becomes 0xFFA1B2C3. Eight digits are refused and not
    // read as a colour with its own alpha.
    const struct {
        const char* text;
        std::optional<MailColor> color;
    } cases[] = {
        {"  #a1b2c3 ", 0xFFA1B2C3}, {"#A1B2C3", 0xFFA1B2C3}, {"#a1b2c", std::nullopt},
        {"a1b2c3", std::nullopt},   {"#a1b2c3d4", std::nullopt}, {"#ggg000", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Controller::parseColorText(QString::fromLatin1(c.text)), c.color) << c.text;

    auto controller = openLoaded();
    // The answer is wrapped as a MailColor explicitly, because a bare number could have another
    // type than the one the dialog's result is expected to have.
    ui.answerViewDialog(mailThemeColorDialogName, MailColor(0xFFA1B2C3));
    runTask(controller->chooseColor(MailThemeColorField::readerBackground));
    // any_cast throws when the arguments hold another type, so this line also checks what the
    // dialog is given.
    const auto request = std::any_cast<MailThemeColorRequest>(ui.callsOf(Kind::viewDialog)[0].view.arguments);
    EXPECT_EQ(request.label, QStringLiteral("Email paper"));
    EXPECT_EQ(request.color, 0xFFFFFFFFu);
    EXPECT_EQ(controller->custom().readerBackground, 0xFFA1B2C3u);

    runTask(controller->chooseColor(MailThemeColorField::accent));  // cancelled
    // The accent is still the one a fresh editor starts with, #5263DC.
    EXPECT_EQ(controller->custom().accent, 0xFF5263DCu);

    // A colour that comes back after the editor closed is dropped.
    ui.holdNext(Kind::viewDialog);
    const auto finished = std::make_shared<bool>(false);
    spawn(tracked(controller->chooseColor(MailThemeColorField::accent), finished));
    const qsizetype held = ui.calls().size() - 1;
    // The editor goes while its colour dialog is open; the release below then resumes a coroutine
    // without a controller.
    controller.reset();
    ui.release(held, MailColor(0xFF000000));
    // No state is left to look at, so the check is that the task comes to its end.
    EXPECT_TRUE(testutil::waitUntil([&] { return *finished; }));
}

}  // namespace
