#include "ui/window_layers.h"

#include "ui/kit_focus.h"
#include "ui/kit_theme.h"
#include "ui/page_stack.h"
#include "ui/snack_bar_host.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

KitWindowLayers::KitWindowLayers(QWidget* parent)
    : QWidget(parent), _pages(new KitPageStack(this)), _snackBars(new KitSnackBarHost(this))
{
    setObjectName(QStringLiteral("kit-window-layers"));
    KitKeyboardFocus::watch();
    qApp->installEventFilter(this);
    _snackBars->followPages(_pages);
    // A snack bar that shows stays under every open modal layer.
    connect(_snackBars, &KitSnackBarHost::currentChanged, this, [this] {
        for (KitOverlay* overlay : overlays())
            overlay->raise();
    });
    layoutLayers();
}

KitWindowLayers::~KitWindowLayers()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

KitWindowLayers* KitWindowLayers::of(const QWidget* widget)
{
    for (const QWidget* at = widget; at; at = at->parentWidget()) {
        if (auto* layers = qobject_cast<KitWindowLayers*>(const_cast<QWidget*>(at)))
            return layers;
        if (at->isWindow()) {
            if (auto* found = at->findChild<KitWindowLayers*>())
                return found;
            return nullptr;
        }
    }
    return nullptr;
}

void KitWindowLayers::addOverlay(KitOverlay* overlay)
{
    // What overlays destroyed unclosed left behind goes first: a new one may have the same address.
    const QList<KitOverlay*> open = overlays();
    _focusBefore.removeIf([&open](const auto& entry) { return !open.contains(entry.key()); });
    // The window's own focus, not the application's: a file dialog that has
    // just closed may not have given the activation back yet, and then the
    // application has no focus widget at all.
    QWidget* focused = window()->focusWidget();
    if (focused && _pages->isAncestorOf(focused))
        _focusBefore.insert(overlay, {focused, KitKeyboardFocus::shows(focused)});
    _overlays.append(overlay);
    overlay->setGeometry(rect());
    overlay->show();
    overlay->raise();
    overlay->setFocus();
}

void KitWindowLayers::removeOverlay(KitOverlay* overlay)
{
    _overlays.removeAll(overlay);
    const FocusBefore before = _focusBefore.take(overlay);
    if (KitOverlay* next = topOverlay()) {
        // A dialog opened from this one gives the keyboard back to what had it before both.
        if (before.control && !_focusBefore.contains(next))
            _focusBefore.insert(next, before);
        next->setFocus();
        return;
    }
    // Back to the control that opened it, when it is still there to take it
    // (a page pushed meanwhile hides it); else to the first control Tab
    // reaches on the page, never to the page alone, where the keyboard would
    // have no ring.
    QWidget* control = before.control;
    const auto canTake = [this](const QWidget* widget) {
        return widget && widget->isVisible() && widget->isEnabled() && _pages->isAncestorOf(widget)
               && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy();
    };
    KitPage* page = _pages->top();
    if (!canTake(control) && page) {
        control = nullptr;
        for (QWidget* at = page->nextInFocusChain(); at && at != page; at = at->nextInFocusChain()) {
            if (page->isAncestorOf(at) && canTake(at)) {
                control = at;
                break;
            }
        }
    }
    if (control) {
        control->setFocus(before.ringed ? Qt::TabFocusReason : Qt::OtherFocusReason);
        KitKeyboardFocus::reveal(control);
    } else if (page) {
        page->setFocus();
    }
}

KitOverlay* KitWindowLayers::topOverlay() const
{
    for (qsizetype i = _overlays.size() - 1; i >= 0; --i) {
        if (_overlays[i])
            return _overlays[i];
    }
    return nullptr;
}

QList<KitOverlay*> KitWindowLayers::overlays() const
{
    QList<KitOverlay*> open;
    for (const auto& overlay : _overlays) {
        if (overlay)
            open.append(overlay);
    }
    return open;
}

void KitWindowLayers::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutLayers();
}

void KitWindowLayers::layoutLayers()
{
    _pages->setGeometry(rect());
    _snackBars->placeIn(rect());
    for (const auto& overlay : _overlays) {
        if (overlay)
            overlay->setGeometry(rect());
    }
}

bool KitWindowLayers::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return false;
    KitOverlay* overlay = topOverlay();
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!overlay || !widget || widget->window() != window())
        return false;
    if (widget == overlay || overlay->isAncestorOf(widget))
        return false;
    // Input meant for what lies under a modal layer goes to the layer instead.
    if (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        overlay->requestDismiss();
    return true;
}

KitOverlay::KitOverlay(KitWindowLayers* layers) : QWidget(layers), _layers(layers)
{
    setFocusPolicy(Qt::StrongFocus);
    // The layer holds the focus for what it shows; its controls mark theirs.
    KitKeyboardFocus::marksFocusItself(this);
    hide();
}

void KitOverlay::requestDismiss()
{
    if (_dismissible)
        Q_EMIT dismissRequested();
}

void KitOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor scrim = KitTheme::qcolor(KitTheme::instance().scheme().scrim);
    scrim.setAlphaF(_scrimOpacity);
    painter.fillRect(rect(), scrim);
}

void KitOverlay::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (!contentRect().contains(event->position().toPoint()))
        requestDismiss();
}

bool KitOverlay::focusNextPrevChild(bool next)
{
    QWidget* from = QApplication::focusWidget();
    if (!from || !isAncestorOf(from))
        from = this;
    for (QWidget* at = from;;) {
        at = next ? at->nextInFocusChain() : at->previousInFocusChain();
        if (!at || at == from)
            return true;
        if (at != this && isAncestorOf(at) && (at->focusPolicy() & Qt::TabFocus) && !at->focusProxy()
            && at->isEnabled() && at->isVisibleTo(this)) {
            at->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
}

void KitOverlay::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        requestDismiss();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
