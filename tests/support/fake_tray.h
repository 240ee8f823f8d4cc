/*
 * Each icon made here shares a record with the port: the icon writes into it, and the test reads
 * it or acts through it. The port keeps only the newest record, so clicks, menu choices and
 * queries concern the icon created last. A test picks the failing step before the icon is created.
 */
#pragma once

#include "core/errors.h"
#include "ui/tray_port.h"

#include <QStringList>

#include <memory>

// A tray the test controls: whether an icon can be made, which step fails,
// and what the icon was told. The icon reports to the port, which outlives it,
// so a test still sees what happened after the icon was destroyed.
class FakeTrayPort : public TrayPort {
public:
    // menu makes setContextMenu() return false, while menuThrows and the other failing steps throw
    // StateError.
    enum class Fail { none, image, menu, menuThrows, show, hide };

    struct Record {
        QString image;
        QString toolTip;
        QList<TrayMenuEntry> menu;
        std::function<void()> onActivated;
        bool visible = false;
        bool alive = false;
        // Steps are logged before their failure check, so a refused one is listed too. Setting the
        // tooltip or the activation handler adds no entry.
        QStringList calls;
    };

    bool available = true;
    Fail fail = Fail::none;
    int created = 0;
    std::shared_ptr<Record> last;

    std::unique_ptr<TrayIconPort> createIcon() override
    {
        // A refused creation is not counted and leaves the previous record in place.
        if (!available)
            return nullptr;
        ++created;
        last = std::make_shared<Record>();
        last->alive = true;
        // The icon copies the failure mode, so changing it later affects only icons created
        // afterwards.
        return std::make_unique<Icon>(last, fail);
    }

    // What a person does with the icon.
    void click() const
    {
        // The record keeps its handler after the icon is gone, so the alive check is what makes a
        // late click do nothing.
        if (last && last->alive && last->onActivated)
            last->onActivated();
    }
    // Runs the menu entry with this label; false when there is none.
    bool choose(const QString& label) const
    {
        if (!last || !last->alive)
            return false;
        for (const TrayMenuEntry& entry : last->menu) {
            // An entry with the right label but no handler is passed over, and the search goes on.
            if (entry.label == label && entry.onTriggered) {
                entry.onTriggered();
                return true;
            }
        }
        return false;
    }
    bool iconShown() const { return last && last->alive && last->visible; }
    QStringList menuLabels() const
    {
        // Does not ask whether the icon is alive, so the last accepted menu stays readable after
        // destruction. Open, a separator and Quit give "Open", "-", "Quit".
        QStringList labels;
        if (last) {
            for (const TrayMenuEntry& entry : last->menu)
                labels.append(entry.isSeparator() ? QStringLiteral("-") : entry.label);
        }
        return labels;
    }

private:
    class Icon : public TrayIconPort {
    public:
        Icon(std::shared_ptr<Record> record, Fail fail) : _record(std::move(record)), _fail(fail) {}
        ~Icon() override
        {
            // Leaves visible as last set, which is why iconShown() checks alive as well.
            _record->alive = false;
            _record->calls.append(QStringLiteral("dispose"));
        }
        void setImage(const QString& path) override
        {
            _record->calls.append(QStringLiteral("image"));
            if (_fail == Fail::image)
                throw StateError(QStringLiteral("The tray image could not be read"));
            _record->image = path;
        }
        void setToolTip(const QString& text) override { _record->toolTip = text; }
        void onActivated(std::function<void()> handler) override { _record->onActivated = std::move(handler); }
        bool setContextMenu(const QList<TrayMenuEntry>& entries) override
        {
            _record->calls.append(QStringLiteral("menu"));
            if (_fail == Fail::menuThrows)
                throw StateError(QStringLiteral("menu refused"));
            if (_fail == Fail::menu)
                return false;
            _record->menu = entries;
            return true;
        }
        void setVisible(bool visible) override
        {
            _record->calls.append(visible ? QStringLiteral("show") : QStringLiteral("hide"));
            // Throws before the state changes: a failed hide leaves the icon recorded as visible.
            if ((visible && _fail == Fail::show) || (!visible && _fail == Fail::hide))
                throw StateError(QStringLiteral("tray refused"));
            _record->visible = visible;
        }
        bool isVisible() const override { return _record->visible; }

    private:
        std::shared_ptr<Record> _record;
        Fail _fail;
    };
};
