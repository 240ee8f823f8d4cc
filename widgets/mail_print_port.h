#pragma once

#include "data/mail/reading/mail_pdf.h"

#include <QCoroTask>

// The system print service for a laid-out message: the user picks a printer
// and its settings, and the document's pages go to it as they are laid out
// (scaled to the printer's page, whatever format that asks for).
class MailPrintPort {
public:
    virtual ~MailPrintPort() = default;
    // Completes once the pages were handed on or the user cancelled. A
    // document or a printer that fails, and output that could not be written
    // whole, throw StateError.
    virtual QCoro::Task<void> print(MailPrintDocument document) = 0;
};
