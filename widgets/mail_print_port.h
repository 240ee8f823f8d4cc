#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// The system print service for a finished PDF: the user picks a printer and
// its settings, and every page of the document goes to it as it is laid out
// (scaled to the printer's page, whatever format that asks for).
class MailPrintPort {
public:
    virtual ~MailPrintPort() = default;
    // Completes once the pages were sent or the user cancelled; a document
    // that cannot be read or a printer that fails throws StateError.
    virtual QCoro::Task<void> printPdf(QByteArray pdf) = 0;
};
