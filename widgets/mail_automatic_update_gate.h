#pragma once

#include "widgets/mail_automatic_update_gate_controller.h"

#include <QWidget>

#include <optional>

class KitButton;
class KitCard;
class KitLabel;
class QGridLayout;

// Lies around every screen of the window: `child` fills it, and while an
// update is offered a raised card floats at the top centre (at most 510
// logical pixels wide) with "Later" and "Update Now". Without ports (tests of
// other screens) it never checks and never shows the card.
class MailAutomaticUpdateGate : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxBannerWidth = 510;

    MailAutomaticUpdateGate(QWidget* child, std::optional<MailUpdateGatePorts> ports, bool suspended,
                            QWidget* parent = nullptr);
    ~MailAutomaticUpdateGate() override;

    void setSuspended(bool suspended);
    MailAutomaticUpdateGateController* controller() const { return _controller; }
    QWidget* child() const { return _child; }
    KitCard* banner() const { return _banner; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void placeBanner();
    void wantFrame();

    QWidget* _child;
    MailAutomaticUpdateGateController* _controller = nullptr;
    KitCard* _banner;
    QGridLayout* _grid;
    QWidget* _texts;
    QWidget* _buttons;
    KitLabel* _line;
    KitButton* _later;
    KitButton* _updateNow;
    bool _framePending = false;
    QWidget* _watchedWindow = nullptr;
    std::optional<bool> _wide;
};
