/*
 * Works out a mail provider from an account's address and IMAP host, and paints it as a round
 * badge. The rules run in order and the first fit returns, so moving one can change the result.
 * The widget works out its style once, when it is built; a theme change only repaints it.
 */
#include "widgets/mail_account_badge.h"

#include "core/installation_settings.h"
#include "data/accounts/mail_provider_presets.h"
#include "ui/choice_sheet.h"
#include "ui/kit_theme.h"

#include <QPainter>

namespace {

QString presetImapHost(const char* id)
{
    const auto preset = mailProviderPresetById(QString::fromLatin1(id));
    return preset ? preset->imapHost.toLower() : QString();
}

}  // namespace

MailAccountBadgeStyle mailAccountBadgeStyle(const QString& email, const std::optional<QString>& imapHost)
{
    const QString address = email.trimmed().toLower();
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString domain = at < 0 ? QString() : address.mid(at + 1);
    const QString host = imapHost ? imapHost->toLower() : QString();
    // An unknown preset yields an empty host. Without the empty check, an account with no host
    // would match it.
    auto hostIs = [&host](const QString& known) { return !host.isEmpty() && host == known; };

    if (domain == QLatin1String("gmail.com") || domain == QLatin1String("googlemail.com")
        || hostIs(presetImapHost("gmail")))
        return {QStringLiteral("G"), 0xFF4285F4, QStringLiteral("Google")};
    if (domain.endsWith(QLatin1String("yahoo.com")) || domain == QLatin1String("ymail.com")
        || hostIs(presetImapHost("yahoo")))
        return {QStringLiteral("Y!"), 0xFF6001D2, QStringLiteral("Yahoo")};
    if (domain == QLatin1String("mail.com") || domain == QLatin1String("email.com") || hostIs(presetImapHost("mailcom")))
        return {QStringLiteral("@"), 0xFF0877B9, QStringLiteral("mail.com")};
    // Looks for part of the host name and leaves the address out of it.
    if (host.contains(QLatin1String("outlook")) || host.contains(QLatin1String("office365")))
        return {QStringLiteral("M"), 0xFF0877D1, QStringLiteral("Microsoft")};
    if (hostIs(InstallationSettings::current().defaultMailHost.toLower()))
        return {QStringLiteral("V"), 0xFFDF6A25, QStringLiteral("RudoDizo")};
    return {QStringLiteral("@"), std::nullopt, QStringLiteral("Custom email provider")};
}

MailAccountBadge::MailAccountBadge(const QString& email, const std::optional<QString>& imapHost, QWidget* parent)
    : QWidget(parent), _style(mailAccountBadgeStyle(email, imapHost))
{
    setFixedSize(36, 36);
    setAccessibleName(_style.accessibleName());
    // update is overloaded, so qOverload picks the form without arguments.
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void MailAccountBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A style without a colour takes the primary colour at each paint, and so follows the theme.
    const QColor color = _style.color ? KitTheme::qcolor(*_style.color)
                                      : KitTheme::qcolor(KitTheme::instance().scheme().primary);
    paintKitAvatar(painter, QRectF(0, 0, 36, 36), _style.glyph, color);
}
