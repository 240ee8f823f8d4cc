#pragma once

#include "widgets/mail_automatic_update_gate_controller.h"
#include "widgets/mail_reading_services.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class KitPage;
class KitUiPort;
class KitWindowLayers;
class MailAutomaticUpdateGate;
class MailHomeController;
class MailHomePage;
class VornMailAppController;

// The root view: the window's layers (pages, snack bars, dialogs) themed from
// the controller's appearance, with the first page inside, all of it inside
// the update banner's gate. Every appearance change re-applies the theme to
// every open page at once.
//
// Without update ports (tests of other screens) the gate never checks.
//
// The first page is the no-account welcome, made when the view is first shown,
// until showHome() puts the home screen there.
class VornMailApp : public QWidget {
    Q_OBJECT
public:
    explicit VornMailApp(VornMailAppController* controller, QWidget* parent = nullptr,
                         std::optional<MailUpdateGatePorts> updates = std::nullopt);
    ~VornMailApp() override;

    VornMailAppController* controller() const { return _controller; }
    KitWindowLayers* layers() const { return _layers; }
    MailAutomaticUpdateGate* updateGate() const { return _gate; }
    KitUiPort* ui() const { return _ui.get(); }
    // The first page becomes the home screen of `home`, which this view then
    // owns: it goes before the interaction port it talks through.
    void showHome(MailHomeController* home);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    VornMailAppController* _controller;
    KitWindowLayers* _layers;
    std::unique_ptr<KitUiPort> _ui;
    MailAutomaticUpdateGate* _gate;
    KitPage* _home;
    MailHomeController* _homeController = nullptr;
    MailHomePage* _homePage = nullptr;
    // The window whose next frame with the home's first screen is awaited.
    QPointer<QWidget> _frameWindow;
    // What the reader and the home screen's reading pane share.
    MailReadingServices _reading;
};
