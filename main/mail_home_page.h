#pragma once

#include "ui/kit_modal.h"
#include "widgets/mail_reading_services.h"

#include <QPointer>
#include <QWidget>

class KitFloatingActionButton;
class KitIconButton;
class KitLabel;
class MailHomeController;
class MailHomeDesktopView;
class MailHomeNarrowView;
class MailListRowsProducer;
class MailTileList;
class QLineEdit;
class QStackedLayout;
class QToolButton;
class QuilletBrandMark;
class UiPort;

// The home screen: the app bar (drawer button, title or search field,
// actions), the body the state and the width choose (start-up spinner,
// first-account welcome, the narrow column, the three desktop panes, or the
// narrow search results), the compose button and the drawer. It renders the
// controller's state after every change and forwards input; it decides nothing.
class MailHomePage : public QWidget {
    Q_OBJECT
public:
    MailHomePage(MailHomeController* controller, UiPort* ui, MailReadingServices services, QWidget* parent = nullptr);
    ~MailHomePage() override;

    // The shown body: "home-restoring", "home-welcome", "home-narrow",
    // "home-desktop" or "home-search-results".
    QWidget* body() const;
    bool desktopMode() const;
    // Each body is made the first time it is shown or asked for.
    MailHomeNarrowView* narrow() const;
    MailHomeDesktopView* desktop() const;
    MailTileList* searchList() const;
    // What the lists show, made on a worker from the controller's state.
    MailListRowsProducer* rows() const { return _rows; }
    // The drawer while it is open.
    KitModal* drawer() const { return _drawer; }
    void openDrawer();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void renderAppBar();
    void renderBody();
    QWidget* buildAppBar();
    void addBody(QWidget* body) const;
    void focusSearch();

    MailHomeController* _home;
    QPointer<MailHomeController> _alive;
    UiPort* _ui;
    MailReadingServices _services;
    bool _rendering = false;

    QWidget* _appBar;
    KitIconButton* _drawerButton;
    KitIconButton* _closeSearch;
    QuilletBrandMark* _brand;
    QWidget* _desktopSearch;
    QLineEdit* _desktopField;
    KitIconButton* _clearSearch;
    QLineEdit* _inlineField;
    KitLabel* _plainTitle;
    QWidget* _twoLineTitle;
    KitLabel* _titleAccount;
    KitIconButton* _selectAll;
    QToolButton* _bulkMenu;
    KitIconButton* _bulkDelete;
    KitIconButton* _exitSelection;
    KitIconButton* _serverSearch;
    KitIconButton* _searchToggle;
    KitIconButton* _accounts;
    KitIconButton* _settings;  // desktop without an account: the way to restore a backup
    KitIconButton* _quit;

    MailListRowsProducer* _rows;
    QStackedLayout* _bodies;
    QWidget* _restoring;
    QWidget* _welcomeColumn;
    QWidget* _welcomeError = nullptr;
    QWidget* _welcome = nullptr;  // made when the column is first shown
    QWidget* _restoreProblem = nullptr;  // in place of the welcome while the accounts cannot be read
    QString _restoreProblemMade;
    mutable MailHomeNarrowView* _narrow = nullptr;
    mutable MailHomeDesktopView* _desktop = nullptr;
    mutable QWidget* _search = nullptr;
    mutable QWidget* _searchProgress = nullptr;
    mutable MailTileList* _searchList = nullptr;
    mutable QWidget* _searchLoading = nullptr;
    KitFloatingActionButton* _compose;
    QPointer<KitModal> _drawer;
};
