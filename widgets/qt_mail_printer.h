#pragma once

#include "widgets/mail_print_port.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QPrinter;

// The print service through Qt Print Support: the print dialog of the window
// (opened, never run in a loop of its own), then the document to the printer
// it set up.
class QtMailPrinter : public MailPrintPort {
public:
    explicit QtMailPrinter(QWidget* window);
    QCoro::Task<void> print(MailPrintDocument document) override;

private:
    QPointer<QWidget> _window;
};

// What a printer set up by the print dialog gets. "Print to File" writes the
// document's own PDF as a save writes a file, whole or not at all; a printer
// gets the pages drawn onto it as text, on a worker thread. StateError when
// either fails.
QCoro::Task<void> printMailDocument(std::shared_ptr<QPrinter> printer, MailPrintDocument document);
