/*
 * Keeps the state of one message body and works out the box it is drawn in. A different HTML body,
 * or setting remote images on or off, goes through sanitize(), which marks the state as running
 * and starts a coroutine on a copy of the HTML. When that coroutine ends it writes its result into
 * _state and emits changed(). _run numbers the runs, so a result counts only while its number is
 * still the current one.
 */
#include "widgets/mail_message_body_controller.h"

#include "core/async.h"
#include "data/mail/html/html_sanitizer.h"
#include "data/mail/reading/mail_links.h"
#include "ui/ui_port.h"

#include <QPointer>

MailBodyBoxStyle mailBodyBoxStyle(const MailAppearance& appearance, bool lightPaperInForce, int windowWidth,
                                  MailPlatform platform)
{
    const MailCustomStyle style = appearance.readerStyle();
    MailBodyBoxStyle box;
    if (style.readerLayout != MailReaderLayout::original) {
        // The window width is tested before the layout: spacious gets 14 at 599 pixels and 32 at
        // 600.
        box.margin = windowWidth < 600 ? 14 : style.readerLayout == MailReaderLayout::spacious ? 32 : 24;
        box.radius = style.radius;
        box.border = true;
    }
    box.paper = lightPaperInForce ? kLightPaper : style.readerBackground;
    box.ink = lightPaperInForce ? kLightPaperInk : style.readerInk();
    std::optional<MailFont> font;
    if (style.bodyFontFamily)
        font = mailFontByFamily(*style.bodyFontFamily);
    // The font is empty both when the style names no family and when the name is not found, so one
    // fallback covers both.
    box.fontFamily = mailFontFamilyForPlatform(font.value_or(appearance.font), platform);
    box.bodySize = style.bodySize;
    box.lineHeight = style.lineHeight;
    return box;
}

MailMessageBodyController::MailMessageBodyController(MailReadingServices services, Sanitizer sanitizer,
                                                     QObject* parent)
    : QObject(parent), _services(std::move(services)), _sanitizer(std::move(sanitizer))
{
    if (!_sanitizer)
        _sanitizer = &sanitizeMailHtmlAsync;
}

void MailMessageBodyController::setContent(const QString& text, const QString& html)
{
    // A blank body starts no run, so the count alone would not recognise it as already handled.
    const bool sameHtml = html == _state.html && (_state.sanitizations > 0 || html.trimmed().isEmpty());
    _state.text = text;
    if (sameHtml) {
        Q_EMIT changed();
        return;
    }
    _state.html = html;
    _state.showPlainText = false;
    _state.showImages = true;
    _state.lightPaper = false;
    _state.hasFormatted = !html.trimmed().isEmpty();
    _state.sanitized.clear();
    _state.formatted = Formatted::none;
    // Raised even when the new body is blank: with run 3 still going, _run becomes 4 and the old
    // body's result is dropped.
    ++_run;
    if (_state.hasFormatted)
        sanitize();
    Q_EMIT changed();
}

void MailMessageBodyController::setShowImages(bool show)
{
    if (!_state.hasFormatted)
        return;
    _state.showImages = show;
    // sanitize() copies showImages, so the switch has to be set before this call.
    sanitize();
    Q_EMIT changed();
}

void MailMessageBodyController::toggleLightPaper()
{
    _state.lightPaper = !_state.lightPaper;
    Q_EMIT changed();
}

void MailMessageBodyController::togglePlainText()
{
    _state.showPlainText = !_state.showPlainText;
    Q_EMIT changed();
}

void MailMessageBodyController::sanitize()
{
    const quint64 run = ++_run;
    _state.formatted = Formatted::running;
    _state.sanitized.clear();
    ++_state.sanitizations;
    const QPointer<MailMessageBodyController> self(this);
    // The coroutine works on captured copies, and self turns null if the controller is deleted
    // during the wait.
    spawn([self, run, sanitizer = _sanitizer, html = _state.html, images = _state.showImages]() -> QCoro::Task<void> {
        QString result;
        bool failed = false;
        try {
            result = co_await sanitizer(html, images);
        } catch (const std::exception&) {
            failed = true;  // too large or too complex: the plain text stands in
        }
        // Only the latest run of a view that is still there is shown.
        if (!self || self->_run != run)
            co_return;
        // A result of nothing but white space counts as unavailable, just like a failure.
        self->_state.formatted = failed || result.trimmed().isEmpty() ? Formatted::unavailable : Formatted::ready;
        self->_state.sanitized = failed ? QString() : result;
        Q_EMIT self->changed();
    });
}

void MailMessageBodyController::openLink(const QString& uri)
{
    const QPointer<MailMessageBodyController> self(this);
    spawn([self, uri, launcher = _services.openLink, ui = _services.ui]() -> QCoro::Task<void> {
        try {
            co_await openMailWebLink(launcher, uri);
        } catch (const std::exception&) {
            if (self && ui)
                ui->notice(QStringLiteral("Could not open this link."));
        }
    });
}
