/*
 * Runs one message from the style choice to the printer or a PDF file as a single coroutine. It
 * asks alive() after the style choice and after the document is built, and stops if the screen is
 * gone; from then on alive() only decides whether a notice is shown.
 */
#include "widgets/mail_print_flow.h"

#include "core/errors.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/reading/mail_pdf.h"
#include "ui/ui_port.h"
#include "widgets/choose_mail_pdf_style.h"
#include "widgets/mail_print_port.h"

QCoro::Task<void> printOrSaveMail(MailReadingServices services, MailItem message, bool saveAsPdf,
                                  QString diagnosticsEvent, std::function<bool()> alive)
{
    UiPort* ui = services.ui;
    const std::optional<MailPdfStyle> style = co_await chooseMailPdfStyle(*ui);
    if (!style || !alive())
        co_return;
    try {
        MailPrintDocument document = co_await buildMailPrintDocument(message, *style, services.dataDir);
        if (!alive())
            co_return;
        if (saveAsPdf) {
            const std::optional<QString> saved = co_await ui->saveFile(UiSaveFileRequest{
                .title = QStringLiteral("Save email as PDF"),
                .suggestedName = mailPdfFilename(message.subject()),
                .bytes = document.pdf(),
                .nameFilters = {QStringLiteral("PDF document (*.pdf)")},
            });
            // An empty result means that no file was saved, which ends without a notice.
            if (saved && alive())
                ui->notice(QStringLiteral("Email PDF saved."));
        } else {
            // Thrown inside the try block, so a missing print service is recorded and reported
            // like a failed print.
            if (!services.printer)
                throw StateError(QStringLiteral("No print service"));
            co_await services.printer->print(std::move(document));
        }
    } catch (...) {
        // Recorded before alive() is asked, so a failure is kept even when nobody is there to see
        // the notice.
        MailDiagnostics::recordLater(diagnosticsEvent, std::current_exception());
        if (alive())
            ui->notice(QStringLiteral("Could not print or save this email. Try again."));
    }
}
