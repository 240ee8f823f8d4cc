#pragma once

#include "widgets/mail_print_port.h"

#include <QPointer>
#include <QWidget>

class QPrinter;

// The print service through Qt Print Support: the print dialog of the window
// (opened, never run in a loop of its own), then every page of the PDF drawn
// onto the printer with Qt PDF.
class QtMailPrinter : public MailPrintPort {
public:
    explicit QtMailPrinter(QWidget* window);
    QCoro::Task<void> printPdf(QByteArray pdf) override;

private:
    QPointer<QWidget> _window;
};

// Draws every page of `pdf` onto `printer`, each scaled to fit its page and
// centred. StateError when the document cannot be read or the printer refuses.
void printPdfPages(const QByteArray& pdf, QPrinter& printer);
