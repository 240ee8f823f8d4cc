#pragma once

#include "platform/secure_store.h"
#include "ui/page_stack.h"
#include "widgets/mail_custom_theme_page_controller.h"

#include <QList>

class KitDropDown;
class AddAccountTextField;
class KitButton;
class KitIconButton;
class KitLabel;
class KitSlider;
class KitUiPort;
class MailThemePreview;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class UiPort;

// "Create your theme": the controls and the live preview, side by side from
// 900 logical pixels of width, one scrolling column below that. It renders
// its controller's state and forwards input.
class MailCustomThemePage : public KitPage {
    Q_OBJECT
public:
    static constexpr int twoColumnWidth = 900;

    MailCustomThemePage(MailCustomThemePageArguments arguments, SecureStorePtr store, UiPort* ui,
                        QWidget* parent = nullptr);

    MailCustomThemePageController* controller() const { return _controller; }
    bool isTwoColumns() const { return _twoColumns; }
    // The scroll area that holds the controls in the current layout.
    QScrollArea* controlsScrollArea() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildControls();
    void arrange(bool twoColumns);
    void render();

    MailCustomThemePageController* _controller;
    bool _twoColumns = false;
    bool _arranged = false;

    QStackedLayout* _modes;
    QWidget* _wide;
    QScrollArea* _controlsScroll;
    QVBoxLayout* _controlsSlot;
    QVBoxLayout* _previewSlot;
    QVBoxLayout* _cardHeaderSlot;
    QScrollArea* _narrowScroll;
    QVBoxLayout* _narrowPreviewSlot;
    QVBoxLayout* _narrowControlsSlot;

    QWidget* _previewHeader;
    MailThemePreview* _preview;
    QWidget* _controls;
    AddAccountTextField* _name;
    QWidget* _savedBlock;
    QWidget* _savedList;
    KitLabel* _unreadable;
    KitLabel* _replaceHint;
    KitDropDown* _saved;
    KitIconButton* _delete;
    KitDropDown* _appFont;
    KitDropDown* _readingFont;
    KitDropDown* _layout;
    KitDropDown* _readerLayout;
    KitDropDown* _cardStyle;
    QList<QWidget*> _colorRows;
    QList<KitLabel*> _sliderCaptions;
    QList<KitSlider*> _sliders;
    KitButton* _apply;
    KitButton* _save;
    KitButton* _import;
    KitButton* _export;
};

// Registers the "custom-theme" page (MailCustomThemePageArguments) over the
// secure store that keeps the saved themes, and the colour dialog it opens.
void registerMailCustomThemePage(KitUiPort& ui, SecureStorePtr store);
