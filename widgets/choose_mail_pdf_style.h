#pragma once

#include "ui/ui_port.h"

// Asks which print style a message is printed or saved in: the sheet
// "Choose an email print style" with one row per style (classic, compact,
// letterhead). None when the user closes it without a choice.
inline QCoro::Task<std::optional<MailPdfStyle>> chooseMailPdfStyle(UiPort& ui) { return ui.pickPrintStyle(); }
