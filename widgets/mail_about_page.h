#pragma once

#include "ui/page_stack.h"
#include "widgets/mail_about_page_arguments.h"
#include "widgets/mail_about_page_controller.h"

class KitButton;
class KitLabel;
class KitSpinner;
class KitUiPort;
class QStackedLayout;
class UiPort;

// "About": the maker's logo (a link to its web site), what the product is,
// the installed version and the privacy policy, in a centred column. It
// renders its controller's state and forwards input.
class MailAboutPage : public KitPage {
    Q_OBJECT
public:
    MailAboutPage(MailAboutPorts ports, UiPort* ui, QWidget* parent = nullptr);

    MailAboutPageController* controller() const { return _controller; }

private:
    void render();

    MailAboutPageController* _controller;
    QStackedLayout* _logoStack;
    QWidget* _logoImage;
    KitLabel* _logoFallback;
    KitSpinner* _versionProgress;
    KitLabel* _version;
    KitLabel* _versionError;
    std::optional<QByteArray> _shownLogo;
};

// Registers the "about" page (no arguments, no result).
void registerMailAboutPage(KitUiPort& ui, MailAboutPorts ports = {});
