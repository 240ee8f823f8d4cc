/*
 * Carries out the unsubscribe choice that a message's list header offers, by email or by web page,
 * once the user agrees. The entry point reads the header and hands over to one of two coroutines,
 * which asks in a dialog, acts, and reports through the same UiPort. Both take their arguments by
 * value, because they can still be suspended after the caller's own objects are gone. After a
 * wait, both ask the shown callback before they touch the ui again.
 */
#include "widgets/mail_unsubscribe_options.h"

#include "data/mail/reading/mail_links.h"
#include "data/mail/records/mail_unsubscribe.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "ui/ui_port.h"

#include <QRegularExpression>

using namespace std::chrono_literals;

namespace {

QCoro::Task<void> sendUnsubscribeEmail(UiPort* ui, UnsubscribeEmailRequest request, MailItem message,
                                       MailAccount account, std::shared_ptr<const CpanelMailService> service,
                                       std::function<bool()> shown)
{
    const std::any chosen = co_await ui->openDialog(UiViewRequest{
        unsubscribeEmailView,
        MailUnsubscribeEmailPrompt{
            .sender = message.sender(),
            .text = QStringLiteral("Send an email from %1 to %2? The sender may learn this mailbox is active, and the "
                                   "mailing list may take time to process the request.")
                        .arg(account.email(), request.address),
        }});
    // The pointer form of any_cast gives null for an empty result or one of another type, so a
    // dialog closed without an answer counts as a refusal instead of throwing.
    const QString* value = std::any_cast<QString>(&chosen);
    if (!value || *value != QStringLiteral("send") || !shown())
        co_return;
    ui->showSnackBar(UiSnackBar{.text = QStringLiteral("Sending unsubscribe email\u2026"), .duration = 2s});
    const QString body =
        QStringLiteral("Please unsubscribe ") + account.email().trimmed() + QStringLiteral(" from this mailing list.");
    try {
        const MailSendOutcome outcome = co_await service->send(account, body, request.subject, request.address);
        // The send has completed by now; a view that closed in the meantime loses just the report
        // of it.
        if (!shown())
            co_return;
        // A send that takes less than 2 s finishes while the progress bar is still up, so that bar
        // is taken down before the outcome is shown.
        ui->removeCurrentSnackBar();
        ui->showSnackBar(UiSnackBar{
            .text = outcome.notice ? QStringLiteral("Unsubscribe email sent. ") + *outcome.notice
                                   : QStringLiteral("Unsubscribe email sent. The list may take time to process it."),
            .duration = 8s});
    } catch (...) {
        if (!shown())
            co_return;
        ui->removeCurrentSnackBar();
        ui->showSnackBar(UiSnackBar{
            .text = QStringLiteral("Could not send unsubscribe email: ") + friendlyMailError(std::current_exception()),
            .duration = 8s});
    }
}

// The first https page of the header that the link policy accepts as it is
// written in the message: a host in another script passes only in its xn--
// form, as the link chips have it, never as the ASCII form a URL parser makes
// of it. The page is opened in its encoded form, whose host is the same.
struct UnsubscribePage {
    QString link;
    QString host;  // as checked
};

// Walks the bracketed entries in header order and gives the first page that passes both checks, or
// nullopt when none does. In a header with a mailto entry followed by an https one, the first is
// passed over and the second is examined next.
std::optional<UnsubscribePage> firstSafePage(const QString& header)
{
    static const QRegularExpression bracketed(QStringLiteral("<([^<>]+)>"));
    for (const QRegularExpressionMatch& match : bracketed.globalMatch(header)) {
        const QString written = match.captured(1).trimmed();
        // Each entry is parsed alone, back in its brackets, so that the verdict belongs to this
        // text and not to a neighbour; anything but exactly one destination is skipped.
        const QList<UnsubscribeDestination> accepted =
            extractUnsubscribeDestinations(QLatin1Char('<') + written + QLatin1Char('>'));
        if (accepted.size() != 1 || accepted.front().isEmail() || !isSafeExternalMailLink(written))
            continue;
        // Encoding can change the text, so the form that will be opened has to pass the policy as
        // well. The host shown in the dialog is taken from the written form.
        const QString encoded = accepted.front().uri.toString(QUrl::FullyEncoded);
        if (isSafeExternalMailLink(encoded))
            return UnsubscribePage{encoded, mailLinkLabel(written)};
    }
    return std::nullopt;
}

QCoro::Task<void> openUnsubscribePage(UiPort* ui, BrowserLauncher openLink, MailItem message,
                                      std::function<bool()> shown)
{
    const std::optional<UnsubscribePage> page = firstSafePage(message.listUnsubscribe());
    if (!page) {
        ui->notice(QStringLiteral("This message has no supported unsubscribe destination."));
        co_return;
    }
    const std::optional<QString> chosen = co_await ui->showMailDialog(UiDialogRequest{
        .title = QStringLiteral("Open unsubscribe page?"),
        .text = QStringLiteral("Open %1 to review unsubscribing from %2? Visiting the page may inform the sender that "
                               "your mailbox is active. No request is sent until you approve.")
                    .arg(page->host, message.sender()),
        .actions = {UiAction{.value = QStringLiteral("cancel"), .label = QStringLiteral("Cancel")},
                    UiAction{.value = QStringLiteral("open"),
                             .label = QStringLiteral("Open page"),
                             .emphasis = UiAction::Emphasis::filled,
                             .objectName = QStringLiteral("confirm-open-unsubscribe-website")}},
        .objectName = QStringLiteral("unsubscribe-page-dialog"),
    });
    // An empty optional compares unequal to any string, so a dialog closed without a choice ends
    // here just as Cancel does.
    if (chosen != QStringLiteral("open") || !shown())
        co_return;
    try {
        co_await openMailWebLink(std::move(openLink), page->link);
    } catch (...) {
        if (shown())
            ui->notice(QStringLiteral("Could not safely open the unsubscribe page."));
    }
}

}  // namespace

QCoro::Task<void> showUnsubscribeOptions(UiPort* ui, BrowserLauncher openLink, MailItem message, MailAccount account,
                                         std::shared_ptr<const CpanelMailService> service,
                                         std::function<bool()> stillShown)
{
    // Calling an empty std::function throws, so a missing callback is replaced by one that answers
    // true and the coroutines can call it unchecked.
    std::function<bool()> shown = stillShown ? std::move(stillShown) : std::function<bool()>([] { return true; });
    // The route is chosen once, from the header: a user who turns down the email is not offered
    // the page afterwards. The header is read here, before message is moved into the coroutine.
    if (const auto request = extractUnsubscribeEmailRequest(message.listUnsubscribe()))
        co_await sendUnsubscribeEmail(ui, *request, std::move(message), std::move(account), std::move(service),
                                      std::move(shown));
    else
        co_await openUnsubscribePage(ui, std::move(openLink), std::move(message), std::move(shown));
}
