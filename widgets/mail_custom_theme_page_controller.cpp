/*
 * Keeps one draft appearance and changes it by replacement: the style and layout setters store a
 * modified copy in _state.draft and emit changed(), so a view can read the state again. load() has
 * to read the stored JSON, or record it as unreadable, before save() goes on, and both saving and
 * deleting read storage again before they write. Stored themes, imports and exports all go through
 * MailThemeDocument, and draftFrom() turns a decoded appearance into a draft. The saving flag
 * keeps saves and deletes apart, the busy flag imports and exports. The coroutines hold a QPointer
 * to notice a controller destroyed while they waited.
 */
#include "widgets/mail_custom_theme_page_controller.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "core/worker.h"
#include "data/appearance/mail_theme_document.h"
#include "ui/ui_port.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

// All saved themes live in one value under this key, so with another key the themes already on a
// device would no longer be found.
const QString MailCustomThemePageController::storageKey = QStringLiteral("vorn_mail.custom_themes.v1");
const QString MailCustomThemePageController::defaultName = QStringLiteral("My theme");
const QString MailCustomThemePageController::exportFileName = QStringLiteral("My-theme.quillet-theme.json");
const QString MailCustomThemePageController::appliedText = QStringLiteral("Theme applied.");
const QString MailCustomThemePageController::savedText = QStringLiteral("Theme saved on this device.");
const QString MailCustomThemePageController::saveFailedText =
    QStringLiteral("Theme could not be saved. Check its name and device storage.");
// The 20 is written out in the text, so it has to change together with maxSavedThemes.
const QString MailCustomThemePageController::limitText =
    QStringLiteral("You can save up to 20 themes. Choose an existing name to replace it.");
const QString MailCustomThemePageController::deletedText = QStringLiteral("Theme deleted from this device.");
const QString MailCustomThemePageController::deleteFailedText =
    QStringLiteral("Theme could not be deleted. Check device storage.");
const QString MailCustomThemePageController::exportedText =
    QStringLiteral("Theme exported. It contains appearance settings only.");
const QString MailCustomThemePageController::exportFailedText =
    QStringLiteral("Theme could not be exported. Check its name and try again.");
const QString MailCustomThemePageController::importedText =
    QStringLiteral("Imported into preview. Choose Apply when you are happy with it.");
// One text covers all import failures: a file that cannot be opened, is too large, is not UTF-8 or
// does not decode. The size is written out here, while the check uses MailThemeDocument::maxBytes.
const QString MailCustomThemePageController::importFailedText =
    QStringLiteral("Choose a valid Quillet Pro theme JSON file, up to 64 KB.");
const QString MailCustomThemePageController::colorFormatText = QStringLiteral("Use a six-digit hex color.");
const QString MailCustomThemePageController::unreadableText = QStringLiteral("Saved themes could not be read.");

namespace {

// Each MailThemeColorField value needs a row: chooseColor() looks its row up here and uses the
// result without testing for a miss.
constexpr MailThemeColorRow kColorRows[] = {
    {MailThemeColorField::background, "App background", "theme-color-background"},
    {MailThemeColorField::surface, "Card background", "theme-color-surface"},
    {MailThemeColorField::accent, "Accent color", "theme-color-accent"},
    {MailThemeColorField::text, "App text", "theme-color-text"},
    {MailThemeColorField::readerBackground, "Email paper", "theme-color-reader-background"},
    {MailThemeColorField::readerText, "Email text", "theme-color-reader-text"},
};

// The ranges are more than hints for the sliders, because setSlider() clamps to them. Each
// MailThemeSliderField value needs a row, as the lookup there expects a hit.
constexpr MailThemeSliderRow kSliderRows[] = {
    {MailThemeSliderField::textScale, "Interface size", 0.85, 1.3, "theme-slider-text-scale"},
    {MailThemeSliderField::bodySize, "Email font size", 13, 24, "theme-slider-body-size"},
    {MailThemeSliderField::lineHeight, "Email line spacing", 1.25, 2, "theme-slider-line-height"},
    {MailThemeSliderField::radius, "Card corners", 0, 28, "theme-slider-radius"},
    {MailThemeSliderField::readerWidth, "Reading width", 560, 1100, "theme-slider-reader-width"},
};

// The file is read in blocks and given up as soon as it passes the limit, so
// a large file is never read whole.
QByteArray readThemeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemException(QStringLiteral("Could not open the theme file"));
    QByteArray bytes;
    for (;;) {
        const QByteArray block = file.read(16 * 1024);
        // An empty block means either the end of the file or a read error; the check after the
        // loop tells them apart.
        if (block.isEmpty())
            break;
        // The size is tested after appending, so a file of exactly maxBytes passes and one byte
        // more throws. The buffer never grows beyond the limit by more than one 16 KB block.
        bytes.append(block);
        if (bytes.size() > MailThemeDocument::maxBytes)
            throw FormatException(QStringLiteral("Theme file is too large"));
    }
    // Without this check a read that broke off halfway would be returned as if it were the
    // complete file.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemException(QStringLiteral("Could not read the theme file"));
    return bytes;
}

// The saved theme of that name, or end.
template <class Themes>
auto themeNamed(Themes& themes, const QString& name)
{
    // Names must match exactly, including case, and spaces are not trimmed here, so callers pass a
    // trimmed name. As a template it gives a writable iterator for a mutable list and a const one
    // for a const list.
    return std::find_if(themes.begin(), themes.end(), [&](const MailSavedTheme& theme) { return theme.name == name; });
}

}  // namespace

MailCustomThemePageController::MailCustomThemePageController(MailCustomThemePageArguments arguments,
                                                             SecureStorePtr store, UiPort* ui, QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)), _store(std::move(store)), _ui(ui)
{
    // custom() dereferences the optional style without a check, so the draft gets one from
    // readerStyle() right away. This reads _arguments and not the parameter, which has been moved
    // from by now.
    _state.draft = _arguments.appearance.copyWith({.custom = _arguments.appearance.readerStyle()});
    _state.themeName = defaultName;
}

std::span<const MailThemeColorRow> MailCustomThemePageController::colorRows() { return kColorRows; }
std::span<const MailThemeSliderRow> MailCustomThemePageController::sliderRows() { return kSliderRows; }

MailColor MailCustomThemePageController::colorOf(const MailCustomStyle& style, MailThemeColorField field)
{
    switch (field) {
    case MailThemeColorField::background: return style.background;
    case MailThemeColorField::surface: return style.surface;
    case MailThemeColorField::accent: return style.accent;
    case MailThemeColorField::text: return style.text;
    case MailThemeColorField::readerBackground: return style.readerBackground;
    case MailThemeColorField::readerText: return style.readerText;
    }
    // The switch handles each enumerator, so this is reached only for a value outside the enum.
    return style.background;
}

MailCustomStyle MailCustomThemePageController::withColor(const MailCustomStyle& style, MailThemeColorField field,
                                                         MailColor color)
{
    // Only the field set here is meant to change; the others stay unset in the change set given to
    // copyWith().
    MailCustomStyle::Changes changes;
    switch (field) {
    case MailThemeColorField::background: changes.background = color; break;
    case MailThemeColorField::surface: changes.surface = color; break;
    case MailThemeColorField::accent: changes.accent = color; break;
    case MailThemeColorField::text: changes.text = color; break;
    case MailThemeColorField::readerBackground: changes.readerBackground = color; break;
    case MailThemeColorField::readerText: changes.readerText = color; break;
    }
    return style.copyWith(changes);
}

std::optional<MailColor> MailCustomThemePageController::parseColorText(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^#[a-fA-F0-9]{6}$"));
    // Trimming comes before the match because the pattern is anchored at both ends. " #1a2B3c "
    // passes, while "#abc" and "1a2B3c" give no colour.
    const QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch())
        return std::nullopt;
    // mid(1) drops the "#", the rest is read as hexadecimal and the top byte is set to make the
    // colour opaque: "#1a2B3c" becomes 0xFF1A2B3C. The conversion needs no error check, since the
    // pattern admits only six hex digits.
    return 0xFF000000u | trimmed.mid(1).toUInt(nullptr, 16);
}

QList<MailSavedTheme> MailCustomThemePageController::decodeSavedThemes(const QString& text)
{
    const Json object = parseJson(text);
    // Text that is JSON but not an object, such as "[]" or "42", has to throw, because load() then
    // records it as unreadable instead of showing an empty list.
    if (!object.is_object())
        throw FormatException(QStringLiteral("Saved themes are not an object"));
    QList<MailSavedTheme> themes;
    int taken = 0;
    for (const auto& [key, value] : object.items()) {
        // Each entry counts, even one that is skipped below. If 3 of the first 20 do not decode,
        // 17 themes come back and the 21st is not looked at.
        if (taken++ >= maxSavedThemes)
            break;
        if (!value.is_string())
            continue;
        const QString document = qstr(value.get_ref<const std::string&>());
        QString name;
        try {
            // The name comes from inside the document, not from the JSON key, so the list shows
            // the document's own name even where the two differ.
            name = MailThemeDocument::decode(document).second;
        } catch (const std::exception&) {
            // One bad document costs only its own entry; the remaining ones are still read.
            continue;
        }
        const auto same = themeNamed(themes, name);
        if (same != themes.end())
            same->document = document;
        else
            themes.append({name, document});
    }
    return themes;
}

QString MailCustomThemePageController::encodeSavedThemes(const QList<MailSavedTheme>& themes)
{
    // Names become the object's keys, so two themes with equal names would end up as one entry
    // holding the later document.
    Json object = Json::object();
    for (const MailSavedTheme& theme : themes)
        object[toStdString(theme.name)] = toStdString(theme.document);
    return jsonText(object);
}

MailAppearance MailCustomThemePageController::draftFrom(const MailAppearance& appearance) const
{
    // Ghost Mode is taken from the appearance the editor was opened with, so loading or importing
    // a theme cannot switch it. Setting custom to the reading style keeps custom() valid for
    // themes without a custom style.
    return appearance.copyWith({.ghostMode = _arguments.appearance.ghostMode, .custom = appearance.readerStyle()});
}

QCoro::Task<QList<MailSavedTheme>> MailCustomThemePageController::readStored()
{
    const SecureStorePtr store = _store;
    const std::optional<QString> text = co_await store->read(storageKey);
    // Nothing stored is a normal first use and gives an empty list; text that is not a JSON object
    // throws to the caller instead.
    if (!text)
        co_return QList<MailSavedTheme>{};
    co_return decodeSavedThemes(*text);
}

QCoro::Task<void> MailCustomThemePageController::load()
{
    // The screen can close while the read is pending. The pointer then turns null, and _state is
    // touched only after testing it.
    const QPointer<MailCustomThemePageController> self(this);
    const SecureStorePtr store = _store;
    std::optional<QString> text;
    try {
        text = co_await store->read(storageKey);
    } catch (...) {
        // The store itself failed: what it holds may be fine, so saving stays
        // refused and nothing unread is written over.
        if (self) {
            _state.savedThemesFailed = true;
            update();
        }
        co_return;
    }
    if (!self)
        co_return;
    // Decoding has its own try block because its failure means something else: the store works,
    // but its content is not a set of themes. That case may be replaced later, a failed read may
    // not.
    try {
        _state.savedThemes = text ? decodeSavedThemes(*text) : QList<MailSavedTheme>{};
        _state.savedThemesRead = true;
        _state.savedThemesFailed = false;
        _state.unreadableSavedThemes.reset();
    } catch (...) {
        _state.savedThemesFailed = true;
        // Keeping the exact text does two things: canSave() becomes true, and storedForSave() can
        // later tell whether the stored value is still the one reported. The list keeps its
        // earlier content, since decoding throws before the assignment.
        _state.unreadableSavedThemes = text;
    }
    update();
}

QCoro::Task<std::optional<QList<MailSavedTheme>>> MailCustomThemePageController::storedForSave(QString name)
{
    if (!_state.unreadableSavedThemes) {
        // What is stored now, not what this screen read when it opened.
        co_return co_await readStored();
    }
    const QPointer<MailCustomThemePageController> self(this);
    // Copied before the dialog opens, as the state can change or disappear while the user decides.
    const QString unreadable = *_state.unreadableSavedThemes;
    const SecureStorePtr store = _store;
    const std::optional<QString> choice = co_await _ui->showMailDialog(UiDialogRequest{
        .title = QStringLiteral("Replace unreadable saved themes?"),
        .text = unreadableText
                + QStringLiteral(" Saving \u201c%1\u201d replaces them; what they held cannot be recovered.").arg(name),
        .actions = {UiAction{.value = QStringLiteral("cancel"), .label = QStringLiteral("Cancel"),
                             .objectName = QStringLiteral("theme-replace-unreadable-cancel")},
                    UiAction{.value = QStringLiteral("replace"), .label = QStringLiteral("Replace"),
                             .emphasis = UiAction::Emphasis::filled,
                             .objectName = QStringLiteral("theme-replace-unreadable-confirm")}},
        .objectName = QStringLiteral("theme-replace-unreadable-dialog"),
    });
    // A dialog closed without an answer gives an empty optional, which also differs from
    // "replace", so it counts as keeping the stored value.
    if (choice != QStringLiteral("replace") || !self)
        co_return std::nullopt;
    // Only the value the user was told about is replaced; themes another
    // window stored since are kept.
    const std::optional<QString> current = co_await store->read(storageKey);
    // If "[]" was reported and storage still holds "[]", or nothing by now, the save starts from
    // an empty list.
    if (!current || *current == unreadable)
        co_return QList<MailSavedTheme>{};
    // The value changed while the dialog was open. If it now holds themes, they are merged into
    // the save; if it is again not an object, this throws and save() reports a failure without
    // writing.
    co_return decodeSavedThemes(*current);
}

void MailCustomThemePageController::edit(const MailCustomStyle& custom)
{
    _state.draft = _state.draft.copyWith({.custom = custom});
    update();
}

void MailCustomThemePageController::setThemeName(const QString& name)
{
    // The answer is taken before and after the change. With "Dark" saved, typing the "k" after
    // "Dar" makes it deletable and emits changed(); going from "My" to "My t" emits nothing.
    const bool couldDelete = canDelete();
    _state.themeName = name;
    // Only what the name enables is rebuilt; the field keeps its cursor.
    if (couldDelete != canDelete())
        update();
}

void MailCustomThemePageController::setFont(MailFont font)
{
    _state.draft = _state.draft.copyWith({.font = font});
    update();
}

void MailCustomThemePageController::setReadingFont(MailFont font)
{
    // The font is stored as a family name in the custom style, which readingFont() maps back to a
    // MailFont. setFont() changes the app font instead and leaves this one alone.
    edit(custom().copyWith({.bodyFontFamily = mailFontFamily(font)}));
}

void MailCustomThemePageController::setLayout(MailLayout layout)
{
    _state.draft = _state.draft.copyWith({.layout = layout});
    update();
}

void MailCustomThemePageController::setReaderLayout(MailReaderLayout layout)
{
    edit(custom().copyWith({.readerLayout = layout}));
}

void MailCustomThemePageController::setCardStyle(MailCardStyle style) { edit(custom().copyWith({.cardStyle = style})); }

void MailCustomThemePageController::setSlider(MailThemeSliderField field, double value)
{
    const auto row = std::find_if(std::begin(kSliderRows), std::end(kSliderRows),
                                  [field](const MailThemeSliderRow& r) { return r.field == field; });
    // Values outside the row's range are pulled to its nearest end, so a line height of 2.4 is
    // stored as 2 and a radius of -4 as 0.
    value = std::clamp(value, row->minimum, row->maximum);
    MailCustomStyle::Changes changes;
    switch (field) {
    case MailThemeSliderField::textScale: changes.textScale = value; break;
    case MailThemeSliderField::bodySize: changes.bodySize = value; break;
    case MailThemeSliderField::lineHeight: changes.lineHeight = value; break;
    case MailThemeSliderField::radius: changes.radius = value; break;
    case MailThemeSliderField::readerWidth: changes.readerWidth = value; break;
    }
    edit(custom().copyWith(changes));
}

double MailCustomThemePageController::sliderValue(MailThemeSliderField field) const
{
    const MailCustomStyle& style = custom();
    switch (field) {
    case MailThemeSliderField::textScale: return style.textScale;
    case MailThemeSliderField::bodySize: return style.bodySize;
    case MailThemeSliderField::lineHeight: return style.lineHeight;
    case MailThemeSliderField::radius: return style.radius;
    case MailThemeSliderField::readerWidth: return style.readerWidth;
    }
    return 0;
}

QString MailCustomThemePageController::sliderValueText(MailThemeSliderField field) const
{
    // Two decimals are used for all sliders, whatever their scale: 0.85 gives "0.85" and a body
    // size of 24 gives "24.00".
    return QString::number(sliderValue(field), 'f', 2);
}

QString MailCustomThemePageController::sliderCaption(const MailThemeSliderRow& row) const
{
    return QString::fromUtf8(row.title) + QStringLiteral(" \u00b7 ") + sliderValueText(row.field);
}

MailFont MailCustomThemePageController::readingFont() const
{
    if (const std::optional<QString>& family = custom().bodyFontFamily)
        if (const std::optional<MailFont> font = mailFontByFamily(*family))
            return *font;
    // Reached when no reading family is set, or when it is set but matches no known font. The
    // reading font then follows the app font.
    return _state.draft.font;
}

QString MailCustomThemePageController::document() const
{
    const QString name = _state.themeName.trimmed();
    // The length is measured after trimming and in UTF-16 units, so a character outside the basic
    // plane counts as two. The exception ends up as the failure notice in save() and
    // exportTheme().
    if (name.isEmpty() || name.size() > MailThemeDocument::maxNameLength)
        throw ArgumentError(QStringLiteral("A theme name has 1 to 60 characters"));
    return MailThemeDocument::encode(name, _state.draft);
}

bool MailCustomThemePageController::canDelete() const
{
    const QString name = _state.themeName.trimmed();
    // It goes through canSave(), so deleting is also off while a save or another delete runs. The
    // search uses the list in memory, not the store.
    return canSave() && themeNamed(_state.savedThemes, name) != _state.savedThemes.end();
}

void MailCustomThemePageController::apply()
{
    // The callback gets the whole draft, not just its custom style. Nothing is written to the
    // secure store here.
    if (_arguments.onApply)
        _arguments.onApply(_state.draft);
    _ui->notice(appliedText);
}

QCoro::Task<void> MailCustomThemePageController::save()
{
    if (!canSave())
        co_return;
    const QPointer<MailCustomThemePageController> self(this);
    UiPort* ui = _ui;
    const SecureStorePtr store = _store;
    // Set before the first await, so a second call made while a dialog is open stops at canSave().
    _state.saving = true;
    update();
    try {
        // Text and name are fixed before any dialog opens, so edits made while the user is
        // deciding do not get into this save. A bad name throws here, before anything is read or
        // written.
        const QString text = document();
        const QString name = _state.themeName.trimmed();
        const bool replacing = themeNamed(_state.savedThemes, name) != _state.savedThemes.end();
        // This early check uses the list in memory to spare the user a pointless read: with 20
        // themes a new name is refused, while an existing one goes on because the count stays the
        // same.
        if (!replacing && _state.savedThemes.size() >= maxSavedThemes) {
            _endSaving();
            ui->notice(limitText);
            co_return;
        }
        if (replacing) {
            const std::optional<QString> choice = co_await ui->showMailDialog(UiDialogRequest{
                .title = QStringLiteral("Replace saved theme?"),
                .text = name,
                .actions = {UiAction{.value = QStringLiteral("cancel"), .label = QStringLiteral("Cancel"),
                                     .objectName = QStringLiteral("theme-replace-cancel")},
                            UiAction{.value = QStringLiteral("replace"), .label = QStringLiteral("Replace"),
                                     .emphasis = UiAction::Emphasis::filled,
                                     .objectName = QStringLiteral("theme-replace-confirm")}},
                .objectName = QStringLiteral("theme-replace-dialog"),
            });
            // Any outcome but "replace", a closed dialog included, ends the save without a notice
            // and leaves storage as it was.
            if (choice != QStringLiteral("replace")) {
                if (self)
                    _endSaving();
                co_return;
            }
        }
        std::optional<QList<MailSavedTheme>> stored = co_await storedForSave(name);
        if (!stored) {
            if (self)
                _endSaving();
            co_return;
        }
        QList<MailSavedTheme> merged = std::move(*stored);
        const auto same = themeNamed(merged, name);
        if (same != merged.end()) {
            same->document = text;
        } else if (merged.size() >= maxSavedThemes) {
            if (self) {
                // The store was fuller than the list on screen, for example 19 shown but 20
                // stored. Showing the list just read lets the user see which names can be
                // replaced.
                _state.savedThemes = merged;
                _endSaving();
                ui->notice(limitText);
            }
            co_return;
        } else {
            merged.append({name, text});
        }
        co_await store->write(storageKey, encodeSavedThemes(merged));
        if (self) {
            // The state follows only after the write succeeded, so a failed write does not show a
            // theme that was not stored. Clearing the unreadable text ends the replace question
            // for later saves.
            _state.savedThemes = std::move(merged);
            _state.savedThemesRead = true;
            _state.savedThemesFailed = false;
            _state.unreadableSavedThemes.reset();
            _endSaving();
            ui->notice(savedText);
        }
    } catch (...) {
        if (self) {
            _endSaving();
            ui->notice(saveFailedText);
        }
    }
}

QCoro::Task<void> MailCustomThemePageController::deleteSaved()
{
    if (!canDelete())
        co_return;
    const QPointer<MailCustomThemePageController> self(this);
    UiPort* ui = _ui;
    const SecureStorePtr store = _store;
    // The name is fixed before the question, so the theme deleted is the one the dialog showed,
    // even if the name field changes meanwhile.
    const QString name = _state.themeName.trimmed();
    _state.saving = true;
    update();
    // Shared by the cancelled, finished and failed paths, so that saving is cleared on each of
    // them while the controller exists.
    const auto done = [&] {
        if (self)
            _endSaving();
    };
    const bool confirmed = co_await ui->confirm(UiConfirmRequest{
        .title = QStringLiteral("Delete saved theme?"),
        .text = name,
        .confirmLabel = QStringLiteral("Delete"),
        .destructive = true,
        .objectName = QStringLiteral("theme-delete-dialog"),
    });
    if (!confirmed) {
        done();
        co_return;
    }
    try {
        QList<MailSavedTheme> remaining = co_await readStored();
        // Removing from the list just read, not from the one in memory, keeps themes stored since
        // the screen opened. If the name is already gone, nothing is removed and the delete still
        // succeeds.
        remaining.removeIf([&](const MailSavedTheme& theme) { return theme.name == name; });
        co_await store->write(storageKey, encodeSavedThemes(remaining));
        // The list is replaced before done() emits changed(), so the view redraws once with the
        // theme gone and the controls enabled.
        if (self)
            _state.savedThemes = std::move(remaining);
        done();
        if (self)
            ui->notice(deletedText);
    } catch (...) {
        done();
        if (self)
            ui->notice(deleteFailedText);
    }
}

void MailCustomThemePageController::_endSaving()
{
    _state.saving = false;
    update();
}

void MailCustomThemePageController::loadSaved(const QString& name)
{
    const auto saved = themeNamed(_state.savedThemes, name);
    if (saved == _state.savedThemes.end())
        return;
    try {
        // Decoding comes before the assignments, so a document that throws leaves both the name
        // and the draft unchanged.
        const auto [appearance, documentName] = MailThemeDocument::decode(saved->document);
        _state.themeName = name;
        _state.draft = draftFrom(appearance);
        update();
    } catch (...) {
        // Listed themes decoded when they were read; a failure here changes nothing.
    }
}

QCoro::Task<void> MailCustomThemePageController::exportTheme()
{
    // Only import and export share this flag; a running save does not block an export.
    if (_state.busy)
        co_return;
    const QPointer<MailCustomThemePageController> self(this);
    UiPort* ui = _ui;
    _state.busy = true;
    update();
    try {
        // The file's content is built before the dialog opens and so holds the draft as it was at
        // that moment. An invalid name throws here, and no dialog appears.
        const QByteArray bytes = document().toUtf8();
        const std::optional<QString> path = co_await ui->saveFile(UiSaveFileRequest{
            .title = QStringLiteral("Export theme"),
            .suggestedName = exportFileName,
            .bytes = bytes,
        });
        // No path means the user cancelled, which is neither success nor failure and gets no
        // notice.
        if (path && self)
            ui->notice(exportedText);
    } catch (...) {
        if (self)
            ui->notice(exportFailedText);
    }
    if (!self)
        co_return;
    _state.busy = false;
    update();
}

QCoro::Task<void> MailCustomThemePageController::importTheme()
{
    if (_state.busy)
        co_return;
    const QPointer<MailCustomThemePageController> self(this);
    UiPort* ui = _ui;
    _state.busy = true;
    update();
    try {
        const std::optional<UiPickedFile> file =
            co_await ui->pickFileToOpen(UiOpenFileRequest{.title = QStringLiteral("Import theme")});
        if (file) {
            // The picker may not report a size. When it does, a large file is refused before it is
            // opened; otherwise readThemeFile() enforces the same limit while reading.
            if (file->size && *file->size > MailThemeDocument::maxBytes)
                throw FormatException(QStringLiteral("Theme file is too large"));
            const QString path = file->path;
            // The lambda owns a copy of the path, so the read depends on neither the controller
            // nor this coroutine's locals.
            const QByteArray bytes = co_await runOnWorker([path] { return readThemeFile(path); });
            // Strict decoding refuses bytes that are not valid UTF-8 instead of letting altered
            // text reach the theme decoder.
            const std::optional<QString> text = decodeStrictUtf8(bytes);
            if (!text)
                throw FormatException(QStringLiteral("Theme file is not UTF-8"));
            const auto [appearance, name] = MailThemeDocument::decode(*text);
            if (!self)
                co_return;
            _state.themeName = name;
            // Name and draft change only after the whole file has decoded, so a bad file leaves
            // the preview as it was. The view hears of it through the update at the end, together
            // with the cleared busy flag.
            _state.draft = draftFrom(appearance);
            ui->notice(importedText);
        }
    } catch (...) {
        if (self)
            ui->notice(importFailedText);
    }
    if (!self)
        co_return;
    _state.busy = false;
    update();
}

QCoro::Task<void> MailCustomThemePageController::chooseColor(MailThemeColorField field)
{
    const QPointer<MailCustomThemePageController> self(this);
    const auto row = std::find_if(std::begin(kColorRows), std::end(kColorRows),
                                  [field](const MailThemeColorRow& r) { return r.field == field; });
    // The dialog's own closing transition is awaited before the answer comes back.
    const std::any answer = co_await _ui->openDialog(UiViewRequest{
        mailThemeColorDialogName,
        MailThemeColorRequest{.label = QString::fromUtf8(row->label), .color = colorOf(custom(), field)},
    });
    const auto* color = std::any_cast<MailColor>(&answer);
    // The pointer form of any_cast gives null for an empty answer or another type, so a cancelled
    // dialog changes nothing and does not throw.
    if (!color || !self)
        co_return;
    // custom() is read again after the dialog, so other style changes made while it was open are
    // kept. The top byte is forced on, which makes an answer of 0x00336699 become 0xFF336699.
    edit(withColor(custom(), field, 0xFF000000u | *color));
}
