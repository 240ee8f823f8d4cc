#pragma once

#include "data/mail/records/mail_item.h"
#include "widgets/mail_reading_services.h"

#include <QCoroTask>
#include <QString>

#include <functional>

// Printing or saving one message as a PDF, for every screen that offers it:
// the print-style chooser (dismissing it ends quietly), the PDF, then the
// print service or the save dialog ("Email PDF saved." once saved). Any later
// failure is recorded under `diagnosticsEvent` and shown as one notice.
// `alive` tells whether the screen that asked is still there after each wait.
QCoro::Task<void> printOrSaveMail(MailReadingServices services, MailItem message, bool saveAsPdf,
                                  QString diagnosticsEvent, std::function<bool()> alive);
