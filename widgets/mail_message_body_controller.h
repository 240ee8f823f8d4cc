#pragma once

#include "data/appearance/mail_appearance.h"
#include "widgets/mail_reading_services.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

// How the body box of a message reads in the current appearance.
struct MailBodyBoxStyle {
    int margin = 0;       // inner margin
    double radius = 0;    // corner radius
    bool border = false;  // a 1-pixel line in the ink at 12 %
    MailColor paper = 0;
    MailColor ink = 0;
    QString fontFamily;
    double bodySize = 16;
    double lineHeight = 1.65;

    friend bool operator==(const MailBodyBoxStyle&, const MailBodyBoxStyle&) = default;
};

inline constexpr MailColor kLightPaper = 0xFFFFFEFB;
inline constexpr MailColor kLightPaperInk = 0xFF172033;

// The reading style's box: no margin, border or radius for the original
// layout; otherwise 32 (spacious) or 24 (paper, focused) from a 600-pixel
// window on and 14 below; light paper's own colours while it is in force;
// the reading font is the style's body font when it names one of the
// program's fonts, else the appearance's font, as the platform draws it.
MailBodyBoxStyle mailBodyBoxStyle(const MailAppearance& appearance, bool lightPaperInForce, int windowWidth,
                                  MailPlatform platform);

// The state of one message body view: the formatted part made safe on a
// worker and three switches of its own (remote images, light paper, plain
// text), never stored. A different HTML body starts again from images shown,
// original colours and the formatted view.
class MailMessageBodyController : public QObject {
    Q_OBJECT
public:
    using Sanitizer = std::function<QCoro::Task<QString>(QString html, bool allowRemoteImages)>;
    enum class Formatted { none, running, ready, unavailable };

    struct State {
        QString text;
        QString html;
        bool hasFormatted = false;  // the HTML body is not blank: switches and note are shown
        bool showPlainText = false;
        bool showImages = true;
        bool lightPaper = false;
        Formatted formatted = Formatted::none;
        QString sanitized;
        int sanitizations = 0;  // runs started for this view

        bool lightPaperInForce() const { return !showPlainText && lightPaper && hasFormatted; }
    };

    // `sanitizer` empty: sanitizeMailHtmlAsync, on a worker thread.
    explicit MailMessageBodyController(MailReadingServices services, Sanitizer sanitizer = {},
                                       QObject* parent = nullptr);

    const State& state() const { return _state; }
    const MailReadingServices& services() const { return _services; }

    // A new plain text alone changes only the text; a different HTML body
    // resets the switches and is made safe again.
    void setContent(const QString& text, const QString& html);
    // Sanitises again with or without remote images; an older run's result is dropped.
    void setShowImages(bool show);
    void toggleLightPaper();
    void togglePlainText();
    // A link of the message through the safe-link policy; any failure shows
    // "Could not open this link." while the view is still there.
    void openLink(const QString& uri);

Q_SIGNALS:
    void changed();

private:
    void sanitize();
    MailReadingServices _services;
    Sanitizer _sanitizer;
    State _state;
    quint64 _run = 0;
};
