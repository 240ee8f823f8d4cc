/*
 * Lays a page's top bar out as one row. The title takes the spare width, which pushes appended
 * actions to the end, and the back arrow is made on first demand and put in front. Colours are
 * read while painting, so a theme change needs just a repaint.
 */
#include "ui/kit_app_bar.h"

#include "ui/kit_widgets.h"

#include <QHBoxLayout>
#include <QPainter>

KitAppBar::KitAppBar(const QString& title, QWidget* parent)
    : QWidget(parent), _row(new QHBoxLayout(this)), _title(new KitLabel(title, MailTextRole::titleLarge))
{
    setObjectName(QStringLiteral("kit-app-bar"));
    setFixedHeight(64);
    _row->setContentsMargins(8, 0, 12, 0);
    _row->setSpacing(4);
    _title->setObjectName(QStringLiteral("kit-app-bar-title"));
    _title->setContentsMargins(8, 0, 0, 0);
    _row->addWidget(_title, 1);
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void KitAppBar::setBackAction(std::function<void()> onBack)
{
    if (!_back) {
        _back = new KitIconButton(KitIcon::arrowBack, QStringLiteral("Back"));
        _back->setObjectName(QStringLiteral("kit-app-bar-back"));
        _row->insertWidget(0, _back);
    }
    // Without this, a second call would leave the earlier action connected and one press would run
    // both. It drops other connections to the arrow's clicked signal too.
    disconnect(_back, &QToolButton::clicked, nullptr, nullptr);
    connect(_back, &QToolButton::clicked, this, [onBack = std::move(onBack)] {
        if (onBack)
            onBack();
    });
}

void KitAppBar::addAction(QWidget* action) { _row->addWidget(action); }

void KitAppBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), KitTheme::qcolor(KitTheme::instance().theme().appBarBackground));
}
