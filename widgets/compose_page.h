#pragma once

#include "ui/page_stack.h"
#include "widgets/compose_page_controller.h"

#include <QList>
#include <QPointer>

class KitAppBar;
class KitButton;
class KitCard;
class KitIconButton;
class KitLabel;
class KitSnackBarHost;
class KitSpinner;
class KitSwitchTile;
class KitTextArea;
class KitUiPort;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

// The compose screen: a plain-text message for one account, kept as a draft
// while it is written. It renders its controller's state and forwards input;
// a back action it refuses runs the controller's leave path, which closes the
// page with false (or the send closes it with true).
class ComposePage : public KitPage {
    Q_OBJECT
public:
    ComposePage(MailComposeRequest arguments, ComposeServices services, QWidget* parent = nullptr);
    ~ComposePage() override;

    ComposePageController* controller() const { return _controller; }
    // Only once the controller allows it; otherwise the leave path starts.
    bool canGoBack() const override;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    // Room at the page's end as tall as the window's notice, while one lies over it.
    void makeRoomForNotice();
    void renderAttachments();
    void applyText(QLineEdit* field, const QString& text);
    QLineEdit* addField(QVBoxLayout* column, const QString& caption, const QString& objectName,
                        const QString& placeholder = {});

    ComposePageController* _controller;
    KitAppBar* _appBar;
    KitIconButton* _restoreButton;
    KitIconButton* _appBarSend;
    KitSpinner* _appBarSpinner;
    QScrollArea* _scroll;
    KitLabel* _status;
    KitCard* _recoveryCard;
    KitLabel* _recoveryCount;
    KitSwitchTile* _readReceipt;
    QLineEdit* _to;
    KitButton* _ccToggle;
    QWidget* _ccPanel;
    QLineEdit* _cc;
    QLineEdit* _bcc;
    QLineEdit* _subject;
    KitTextArea* _body;
    KitButton* _attach;
    QWidget* _chips;
    QVBoxLayout* _chipColumn;
    QList<quint64> _shownAttachments;
    QWidget* _sendingRow;
    KitButton* _send;
    QWidget* _noticeRoom;
    QPointer<KitSnackBarHost> _notices;
    QWidget* _first;
    bool _applying = false;
};

// Registers ComposePage as the page "compose" of the window's port: pushed
// with MailComposeRequest, it gives a bool (true: sent).
void registerComposePage(KitUiPort& ui, ComposeServices services);
