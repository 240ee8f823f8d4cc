#pragma once

#include "data/appearance/mail_appearance.h"
#include "platform/secure_store.h"
#include "widgets/mail_custom_theme_page_arguments.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <span>

class UiPort;

// The colours of a custom style that the editor's rows change.
enum class MailThemeColorField { background, surface, accent, text, readerBackground, readerText };

struct MailThemeColorRow {
    MailThemeColorField field;
    const char* label;
    const char* key;  // the row's control key
};

// The reading numbers of a custom style that the editor's sliders change.
enum class MailThemeSliderField { textScale, bodySize, lineHeight, radius, readerWidth };

struct MailThemeSliderRow {
    MailThemeSliderField field;
    const char* title;
    double minimum;
    double maximum;
    const char* key;
};

// How the controller asks for a colour through the dialog registry:
// ui.openDialog({mailThemeColorDialogName, MailThemeColorRequest{...}})
// completes with the chosen MailColor (opaque), or an empty value.
inline const QString mailThemeColorDialogName = QStringLiteral("theme-color");

struct MailThemeColorRequest {
    QString label;
    MailColor color = 0xFF000000;
};

// A saved theme: the document's own name and the document text as stored.
struct MailSavedTheme {
    QString name;
    QString document;
    friend bool operator==(const MailSavedTheme&, const MailSavedTheme&) = default;
};

// The custom theme editor's behaviour: the draft and its name, the themes
// saved on this device, applying, saving, deleting, and theme files.
//
// Saving never writes over themes it has not read: it stays refused until the
// saved themes were read once, and it reads them again just before it writes,
// so a theme saved meanwhile (by another window of the program) is kept.
class MailCustomThemePageController : public QObject {
    Q_OBJECT
public:
    struct State {
        MailAppearance draft;  // always has a custom style
        QString themeName;
        QList<MailSavedTheme> savedThemes;  // in stored order
        bool busy = false;                  // an import or export runs
        bool savedThemesRead = false;       // the stored themes were read (or there were none)
        bool savedThemesFailed = false;     // reading them failed: "Saved themes could not be read."
        // The stored text when it is not saved themes at all ("not json",
        // "[]", "42"): a save may replace it, once the user confirms.
        std::optional<QString> unreadableSavedThemes;
        bool saving = false;                // a save or delete runs
    };

    static const QString storageKey;  // "vorn_mail.custom_themes.v1"
    static constexpr int maxSavedThemes = 20;
    static const QString defaultName;      // "My theme"
    static const QString exportFileName;   // "My-theme.quillet-theme.json"

    static const QString appliedText;
    static const QString savedText;
    static const QString saveFailedText;
    static const QString limitText;
    static const QString deletedText;
    static const QString deleteFailedText;
    static const QString exportedText;
    static const QString exportFailedText;
    static const QString importedText;
    static const QString importFailedText;
    static const QString colorFormatText;
    static const QString unreadableText;  // "Saved themes could not be read."

    MailCustomThemePageController(MailCustomThemePageArguments arguments, SecureStorePtr store, UiPort* ui,
                                  QObject* parent = nullptr);

    const State& state() const { return _state; }
    const MailCustomThemePageArguments& arguments() const { return _arguments; }
    const MailCustomStyle& custom() const { return *_state.draft.custom; }

    // Reads the saved themes. When that fails the list stays as it is and the
    // screen says so; saving stays refused while the store cannot be read,
    // and replaces a stored value that is not saved themes after asking.
    QCoro::Task<void> load();

    // Draft changes; each rebuilds the view.
    void edit(const MailCustomStyle& custom);
    void setThemeName(const QString& name);  // typing: no rebuild
    void setFont(MailFont font);
    void setReadingFont(MailFont font);
    void setLayout(MailLayout layout);
    void setReaderLayout(MailReaderLayout layout);
    void setCardStyle(MailCardStyle style);
    void setSlider(MailThemeSliderField field, double value);

    // The font the reading-font list shows: the one of the custom reader
    // family, else the app font.
    MailFont readingFont() const;
    double sliderValue(MailThemeSliderField field) const;
    // The value as the caption prints it: "1.00"
    QString sliderValueText(MailThemeSliderField field) const;
    // "Interface size · 1.00"
    QString sliderCaption(const MailThemeSliderRow& row) const;

    // The theme document of the trimmed name and the draft; throws
    // ArgumentError for an empty name or one over 60 characters.
    QString document() const;

    void apply();
    QCoro::Task<void> save();
    // Deletes the saved theme named in the name field, after asking.
    QCoro::Task<void> deleteSaved();
    // Puts a saved theme into the preview; nothing is applied or saved.
    void loadSaved(const QString& name);
    QCoro::Task<void> exportTheme();
    QCoro::Task<void> importTheme();
    // The colour dialog for one row; a colour that comes back after the
    // screen closed is dropped.
    QCoro::Task<void> chooseColor(MailThemeColorField field);

    bool canSave() const
    {
        return (_state.savedThemesRead || _state.unreadableSavedThemes) && !_state.saving;
    }
    // The name field names a saved theme that can be deleted now.
    bool canDelete() const;

    static std::span<const MailThemeColorRow> colorRows();
    static std::span<const MailThemeSliderRow> sliderRows();
    static MailColor colorOf(const MailCustomStyle& style, MailThemeColorField field);
    static MailCustomStyle withColor(const MailCustomStyle& style, MailThemeColorField field, MailColor color);
    // A colour typed in the dialog: "#" and six hexadecimal digits, spaces
    // around allowed; none for anything else.
    static std::optional<MailColor> parseColorText(const QString& text);
    // The saved themes a stored value holds: at most the first 20 entries,
    // documents that do not decode left out, a later equal name replacing an
    // earlier one in its place. Throws when the text is not a JSON object.
    static QList<MailSavedTheme> decodeSavedThemes(const QString& text);
    static QString encodeSavedThemes(const QList<MailSavedTheme>& themes);

Q_SIGNALS:
    void changed();

private:
    void _endSaving();
    void update() { Q_EMIT changed(); }
    // `appearance` with the opening appearance's Ghost Mode and its reading
    // style as custom style.
    MailAppearance draftFrom(const MailAppearance& appearance) const;
    // The stored themes as they are now; none stored is an empty list.
    QCoro::Task<QList<MailSavedTheme>> readStored();
    // What a save of `name` writes over: the stored themes, or, once the user
    // agreed to replace an unreadable value, nothing (or what another window
    // stored since). None when the user kept the unreadable value.
    QCoro::Task<std::optional<QList<MailSavedTheme>>> storedForSave(QString name);

    MailCustomThemePageArguments _arguments;
    SecureStorePtr _store;
    UiPort* _ui;
    State _state;
};
