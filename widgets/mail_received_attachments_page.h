#pragma once

#include "ui/page_stack.h"
#include "widgets/mail_received_attachments_controller.h"

#include <QList>

class KitButton;
class KitLabel;
class KitSpinner;
class KitUiPort;
class QStackedWidget;
class QVBoxLayout;
class UiPort;

// "Received attachments": a progress indicator while the message loads, the
// error with "Retry", the empty text, or the note and one row per attachment
// with its save button (disabled for blocked types and while a save runs).
class MailReceivedAttachmentsPage : public KitPage {
    Q_OBJECT
public:
    static const QString pageName;  // "attachments"

    MailReceivedAttachmentsPage(MailMessageRequest request, UiPort* ui, QWidget* parent = nullptr);

    MailReceivedAttachmentsController* controller() const { return _controller; }

private:
    void render();
    void renderRows();

    MailReceivedAttachmentsController* _controller;
    QStackedWidget* _views;
    QWidget* _loading;
    QWidget* _failed;
    KitLabel* _error;
    QWidget* _none;
    QWidget* _list;
    QVBoxLayout* _rows;
    QList<QWidget*> _saveButtons;
    bool _rowsBuilt = false;
};

// Registers the "attachments" page (MailMessageRequest).
void registerMailReceivedAttachmentsPage(KitUiPort& ui);
