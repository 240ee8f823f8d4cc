#pragma once

#include "ui/page_stack.h"
#include "widgets/mail_server_search_controller.h"

#include <QList>

class KitDropDown;
class AddAccountTextField;
class KitButton;
class KitLabel;
class KitPullToRefresh;
class KitSpinner;
class KitUiPort;
class QVBoxLayout;
class UiPort;

// "Advanced server search": the form, the matches as cards and the next-page
// button in one list that can be pulled down to search again. It renders its
// controller's state and forwards input.
class MailServerSearchPage : public KitPage {
    Q_OBJECT
public:
    static const QString pageName;  // "server-search"

    MailServerSearchPage(MailServerSearchPageArguments arguments, UiPort* ui, QWidget* parent = nullptr);

    MailServerSearchController* controller() const { return _controller; }
    KitPullToRefresh* pullToRefresh() const { return _pull; }

private:
    void render();
    void renderResults();

    MailServerSearchController* _controller;
    KitPullToRefresh* _pull;
    KitButton* _startDate;
    KitButton* _endDate;
    KitDropDown* _readStatus;
    KitButton* _submit;
    KitLabel* _error;
    KitSpinner* _progress;
    KitLabel* _summary;
    QVBoxLayout* _results;
    QList<QWidget*> _cards;
    QStringList _shownIdentities;
    KitButton* _loadNext;
};

// Registers the "server-search" page (MailServerSearchPageArguments).
void registerMailServerSearchPage(KitUiPort& ui);
