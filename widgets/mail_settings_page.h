#pragma once

#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "widgets/mail_settings_page_controller.h"

#include <QList>
#include <QPointer>

#include <optional>

class KitUiPort;
class QGridLayout;
class QScrollArea;
class QVBoxLayout;
class UiPort;

// A small heading of a section: the text in upper case in the theme's primary colour.
class MailSettingsSectionTitle : public KitLabel {
    Q_OBJECT
public:
    explicit MailSettingsSectionTitle(const QString& text, QWidget* parent = nullptr);
};

// A column of views on an outlined, rounded panel in the surface colour.
class MailSettingsPanel : public KitCard {
    Q_OBJECT
public:
    explicit MailSettingsPanel(const QList<QWidget*>& children, QWidget* parent = nullptr);
};

// The settings hub: the header card, the category cards (a grid of 2 to 4
// columns on a wide desktop window, else one column) and the footer. A card
// opens its section on a page of its own above the hub.
class MailSettingsPage : public KitPage {
    Q_OBJECT
public:
    MailSettingsPage(MailSettingsPageArguments arguments, MailSettingsServices services, UiPort* ui,
                     QWidget* parent = nullptr);
    ~MailSettingsPage() override;

    MailSettingsPageController* controller() const { return _controller; }
    // The columns the cards stand in now.
    int cardColumns() const { return _columns; }

protected:
    // The cards follow the width of the list they stand in.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void arrangeCards();

    MailSettingsPageController* _controller;
    QScrollArea* _scroll;
    QWidget* _cardsHolder;
    QGridLayout* _cards;
    QList<QWidget*> _cardWidgets;
    QStringList _shownCards;
    int _columns = 0;
};

// One section of the settings screen, drawn again whenever the screen's
// section revision changes.
class MailSettingsSectionPage : public KitPage {
    Q_OBJECT
public:
    explicit MailSettingsSectionPage(MailSettingsSectionArguments arguments, QWidget* parent = nullptr);

    QString title() const { return _title; }

private:
    // The focused control of the section and its top in the view.
    struct FocusPlace {
        QString objectName;
        int top = 0;
        Qt::FocusReason reason = Qt::OtherFocusReason;
    };
    std::optional<FocusPlace> focusPlace() const;
    void rebuild();
    // Scrolls so that the control made again where the focus was stays where it was in the view.
    void keepAnchor();

    QPointer<MailSettingsPageController> _controller;
    QString _title;
    QScrollArea* _scroll;
    QVBoxLayout* _column;
    QWidget* _content = nullptr;
    QPointer<QWidget> _anchor;
    int _anchorTop = 0;
};

// The views of the section titled `title` ("Section unavailable" for a title
// that names none).
QList<QWidget*> mailSettingsSectionWidgets(MailSettingsPageController& controller, const QString& title,
                                           const MailColorScheme& scheme);

// Registers the settings page (MailSettingsPageArguments), its section page
// and the backup schedule dialog.
void registerMailSettingsPage(KitUiPort& ui, MailSettingsServices services);
