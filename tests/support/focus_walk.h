#pragma once

// A person at the keyboard going round a screen: Tab from the control that
// has the focus until the focus comes back to it, then Shift+Tab the other
// way. Every stop on the way must be a control that Tab is meant to reach,
// carry a name for assistive technology, lie in view with nothing floating
// over it, and show a ring that a person can see: the stop's pixels with the focus and without it differ along a closed
// line round the changed area, at 3:1 at least. Nothing here knows the
// screen's controls; the screen's own widgets decide what the walk meets.
//
// The binary that includes this links Qt6::Test.

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include "ui/kit_theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>

namespace focuswalk {

inline QWidget* focused() { return QApplication::focusWidget(); }

inline void settle()
{
    for (int i = 0; i < 4; ++i)
        QApplication::processEvents();
}

// A key as the window system delivers it, shortcuts first.
inline void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* at = focused();
    if (!at)
        return;
    QTest::keyClick(at, key, modifiers);
    settle();
}

inline void tab() { press(Qt::Key_Tab); }
inline void backTab() { press(Qt::Key_Backtab, Qt::ShiftModifier); }

// Where a person starts on a screen: its window active, then Tab from the
// screen itself to its first stop.
inline void enter(QWidget* screen)
{
    QApplication::setActiveWindow(screen->window());
    screen->setFocus();
    tab();
}

inline QAccessibleInterface* nodeOf(QWidget* widget) { return QAccessible::queryAccessibleInterface(widget); }

inline QString nameOf(QWidget* widget)
{
    QAccessibleInterface* node = nodeOf(widget);
    return node ? node->text(QAccessible::Name) : QString();
}

inline std::string describe(const QWidget* widget)
{
    if (!widget)
        return "nothing";
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        text += QLatin1Char(' ') + widget->objectName();
    const QString name = nameOf(const_cast<QWidget*>(widget));
    if (!name.isEmpty())
        text += QStringLiteral(" \"") + name + QLatin1Char('"');
    return text.toStdString();
}

// What Tab can reach in `scope` now, as Qt's own Tab search decides it.
inline QList<QWidget*> tabStops(QWidget* scope)
{
    QList<QWidget*> stops;
    for (QWidget* widget : scope->findChildren<QWidget*>()) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisibleTo(scope->window())
            && !widget->focusProxy() && !widget->isWindow())
            stops.append(widget);
    }
    return stops;
}

inline double luminance(const QColor& color)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

inline double contrast(const QColor& a, const QColor& b)
{
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The stop as the window shows it, cut to what its parents leave visible.
inline QImage shot(QWidget* stop)
{
    QWidget* window = stop->window();
    QRect area = stop->visibleRegion().boundingRect();
    area.translate(stop->mapTo(window, QPoint(0, 0)));
    return window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
}

// Empty when `ringed` shows a ring that `plain` lacks; else why not. A ring
// closes round what it marks: the middle row and the middle column of the
// changed area each cross a 3:1 change in their first and in their last
// quarter. A caret, a tint or a changed label do not.
// `cut` names the sides the stop's pane cuts off, where no line can show.
inline std::string ringMissing(const QImage& ringed, const QImage& plain, Qt::Edges cut = {})
{
    if (ringed.size() != plain.size() || ringed.isNull())
        return "the stop moved or is not shown";
    QRect changed;
    for (int y = 0; y < ringed.height(); ++y) {
        for (int x = 0; x < ringed.width(); ++x) {
            if (ringed.pixel(x, y) != plain.pixel(x, y))
                changed |= QRect(x, y, 1, 1);
        }
    }
    if (changed.isEmpty())
        return "the focus changes no pixel";
    if (changed.width() < 8 || changed.height() < 8)
        return "the focus changes only a " + std::to_string(changed.width()) + "x" + std::to_string(changed.height())
               + " spot";
    const auto strong = [&](int x, int y) {
        return contrast(QColor(ringed.pixel(x, y)), QColor(plain.pixel(x, y))) >= 3.0;
    };
    const int midY = changed.center().y();
    const int midX = changed.center().x();
    const int quarterW = std::max(1, changed.width() / 4);
    const int quarterH = std::max(1, changed.height() / 4);
    const auto anyOf = [&](int from, int to, const std::function<bool(int)>& at) {
        for (int i = from; i < to; ++i)
            if (at(i))
                return true;
        return false;
    };
    std::string missing;
    if (!(cut & Qt::LeftEdge) && !anyOf(changed.left(), changed.left() + quarterW, [&](int x) { return strong(x, midY); }))
        missing += " left";
    if (!(cut & Qt::RightEdge)
        && !anyOf(changed.right() + 1 - quarterW, changed.right() + 1, [&](int x) { return strong(x, midY); }))
        missing += " right";
    if (!(cut & Qt::TopEdge) && !anyOf(changed.top(), changed.top() + quarterH, [&](int y) { return strong(midX, y); }))
        missing += " top";
    if (!(cut & Qt::BottomEdge)
        && !anyOf(changed.bottom() + 1 - quarterH, changed.bottom() + 1, [&](int y) { return strong(midX, y); }))
        missing += " bottom";
    if (missing.empty())
        return {};
    return "no 3:1 line on the" + missing + " side of the changed area";
}

struct Options {
    // Each stop lies right of the one before on its row, or below it.
    bool readingOrder = false;
    int limit = 300;
};

// Checks the stop Tab has just brought the focus to.
inline void checkStop(QWidget* stop)
{
    SCOPED_TRACE(describe(stop));
    QAccessibleInterface* node = nodeOf(stop);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->text(QAccessible::Name).trimmed().isEmpty()) << "no name for assistive technology";
    // Assistive technology looks for the focus down the tree: a part that
    // counts as focused with the stop is named too.
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* part = node->child(i);
        if (part && part->state().focused && !part->state().invisible)
            EXPECT_FALSE(part->text(QAccessible::Name).trimmed().isEmpty())
                << "an unnamed part (role " << int(part->role()) << ") has the focus";
    }
    // In view: whole, or as much of it as its pane shows.
    const QRect shown = stop->visibleRegion().boundingRect();
    EXPECT_TRUE(shown == stop->rect() || shown.height() >= 48)
        << "out of view: " << shown.width() << "x" << shown.height() << " of " << stop->width() << "x" << stop->height()
        << " shown";
    // Nothing floats over it: its middle is its own.
    QWidget* window = stop->window();
    const QPoint middle = stop->mapTo(window, shown.center());
    QWidget* top = window->childAt(middle);
    EXPECT_TRUE(top == stop || stop->isAncestorOf(top)) << "covered by " << describe(top);
    const QImage ringed = shot(stop);
    stop->clearFocus();
    settle();
    const QImage plain = shot(stop);
    stop->setFocus(Qt::TabFocusReason);
    settle();
    // A tall text field is brought in as far as its caret: its ring shows where it is seen.
    Qt::Edges cut;
    if (shown.left() > 0)
        cut |= Qt::LeftEdge;
    if (shown.right() < stop->width() - 1)
        cut |= Qt::RightEdge;
    if (shown.top() > 0)
        cut |= Qt::TopEdge;
    if (shown.bottom() < stop->height() - 1)
        cut |= Qt::BottomEdge;
    const std::string why = ringMissing(ringed, plain, cut);
    EXPECT_TRUE(why.empty()) << "no focus ring: " << why;
}

// A picture of the window with the focus where it is now, for a person to
// look at, when pictures are asked for (scripts/screens.sh sets
// QP_SCREENS_DIR): `<name>-<width>x<height>-<light|dark>.png`.
inline void picture(QWidget* widget, const QString& name, bool dark)
{
    const QString dir = qEnvironmentVariable("QP_SCREENS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QWidget* window = widget->window();
    const QString path = QStringLiteral("%1/%2-%3x%4-%5.png")
                             .arg(dir, name)
                             .arg(window->width())
                             .arg(window->height())
                             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
}

// `body` once for each window size in `sizes`, in the light look and in a
// dark one, with that look applied; the light look stays applied after.
inline void atEachSizeAndLook(std::initializer_list<QSize> sizes,
                              const std::function<void(QSize, const MailAppearance&)>& body)
{
    for (const QSize size : sizes) {
        for (const MailAppearance& look : {MailAppearance{}, MailAppearance::fromPreset(MailThemePreset::midnight)}) {
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height()
                                            << (look.isDark() ? " dark" : " light"));
            KitTheme::instance().apply(look);
            body(size, look);
        }
    }
    KitTheme::instance().apply(MailAppearance{});
}

// Where the widget stands in the window now.
inline QRect seen(QWidget* widget) { return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size()); }

// One step of the walk as the person saw it: where the focus was and where
// it went, both as the window showed them once the step had scrolled the
// new stop into view. A bar that floats over a scrolling pane stays below
// what the pane shows, wherever the pane is scrolled.
struct Step {
    QWidget* from;
    QRect fromAt;
    QWidget* to;
    QRect toAt;
    bool forward() const
    {
        const bool sameRow = fromAt.top() < toAt.bottom() && toAt.top() < fromAt.bottom();
        return sameRow ? fromAt.left() < toAt.left() : fromAt.top() < toAt.top();
    }
};

// Goes round the chain from the control that has the focus, inside `scope`
// (the screen, or the open sheet or drawer), and back the other way. Returns
// the stops in Tab order, ending with the one it started from.
inline QList<QWidget*> walkRound(QWidget* scope, const Options& options = {})
{
    QList<QWidget*> round;
    QList<Step> steps;
    QWidget* start = focused();
    if (!start || !(scope == start || scope->isAncestorOf(start))) {
        ADD_FAILURE() << "the screen does not hold the focus: " << describe(start);
        return round;
    }
    for (int step = 0; step < options.limit; ++step) {
        QWidget* from = focused();
        tab();
        QWidget* at = focused();
        if (!at) {
            ADD_FAILURE() << "Tab from " << describe(from) << " leaves nothing focused";
            return round;
        }
        if (at == from && at != start)
            continue;  // a step inside the control (the links of a text)
        if (!scope->isAncestorOf(at) && at != scope) {
            ADD_FAILURE() << "Tab from " << describe(from) << " leaves the screen for " << describe(at);
            return round;
        }
        if (round.contains(at)) {
            std::string loop;
            for (qsizetype i = round.indexOf(at); i < round.size(); ++i)
                loop += "\n  " + describe(round[i]);
            ADD_FAILURE() << "Tab goes round" << loop << "\nand never back to " << describe(start);
            return round;
        }
        steps.append({from, seen(from), at, seen(at)});
        checkStop(at);
        round.append(at);
        if (at == start)
            break;
    }
    if (round.isEmpty() || round.last() != start) {
        ADD_FAILURE() << "Tab never comes back to " << describe(start);
        return round;
    }
    for (QWidget* stop : tabStops(scope)) {
        if (!round.contains(stop))
            ADD_FAILURE() << "Tab never reaches " << describe(stop);
    }
    if (options.readingOrder) {
        // Once round, the order turns back only where it starts over at the top.
        std::string turns;
        for (const Step& step : steps) {
            if (!step.forward())
                turns += "\n  " + describe(step.from) + " -> " + describe(step.to);
        }
        EXPECT_EQ(std::count(turns.begin(), turns.end(), '\n'), 1) << "Tab turns back at" << turns;
    }
    // Shift+Tab: the same stops the other way.
    QList<QWidget*> back;
    for (int step = 0; step < options.limit && back.size() < round.size(); ++step) {
        QWidget* from = focused();
        backTab();
        if (focused() != from || from == start)
            back.append(focused());
    }
    QList<QWidget*> expected;
    for (qsizetype i = round.size() - 2; i >= 0; --i)
        expected.append(round[i]);
    expected.append(start);
    if (back != expected) {
        std::string met;
        for (QWidget* widget : back)
            met += "\n  " + describe(widget);
        ADD_FAILURE() << "Shift+Tab does not go back the way Tab came; it met:" << met;
    }
    return round;
}

}  // namespace focuswalk
