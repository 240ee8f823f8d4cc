#pragma once

#include "data/mail/records/mail_item.h"

#include <QWidget>

// For a message in a Sent folder: the program only knows the copy saved
// there and cannot confirm delivery or reading. Nothing at all (no room
// taken) for any other folder.
class MailSentStatusNotice : public QWidget {
    Q_OBJECT
public:
    explicit MailSentStatusNotice(const MailItem& message, QWidget* parent = nullptr);
    bool shown() const { return _shown; }

private:
    bool _shown = false;
};
