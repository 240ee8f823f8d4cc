#pragma once

#include "data/mail/reading/mail_pdf.h"
#include "ui/ui_port.h"

#include <optional>

// Asks which print style a message is printed or saved in: the sheet
// "Choose an email print style" with one row per style (classic, compact,
// letterhead). None when the user closes it without a choice.
QCoro::Task<std::optional<MailPdfStyle>> chooseMailPdfStyle(UiPort& ui);
