#include "widgets/qt_mail_printer.h"

#include "core/errors.h"

#include <QBuffer>
#include <QCoroSignal>
#include <QPainter>
#include <QPdfDocument>
#include <QPrintDialog>
#include <QPrinter>

#include <memory>

QtMailPrinter::QtMailPrinter(QWidget* window) : _window(window) {}

QCoro::Task<void> QtMailPrinter::printPdf(QByteArray pdf)
{
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    QPointer<QPrintDialog> dialog = new QPrintDialog(printer.get(), _window ? _window->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog)
        dialog->deleteLater();
    if (result != QDialog::Accepted)
        co_return;
    printPdfPages(pdf, *printer);
}

void printPdfPages(const QByteArray& pdf, QPrinter& printer)
{
    QBuffer buffer;
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    if (document.status() != QPdfDocument::Status::Ready || document.pageCount() < 1)
        throw StateError(QStringLiteral("The PDF to print could not be read"));
    QPainter painter;
    if (!painter.begin(&printer))
        throw StateError(QStringLiteral("The printer could not be started"));
    for (int page = 0; page < document.pageCount(); ++page) {
        if (page > 0 && !printer.newPage())
            throw StateError(QStringLiteral("The printer refused a new page"));
        const QRect area = painter.viewport();
        const QSizeF points = document.pagePointSize(page);
        const QSize target = points.scaled(area.size(), Qt::KeepAspectRatio).toSize();
        // Rendered at 300 dpi at most: a page at a printer's full resolution would take gigabytes.
        const QSize rendered = target.boundedTo((points * (300.0 / 72.0)).toSize());
        const QImage image = document.render(page, rendered);
        if (image.isNull())
            throw StateError(QStringLiteral("A page of the PDF could not be drawn"));
        painter.drawImage(QRect(QPoint(area.x() + (area.width() - target.width()) / 2, area.y()), target), image);
    }
    painter.end();
}
