#pragma once

#include "ui/page_stack.h"
#include "widgets/mail_reading_services.h"
#include "widgets/mail_subscriptions_controller.h"

class KitButton;
class KitLabel;
class KitPullToRefresh;
class KitUiPort;
class QCheckBox;
class QVBoxLayout;

// "Subscriptions": the mailing lists found in the loaded Inbox, each with a
// check box and an unsubscribe button, the review of the selected lists, and
// a floating "Unsubscribe" when there is exactly one list. Pulling down (or
// F5) reloads the Inbox through the home screen.
class MailSubscriptionsPage : public KitPage {
    Q_OBJECT
public:
    static const QString pageName;  // "subscriptions"

    MailSubscriptionsPage(MailSubscriptionsPageArguments arguments, MailReadingServices services,
                          QWidget* parent = nullptr);

    MailSubscriptionsController* controller() const { return _controller; }
    KitPullToRefresh* pullToRefresh() const { return _pull; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void renderRows(const QList<MailSubscriptionList>& lists);
    void placeFloating();

    MailSubscriptionsController* _controller;
    KitPullToRefresh* _pull;
    QWidget* _selectionHolder;  // the selection row and its margins, shown while lists are ticked
    QWidget* _selectionRow;
    KitLabel* _selectionCount;
    QVBoxLayout* _rows;
    QWidget* _rowsHolder;
    QList<QCheckBox*> _checks;  // one per row, in the rows' order
    QStringList _shownLists;    // the rows' lists and messages as last made
    KitLabel* _empty;
    KitButton* _floating;
};

// Registers the "subscriptions" page (MailSubscriptionsPageArguments) and the
// "unsubscribe-options" flow (MailMessageRequest) that the reader opens.
void registerMailSubscriptionsPage(KitUiPort& ui, MailReadingServices services);
