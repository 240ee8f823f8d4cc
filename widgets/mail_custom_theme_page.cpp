/*
 * Shows an editor for a custom mail theme beside or below a live preview, with the controller as
 * the one holder of the draft. Controls send user edits to the controller, and its changed signal
 * runs render(), which writes the whole state back into the widgets. That loop stays open because
 * the handlers listen to user-only signals, or, for sliders, because render() blocks the signals.
 * The controls, preview and preview header exist once and are moved between a wide and a narrow
 * layout as the page is resized. Construction must build them first, then arrange, then render.
 */
#include "widgets/mail_custom_theme_page.h"

#include "core/async.h"
#include "data/appearance/mail_theme_document.h"
#include "ui/kit_drop_down.h"
#include "ui/kit_fonts.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/snack_bar_host.h"
#include "widgets/add_account_fields.h"
#include "widgets/mail_page_chrome.h"
#include "widgets/mail_theme_color_dialog.h"
#include "widgets/mail_theme_preview.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QSlider>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kNarrowColumnWidth = 700;
// QSlider works in whole numbers, so a slider runs from 0 to this count and its position is
// converted to and from the real value.
constexpr int kSliderSteps = 10000;
constexpr int kOpenListHeight = 360;

// Buttons left to right, 10 apart, wrapping onto further rows when the width ends.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent, int spacing) : QLayout(parent), _spacing(spacing)
    {
        setContentsMargins(0, 0, 0, 0);
    }
    // A QLayout subclass owns its items and has to delete them itself. takeAt(0) returns null once
    // the list is empty, which ends the loop.
    ~FlowLayout() override
    {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem* item) override { _items.append(item); }
    int count() const override { return int(_items.size()); }
    // QList::value gives null for an index out of range, which Qt relies on to find the end when
    // it walks a layout.
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override
    {
        return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A trial run of the placement that moves nothing. Sharing place() with setGeometry keeps the
    // promised height equal to the height used.
    int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        place(rect, true);
    }
    QSize sizeHint() const override { return minimumSize(); }
    // The widest width and the tallest height among the items, so the layout may shrink until one
    // button fills a row. The height of several rows comes from heightForWidth. Margins are not
    // added, as the constructor sets them to zero.
    QSize minimumSize() const override
    {
        QSize size;
        for (QLayoutItem* item : _items)
            size = size.expandedTo(item->minimumSize());
        return size;
    }

private:
    // Walks the items from left to right and returns the height used. With width 200, spacing 10
    // and three items of 90 by 40, the first two start at x 0 and 100; the third would end at 290,
    // so it moves to y 50, and the result is 90.
    int place(const QRect& rect, bool apply) const
    {
        int x = rect.x();
        int y = rect.y();
        int rowHeight = 0;
        for (QLayoutItem* item : _items) {
            // Items of hidden widgets count as empty and leave no gap.
            if (item->isEmpty())
                continue;
            // An item wider than the row is cut to the row's width rather than running past its
            // edge.
            const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
            // The first test keeps a row's first item in place, so no empty row can arise.
            // QRect::right() is one less than x plus width, hence the + 1: an item that ends
            // exactly at the edge still fits.
            if (x > rect.x() && x + hint.width() > rect.right() + 1) {
                x = rect.x();
                y += rowHeight + _spacing;
                rowHeight = 0;
            }
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + _spacing;
            rowHeight = std::max(rowHeight, hint.height());
        }
        // No spacing is added after the last row. With no visible items the result is 0.
        return y + rowHeight - rect.y();
    }

    QList<QLayoutItem*> _items;
    int _spacing;
};

// A dense row naming one colour: the label, its "#RRGGBB" below, a swatch at
// the end. A press opens the colour dialog.
class ColorRow : public QAbstractButton {
public:
    explicit ColorRow(const MailThemeColorRow& row)
        : _label(new KitLabel(QString::fromUtf8(row.label), MailTextRole::bodyLarge)),
          _hex(new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted))
    {
        setObjectName(QString::fromLatin1(row.key));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        _hex->setObjectName(QString::fromLatin1(row.key) + QStringLiteral("-hex"));
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(12, 6, 12, 6);
        line->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        texts->addWidget(_label);
        texts->addWidget(_hex);
        line->addLayout(texts, 1);
        // Holds the place of the swatch, which is painted rather than laid out; its 32 pixels and
        // the right margin of 12 must match the numbers in paintEvent.
        line->addSpacing(32);
        // paintEvent takes its colours from the current theme, so a theme change needs a repaint.
        connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
    }

    void setColor(MailColor color)
    {
        _color = color;
        const QString hex = MailCustomStyle::colorHex(color);
        _hex->setText(hex);
        // The swatch itself says nothing to a screen reader, so the hex value joins the label in
        // the accessible name.
        setAccessibleName(_label->text() + QStringLiteral(" ") + hex);
        update();
    }
    // Keeps the row at least 48 high; with the fixed vertical size policy the hint is also its
    // actual height.
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo(QSize(0, 48)); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const MailColorScheme& scheme = KitTheme::instance().scheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The wash goes down before the swatch, so the swatch keeps its true colour. Keyboard
        // focus looks the same as hovering, and a press doubles the opacity.
        if (underMouse() || hasFocus() || isDown()) {
            QColor wash = KitTheme::qcolor(scheme.onSurface);
            wash.setAlphaF(isDown() ? 0.12 : 0.06);
            painter.setPen(Qt::NoPen);
            painter.setBrush(wash);
            painter.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        // Placed from the right edge and centred vertically: a row of 300 by 48 puts the swatch at
        // x 256, y 8.
        const QRectF swatch(width() - 12 - 32, (height() - 32) / 2.0, 32, 32);
        painter.setPen(QPen(KitTheme::qcolor(scheme.outline), 1));
        painter.setBrush(KitTheme::qcolor(_color));
        // The half-pixel inset centres the one-pixel outline on whole pixels, so it stays crisp
        // and inside the 32 by 32 square.
        painter.drawRoundedRect(swatch.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

private:
    KitLabel* _label;
    KitLabel* _hex;
    MailColor _color = 0;
};

// A caption above the control it names.
QWidget* captioned(const QString& caption, QWidget* control, KitLabel** label = nullptr)
{
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* text = new KitLabel(caption, MailTextRole::labelLarge, KitTone::muted);
    // The label's object name derives from the control's, so the control must be named before it
    // is passed in.
    text->setObjectName(control->objectName() + QStringLiteral("-label"));
    text->setWordWrap(true);
    text->setBuddy(control);
    column->addWidget(text);
    column->addWidget(control);
    // Handed out for captions whose text changes later, as those of the sliders do.
    if (label)
        *label = text;
    control->setAccessibleName(caption);
    return block;
}

// Long entries are cut with an ellipsis at the end in the open list.
KitDropDown* menu(const QString& key)
{
    auto* list = new KitDropDown(key);
    list->setMinimumContentsLength(8);
    list->view()->setTextElideMode(Qt::ElideRight);
    return list;
}

// The 36 fonts, each named in its own face; the open list stays within 360 pixels.
KitDropDown* fontMenu(const QString& key)
{
    KitDropDown* list = menu(key);
    const double size = KitTheme::instance().scaledSize(MailTextRole::bodyLarge);
    // Rows are added in the order of mailFonts(), because the activated handlers use the row
    // number as an index into that list. Adding or sorting rows here would make them pick the
    // wrong font.
    for (const MailFontInfo& info : mailFonts()) {
        list->addItem(QString::fromUtf8(info.label));
        const QString family = mailFontFamilyForPlatform(info.value, KitTheme::instance().theme().platform);
        list->setItemData(list->count() - 1, KitFonts::font(family, size), Qt::FontRole);
    }
    // The row height is estimated from one font for the whole list. A font height of 24 gives rows
    // of 36, and 360 / 36 shows 10 of them; the max keeps at least one visible when the text is
    // scaled very large.
    const int row = QFontMetrics(KitFonts::font(QStringLiteral("Segoe UI"), size)).height() + 12;
    list->setMaxVisibleItems(std::max(1, kOpenListHeight / row));
    return list;
}

// Maps a value to the nearest step. For a range of 10 to 20, 12.5 becomes 2500. The row's maximum
// must differ from its minimum, as their difference is the divisor.
int sliderPosition(const MailThemeSliderRow& row, double value)
{
    return int(std::lround((value - row.minimum) / (row.maximum - row.minimum) * kSliderSteps));
}

// The inverse of sliderPosition: in a range of 10 to 20, position 2500 gives 12.5. The double
// factor comes first, so the division by the step count is not an integer one.
double sliderValue(const MailThemeSliderRow& row, int position)
{
    return row.minimum + (row.maximum - row.minimum) * position / kSliderSteps;
}

// A scroll area without a frame whose content follows its width.
QScrollArea* scrollArea(const QString& key, QWidget* content)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(key);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget switches this property on for its content, so it has to be switched
    // off after that call for the page background to show through.
    content->setAutoFillBackground(false);
    return scroll;
}

// Gives the holder an empty layout without margins, into which arrange() later puts one of the
// shared widgets.
QVBoxLayout* slot(QWidget* holder)
{
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

}  // namespace

MailCustomThemePage::MailCustomThemePage(MailCustomThemePageArguments arguments, SecureStorePtr store, UiPort* ui,
                                         QWidget* parent)
    : KitPage(parent),
      _controller(new MailCustomThemePageController(std::move(arguments), std::move(store), ui, this))
{
    setObjectName(QStringLiteral("custom-theme-page"));
    KitTheme::setFlag(this, "kitPage", true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(mailPageTitleBar(this, QStringLiteral("Create your theme"), QStringLiteral("custom-theme")));
    auto* body = new QWidget;
    _modes = new QStackedLayout(body);
    outer->addWidget(body, 1);

    _preview = new MailThemePreview;
    // buildControls() captures _controller in its handlers; the initializer list has already
    // created it.
    _controls = buildControls();

    // Two columns: the controls scrolling on the left, the preview on a raised card.
    _wide = new QWidget;
    auto* columns = new QHBoxLayout(_wide);
    columns->setContentsMargins(20, 20, 20, 20);
    columns->setSpacing(20);
    auto* controlsHolder = new QWidget;
    _controlsSlot = slot(controlsHolder);
    // Overrides the zero margins from slot() to leave 12 pixels on the right of the controls.
    _controlsSlot->setContentsMargins(0, 0, 12, 0);
    _controlsScroll = scrollArea(QStringLiteral("theme-editor-controls"), controlsHolder);
    columns->addWidget(_controlsScroll, 1);

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("floating-live-theme-preview"));
    card->setProperty("kitCard", QStringLiteral("true"));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(28);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 60));
    card->setGraphicsEffect(shadow);
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(16, 16, 16, 16);
    cardColumn->setSpacing(12);
    // The header goes with the preview into either layout.
    _previewHeader = new QWidget;
    _previewHeader->setObjectName(QStringLiteral("theme-preview-header"));
    auto* header = new QHBoxLayout(_previewHeader);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(10);
    header->addWidget(new KitIconLabel(KitIcon::visibility, 22, KitTone::accent), 0, Qt::AlignTop);
    auto* headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(2);
    auto* headerTitle = new KitLabel(QStringLiteral("Live theme preview"), MailTextRole::titleMedium);
    headerTitle->setObjectName(QStringLiteral("theme-preview-title"));
    KitTheme::setFlag(headerTitle, "kitWeight", QStringLiteral("bold"));
    auto* headerNote = new KitLabel(QStringLiteral("Updates as you edit \u00b7 Not yet applied"),
                                    MailTextRole::bodySmall, KitTone::muted);
    headerNote->setObjectName(QStringLiteral("theme-preview-note"));
    headerNote->setWordWrap(true);
    headerTexts->addWidget(headerTitle);
    headerTexts->addWidget(headerNote);
    header->addLayout(headerTexts, 1);
    auto* headerPlace = new QWidget;
    _cardHeaderSlot = slot(headerPlace);
    cardColumn->addWidget(headerPlace);
    auto* previewHolder = new QWidget;
    _previewSlot = slot(previewHolder);
    // The stretch pushes the preview to the top when the card is taller. It is already in the
    // layout when the preview arrives, which is why arrange() inserts at index 0.
    _previewSlot->addStretch(1);
    cardColumn->addWidget(scrollArea(QStringLiteral("theme-preview-scroll"), previewHolder), 1);
    columns->addWidget(card, 1);
    _modes->addWidget(_wide);

    // One column: the preview, then the controls, centred and at most 700 wide.
    auto* narrowHolder = new QWidget;
    auto* centring = new QHBoxLayout(narrowHolder);
    centring->setContentsMargins(24, 24, 24, 24);
    auto* column = new QWidget;
    column->setMaximumWidth(kNarrowColumnWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(24);
    auto* previewPlace = new QWidget;
    _narrowPreviewSlot = slot(previewPlace);
    _narrowPreviewSlot->setSpacing(12);
    auto* controlsPlace = new QWidget;
    _narrowControlsSlot = slot(controlsPlace);
    columnLayout->addWidget(previewPlace);
    columnLayout->addWidget(controlsPlace);
    columnLayout->addStretch(1);
    // The column takes the full width until it reaches its maximum; beyond that the box layout
    // centres it in the space left.
    centring->addWidget(column, 1);
    _narrowScroll = scrollArea(QStringLiteral("theme-editor-scroll"), narrowHolder);
    _modes->addWidget(_narrowScroll);

    // Gives the shared widgets a place before the first resize event, which may then move them
    // into the wide layout.
    arrange(false);
    connect(_controller, &MailCustomThemePageController::changed, this, &MailCustomThemePage::render);
    // The signal reports later changes only, so the starting state has to be drawn by hand.
    render();
}

QWidget* MailCustomThemePage::buildControls()
{
    MailCustomThemePageController* controller = _controller;
    auto* controls = new QWidget;
    controls->setObjectName(QStringLiteral("theme-editor-control-column"));
    auto* column = new QVBoxLayout(controls);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _name = new AddAccountTextField(QStringLiteral("theme-name"), QStringLiteral("Theme name"), QString());
    _name->input()->setMaxLength(MailThemeDocument::maxNameLength);
    // textEdited fires for typing, not for text set by code, so the name that render() writes does
    // not come back as an edit.
    connect(_name->input(), &QLineEdit::textEdited, controller,
            [controller](const QString& text) { controller->setThemeName(text); });
    column->addWidget(_name);

    _saved = menu(QStringLiteral("theme-saved-themes"));
    _saved->setPlaceholderText(QStringLiteral("Choose a theme"));
    // The theme is loaded by its name, not its row. The row does not stay selected: render()
    // resets the list to its placeholder.
    connect(_saved, &QComboBox::activated, controller,
            [this, controller](int index) { controller->loadSaved(_saved->itemText(index)); });
    _delete = new KitIconButton(KitIcon::trash, QStringLiteral("Delete saved theme"));
    _delete->setObjectName(QStringLiteral("theme-delete-saved"));
    connect(_delete, &QToolButton::clicked, controller, [controller] { spawn(controller->deleteSaved()); });
    auto* savedRow = new QWidget;
    savedRow->setObjectName(QStringLiteral("theme-saved-themes-row"));
    auto* savedLine = new QHBoxLayout(savedRow);
    savedLine->setContentsMargins(0, 0, 0, 0);
    savedLine->setSpacing(8);
    savedLine->addWidget(_saved, 1);
    savedLine->addWidget(_delete);
    _savedBlock = new QWidget;
    auto* savedColumn = new QVBoxLayout(_savedBlock);
    // The 12 pixels above belong to the block, so this gap disappears with it when nothing is
    // saved and nothing has failed.
    savedColumn->setContentsMargins(0, 12, 0, 0);
    savedColumn->setSpacing(0);
    _unreadable = new KitLabel(MailCustomThemePageController::unreadableText, MailTextRole::bodyMedium, KitTone::error);
    _unreadable->setObjectName(QStringLiteral("theme-saved-themes-unreadable"));
    _unreadable->setWordWrap(true);
    savedColumn->addWidget(_unreadable);
    _replaceHint = new KitLabel(QStringLiteral("Saving a theme replaces them, after asking."), MailTextRole::bodySmall,
                                KitTone::muted);
    _replaceHint->setObjectName(QStringLiteral("theme-saved-themes-replace-hint"));
    _replaceHint->setWordWrap(true);
    savedColumn->addWidget(_replaceHint);
    _savedList = captioned(QStringLiteral("Load a saved theme"), savedRow);
    savedColumn->addWidget(_savedList);
    // captioned() names the widget it is given, here the row that holds both the list and the
    // delete button, so the list needs the name set on itself.
    _saved->setAccessibleName(QStringLiteral("Load a saved theme"));
    column->addWidget(_savedBlock);
    column->addSpacing(16);

    _appFont = fontMenu(QStringLiteral("theme-app-font"));
    // The row number indexes mailFonts(), which fontMenu() used to fill the list.
    connect(_appFont, &QComboBox::activated, controller,
            [controller](int index) { controller->setFont(mailFonts()[index].value); });
    column->addWidget(captioned(QStringLiteral("App font \u00b7 30 bundled fonts + 6 system choices"), _appFont));
    column->addSpacing(14);

    _readingFont = fontMenu(QStringLiteral("theme-reading-font"));
    connect(_readingFont, &QComboBox::activated, controller,
            [controller](int index) { controller->setReadingFont(mailFonts()[index].value); });
    column->addWidget(captioned(QStringLiteral("Email reading font"), _readingFont));
    column->addSpacing(14);

    _layout = menu(QStringLiteral("theme-inbox-layout"));
    for (const MailLayoutInfo& info : mailLayouts())
        _layout->addItem(QString::fromUtf8(info.label));
    connect(_layout, &QComboBox::activated, controller,
            [controller](int index) { controller->setLayout(mailLayouts()[index].value); });
    column->addWidget(captioned(QStringLiteral("Inbox layout"), _layout));
    column->addSpacing(14);

    _readerLayout = menu(QStringLiteral("theme-reader-layout"));
    // These entries follow an order written out here, so the enum value travels as item data; the
    // handler reads it back and render() looks it up with findData. Reordering the entries
    // therefore breaks nothing.
    for (const MailReaderLayout layout : {MailReaderLayout::original, MailReaderLayout::paper,
                                          MailReaderLayout::spacious, MailReaderLayout::focused})
        _readerLayout->addItem(mailReaderLayoutName(layout), int(layout));
    connect(_readerLayout, &QComboBox::activated, controller, [this, controller](int index) {
        controller->setReaderLayout(MailReaderLayout(_readerLayout->itemData(index).toInt()));
    });
    column->addWidget(captioned(QStringLiteral("Email body layout"), _readerLayout));
    column->addSpacing(14);

    _cardStyle = menu(QStringLiteral("theme-card-style"));
    for (const MailCardStyle style : {MailCardStyle::flat, MailCardStyle::outlined, MailCardStyle::elevated})
        _cardStyle->addItem(mailCardStyleName(style), int(style));
    connect(_cardStyle, &QComboBox::activated, controller, [this, controller](int index) {
        controller->setCardStyle(MailCardStyle(_cardStyle->itemData(index).toInt()));
    });
    column->addWidget(captioned(QStringLiteral("Card style"), _cardStyle));
    column->addSpacing(20);

    auto* colors = new QVBoxLayout;
    colors->setSpacing(2);
    for (const MailThemeColorRow& row : MailCustomThemePageController::colorRows()) {
        auto* line = new ColorRow(row);
        // The handler runs long after the loop, so it captures a copy of the field instead of the
        // loop's reference.
        const MailThemeColorField field = row.field;
        connect(line, &QAbstractButton::clicked, controller,
                [controller, field] { spawn(controller->chooseColor(field)); });
        colors->addWidget(line);
        // Appended in the order of colorRows(); render() pairs the two by index.
        _colorRows.append(line);
    }
    column->addLayout(colors);

    auto* note = new KitLabel(
        QStringLiteral("Low-contrast text and incompatible card colors are adjusted automatically for readability. "
                       "Authored HTML keeps its own design; reader styles set the surrounding paper and default text."),
        MailTextRole::bodySmall, KitTone::muted);
    note->setObjectName(QStringLiteral("theme-readability-note"));
    note->setWordWrap(true);
    column->addSpacing(12);
    column->addWidget(note);
    column->addSpacing(12);

    for (const MailThemeSliderRow& row : MailCustomThemePageController::sliderRows()) {
        auto* slider = new KitSlider(QString::fromLatin1(row.key));
        slider->setRange(0, kSliderSteps);
        // An arrow key moves by 100 steps, 1% of the range, and a page step by 10%.
        slider->setSingleStep(kSliderSteps / 100);
        slider->setPageStep(kSliderSteps / 10);
        slider->setShownRange(row.minimum, row.maximum);
        KitLabel* caption = nullptr;
        column->addWidget(captioned(QString::fromUtf8(row.title), slider, &caption));
        column->addSpacing(10);
        const MailThemeSliderRow copy = row;
        // valueChanged also fires when code moves the slider, unlike the signals used for the
        // lists and the name, so render() must block it. The row is captured as a copy because the
        // conversion needs its minimum and maximum.
        connect(slider, &QSlider::valueChanged, controller,
                [controller, copy](int position) { controller->setSlider(copy.field, sliderValue(copy, position)); });
        _sliders.append(slider);
        // Sliders and captions grow together in the order of sliderRows(), and render() addresses
        // all three by one index.
        _sliderCaptions.append(caption);
    }
    column->addSpacing(6);

    auto* buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("theme-editor-buttons"));
    auto* flow = new FlowLayout(buttons, 10);
    _apply = new KitButton(QStringLiteral("Apply theme"), KitButtonKind::filled, KitIcon::check);
    _apply->setObjectName(QStringLiteral("theme-apply"));
    connect(_apply, &QPushButton::clicked, controller, [controller] { controller->apply(); });
    _save = new KitButton(QStringLiteral("Save theme"), KitButtonKind::tonal, KitIcon::bookmark);
    _save->setObjectName(QStringLiteral("theme-save"));
    connect(_save, &QPushButton::clicked, controller, [controller] { spawn(controller->save()); });
    _import = new KitButton(QStringLiteral("Import"), KitButtonKind::outlined, KitIcon::folderOpen);
    _import->setObjectName(QStringLiteral("theme-import"));
    connect(_import, &QPushButton::clicked, controller, [controller] { spawn(controller->importTheme()); });
    _export = new KitButton(QStringLiteral("Export"), KitButtonKind::outlined, KitIcon::share);
    _export->setObjectName(QStringLiteral("theme-export"));
    connect(_export, &QPushButton::clicked, controller, [controller] { spawn(controller->exportTheme()); });
    for (KitButton* button : {_apply, _save, _import, _export})
        flow->addWidget(button);
    column->addWidget(buttons);
    // The buttons' notices come while they have the focus: room to scroll them clear.
    column->addSpacing(KitSnackBarHost::reach);
    return controls;
}

// The controls scroll in a different area in each layout, so the answer changes after a resize;
// callers should ask again rather than keep the pointer.
QScrollArea* MailCustomThemePage::controlsScrollArea() const { return _twoColumns ? _controlsScroll : _narrowScroll; }

void MailCustomThemePage::arrange(bool twoColumns)
{
    // _arranged lets the very first call through even when it asks for the layout that _twoColumns
    // already names. After that, a resize that stays on the same side of the limit moves nothing.
    if (_arranged && twoColumns == _twoColumns)
        return;
    _arranged = true;
    _twoColumns = twoColumns;
    if (twoColumns) {
        // Adding a widget to a layout takes it out of its former one and gives it a new parent, so
        // the same controls and preview, with their state, move across without being rebuilt.
        _controlsSlot->addWidget(_controls);
        _cardHeaderSlot->addWidget(_previewHeader);
        _previewSlot->insertWidget(0, _preview);
        _modes->setCurrentWidget(_wide);
    } else {
        // Header and preview share one slot here, so the header must be added first to stand
        // above.
        _narrowPreviewSlot->addWidget(_previewHeader);
        _narrowPreviewSlot->addWidget(_preview);
        _narrowControlsSlot->addWidget(_controls);
        _modes->setCurrentWidget(_narrowScroll);
    }
}

void MailCustomThemePage::resizeEvent(QResizeEvent* event)
{
    // width() is already the new width inside a resize event. Exactly twoColumnWidth counts as
    // wide.
    arrange(width() >= twoColumnWidth);
    KitPage::resizeEvent(event);
}

void MailCustomThemePage::render()
{
    const MailCustomThemePageController::State& state = _controller->state();
    const MailCustomStyle& custom = _controller->custom();
    _preview->setAppearance(state.draft);
    _name->setText(state.themeName);

    _savedBlock->setVisible(!state.savedThemes.isEmpty() || state.savedThemesFailed);
    _savedList->setVisible(!state.savedThemes.isEmpty());
    _unreadable->setVisible(state.savedThemesFailed);
    // The hint about replacing needs both the failure and unreadable themes in the state; a
    // failure without them shows just the error.
    _replaceHint->setVisible(state.savedThemesFailed && state.unreadableSavedThemes.has_value());
    QStringList names;
    for (const MailSavedTheme& theme : state.savedThemes)
        names.append(theme.name);
    QStringList shown;
    for (int i = 0; i < _saved->count(); ++i)
        shown.append(_saved->itemText(i));
    // Refilled only when the names or their order differ, so an unrelated change such as a slider
    // move does not rebuild the list.
    if (names != shown) {
        _saved->clear();
        _saved->addItems(names);
    }
    // Refilling a combo box selects a row by itself, so the selection is cleared after it; the
    // placeholder then shows again.
    _saved->setCurrentIndex(-1);
    _delete->setEnabled(_controller->canDelete() && !state.busy);

    // The enum value serves directly as the row number for both fonts and the inbox layout, so the
    // enums must keep the order of the lists that filled the menus. The two menus after them
    // search by item data instead.
    _appFont->setCurrentIndex(int(state.draft.font));
    _readingFont->setCurrentIndex(int(_controller->readingFont()));
    _layout->setCurrentIndex(int(state.draft.layout));
    _readerLayout->setCurrentIndex(_readerLayout->findData(int(custom.readerLayout)));
    _cardStyle->setCurrentIndex(_cardStyle->findData(int(custom.cardStyle)));

    const auto colorRows = MailCustomThemePageController::colorRows();
    // The cast relies on buildControls(), which puts nothing but ColorRow objects into this list.
    for (qsizetype i = 0; i < _colorRows.size(); ++i)
        static_cast<ColorRow*>(_colorRows[i])
            ->setColor(MailCustomThemePageController::colorOf(custom, colorRows[size_t(i)].field));

    const auto sliderRows = MailCustomThemePageController::sliderRows();
    for (qsizetype i = 0; i < _sliders.size(); ++i) {
        const MailThemeSliderRow& row = sliderRows[size_t(i)];
        _sliderCaptions[i]->setText(_controller->sliderCaption(row));
        // Without the blocker, setValue would send the value back to the controller rounded to one
        // of the 10000 steps, altering the draft while it is being drawn. It lasts until the end
        // of this pass of the loop.
        const QSignalBlocker quiet(_sliders[i]);
        _sliders[i]->setValue(sliderPosition(row, _controller->sliderValue(row.field)));
        // Shows the controller's own value, not one worked back from the rounded position.
        _sliders[i]->setShownValue(_controller->sliderValue(row.field), _controller->sliderValueText(row.field));
    }

    for (KitButton* button : {_apply, _import, _export})
        button->setEnabled(!state.busy);
    _save->setEnabled(!state.busy && _controller->canSave());
    // Three cases: no tooltip once the themes have been read, a warning about replacement when
    // unreadable ones are held, and otherwise a note that saving has to wait.
    _save->setToolTip(state.savedThemesRead ? QString()
                      : state.unreadableSavedThemes
                          ? QStringLiteral("Saving replaces the saved themes that could not be read, after asking.")
                          : QStringLiteral("Saving is available once the saved themes are read."));
}

void registerMailCustomThemePage(KitUiPort& ui, SecureStorePtr store)
{
    // The factory keeps this pointer and passes it to the pages it makes, so the port must outlive
    // them.
    KitUiPort* port = &ui;
    registerMailThemeColorDialog(ui);
    ui.registerPage(mailCustomThemePageName, [port, store](const std::any& arguments) -> KitPage* {
        // The value form of any_cast throws std::bad_any_cast for any other type, so this page
        // cannot be opened without its arguments, unlike a factory that falls back to defaults.
        auto* page = new MailCustomThemePage(std::any_cast<MailCustomThemePageArguments>(arguments), store, port);
        // Loading starts after the constructor has connected changed and drawn the page, so what
        // it alters can reach render().
        spawn(page->controller()->load());
        return page;
    });
}
