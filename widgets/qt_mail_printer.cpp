#include "widgets/qt_mail_printer.h"

#include "core/errors.h"
#include "core/saved_file.h"
#include "core/worker.h"

#include <QCoroSignal>
#include <QPrintDialog>
#include <QPrinter>

QtMailPrinter::QtMailPrinter(QWidget* window) : _window(window) {}

QCoro::Task<void> QtMailPrinter::print(MailPrintDocument document)
{
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    QPointer<QPrintDialog> dialog = new QPrintDialog(printer.get(), _window ? _window->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    // Gone before the printer is used off this thread: the dialog holds it
    // too. The wait resumed from the event loop, after the signal.
    delete dialog.data();
    if (result != QDialog::Accepted)
        co_return;
    co_await printMailDocument(std::move(printer), std::move(document));
}

QCoro::Task<void> printMailDocument(std::shared_ptr<QPrinter> printer, MailPrintDocument document)
{
    if (printer->outputFormat() == QPrinter::PdfFormat || !printer->outputFileName().isEmpty()) {
        // Qt's own PDF output neither checks its writes nor ends a file it
        // could not finish: on a full disk it would leave a cut-off file and
        // report nothing.
        const QString path = printer->outputFileName();
        if (path.isEmpty())
            throw StateError(QStringLiteral("The print dialog named no file to print to"));
        co_await saveFileOffThread(path, document.pdf());
        co_return;
    }
    co_await runOnWorker([printer, document = std::move(document)]() {
        document.paint(*printer);
        if (printer->printerState() == QPrinter::Error)
            throw StateError(QStringLiteral("The printer refused the document"));
    });
}
