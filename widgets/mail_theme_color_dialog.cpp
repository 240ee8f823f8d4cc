/*
 * Builds the body of a modal that asks for one colour, picked from swatches or typed as hex text.
 * The text field holds the current choice: the starting colour and swatch clicks are written into
 * it, and choose() reads it back, so there is no second copy of the colour to keep in step. Enter
 * and "Choose" both lead to choose(), which finishes the modal with the parsed colour or leaves it
 * open with the error line showing. The registration function at the end builds this widget from
 * the request handed to the dialog port.
 */
#include "widgets/mail_theme_color_dialog.h"

#include "ui/kit_focus.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "widgets/add_account_fields.h"
#include "widgets/mail_custom_theme_page_controller.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr int kContentWidth = 330;
constexpr int kSwatch = 34;
constexpr int kGap = 8;

// One colour to pick: a rounded square with a grey border, named by its hex text.
class Swatch : public QAbstractButton {
public:
    explicit Swatch(MailColor color) : _color(color)
    {
        const QString hex = MailCustomStyle::colorHex(color);
        // The first character of the hex text is dropped, so "#3657D6" gives the object name
        // "theme-swatch-3657D6".
        setObjectName(QStringLiteral("theme-swatch-") + hex.mid(1));
        setAccessibleName(hex);
        setToolTip(hex);
        setFixedSize(kSwatch, kSwatch);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // Its border turns to the primary colour with the focus.
        KitKeyboardFocus::marksFocusItself(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor border(0x9E, 0x9E, 0x9E);
        painter.setPen(QPen(hasFocus() ? KitTheme::qcolor(KitTheme::instance().scheme().primary) : border,
                            hasFocus() ? 2 : 1));
        painter.setBrush(KitTheme::qcolor(_color));
        // The outline is pulled in by 1 px because a pen is centred on its path: the 2 px focus
        // border then covers 0 to 2 px from the edge and is not clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }

private:
    MailColor _color;
};

}  // namespace

MailThemeColorDialog::MailThemeColorDialog(KitModal& dialog, const QString& title, MailColor color, QWidget* parent)
    : QWidget(parent), _dialog(&dialog),
      _field(new AddAccountTextField(QStringLiteral("theme-color-input"), QStringLiteral("#RRGGBB"), QString())),
      _error(new KitLabel(QString(), MailTextRole::bodySmall, KitTone::error))
{
    setObjectName(QStringLiteral("theme-color-dialog"));
    dialog.setMaximumCardWidth(kContentWidth + 48);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* heading = new KitLabel(title, MailTextRole::headlineSmall);
    heading->setObjectName(QStringLiteral("theme-color-title"));
    column->addWidget(heading);

    auto* grid = new QGridLayout;
    grid->setSpacing(kGap);
    // The last swatch in a row has no gap after it, so one gap is added to the width before
    // dividing: (330 + 8) / (34 + 8) gives 8. The twelve swatches make a row of 8 and a row of 4.
    const int perRow = (kContentWidth + kGap) / (kSwatch + kGap);
    int index = 0;
    for (const MailColor swatch : swatches) {
        auto* button = new Swatch(swatch);
        const QString hex = MailCustomStyle::colorHex(swatch);
        // A click fills the field and leaves the modal open, so the colour can still be edited
        // before choose() reads it.
        connect(button, &QAbstractButton::clicked, this, [this, hex] { _field->setText(hex); });
        grid->addWidget(button, index / perRow, index % perRow);
        ++index;
    }
    // The empty column after the last swatch takes up the spare width, which keeps the swatches
    // packed to the left at the fixed gap.
    grid->setColumnStretch(perRow, 1);
    column->addLayout(grid);

    _field->input()->setMaxLength(7);
    _field->setText(MailCustomStyle::colorHex(color));
    _field->setFixedWidth(kContentWidth);
    auto* fieldBlock = new QVBoxLayout;
    fieldBlock->setSpacing(6);
    fieldBlock->addWidget(_field);
    _error->setObjectName(QStringLiteral("theme-color-error"));
    _error->hide();
    fieldBlock->addWidget(_error);
    column->addLayout(fieldBlock);
    connect(_field->input(), &QLineEdit::returnPressed, this, &MailThemeColorDialog::choose);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    auto* cancel = new KitButton(QStringLiteral("Cancel"), KitButtonKind::text);
    cancel->setObjectName(QStringLiteral("theme-color-cancel"));
    auto* accept = new KitButton(QStringLiteral("Choose"));
    accept->setObjectName(QStringLiteral("theme-color-choose"));
    // Enter in the field already reaches choose() through returnPressed. In a QDialog an
    // auto-default button could answer the same key press, so both buttons opt out.
    cancel->setAutoDefault(false);
    accept->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    column->addSpacing(4);
    column->addLayout(buttons);

    QPointer<KitModal> target(&dialog);
    connect(cancel, &QPushButton::clicked, this, [target] {
        if (target)
            target->finish();
    });
    connect(accept, &QPushButton::clicked, this, &MailThemeColorDialog::choose);
    dialog.setInitialFocus(_field->input());
}

QString MailThemeColorDialog::text() const { return _field->input()->text(); }

// isHidden() reports an explicit hide(), not whether the widget is on screen, so the message can
// be read even while the dialog itself is not shown.
QString MailThemeColorDialog::errorText() const { return _error->isHidden() ? QString() : _error->text(); }

void MailThemeColorDialog::choose()
{
    // Reached from Enter, from the button and from outside callers, so a call after the modal has
    // finished must not finish it again.
    if (!_dialog || _dialog->isFinished())
        return;
    const std::optional<MailColor> color = MailCustomThemePageController::parseColorText(text());
    if (!color) {
        _error->setText(MailCustomThemePageController::colorFormatText);
        _error->show();
        return;
    }
    _dialog->finish(*color);
}

void registerMailThemeColorDialog(KitUiPort& ui)
{
    // The pointer form of any_cast gives null instead of throwing when the arguments hold another
    // type; the dialog then opens with an empty title and opaque black.
    ui.registerDialog(mailThemeColorDialogName, [](KitModal& dialog, const std::any& arguments) -> QWidget* {
        const auto* request = std::any_cast<MailThemeColorRequest>(&arguments);
        return new MailThemeColorDialog(dialog, request ? request->label : QString(),
                                        request ? request->color : 0xFF000000u, nullptr);
    });
}
