/*
 * Turns a calendar dialog into an awaitable question. pickDate sends the request through the port
 * as a std::any, the builder unpacks it into widgets, and whichever control closes the modal
 * decides what the waiting coroutine reads back.
 */
#include "ui/date_picker.h"

#include "ui/kit_modal.h"
#include "ui/kit_widgets.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

QCoro::Task<std::optional<QDate>> pickDate(UiPort& ui, UiDateRequest request)
{
    const std::any value = co_await ui.openDialog(UiViewRequest{kitDatePickerView, request});
    // The pointer form of any_cast gives null for an empty value or another type, so closing
    // without a date ends in nullopt instead of an exception.
    if (const QDate* date = std::any_cast<QDate>(&value); date && date->isValid())
        co_return *date;
    co_return std::nullopt;
}

QWidget* buildKitDatePicker(KitModal& dialog, const std::any& arguments)
{
    // Throws std::bad_any_cast unless the arguments hold exactly a UiDateRequest.
    const UiDateRequest request = std::any_cast<UiDateRequest>(arguments);
    dialog.setMaximumCardWidth(400);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("kit-date-picker-calendar"));
    calendar->setDateRange(request.first, request.last);
    calendar->setSelectedDate(request.initial);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    column->addWidget(calendar);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* cancel = new KitButton(QStringLiteral("Cancel"), KitButtonKind::text);
    cancel->setObjectName(QStringLiteral("kit-date-picker-cancel"));
    auto* accept = new KitButton(QStringLiteral("OK"), KitButtonKind::filled);
    accept->setObjectName(QStringLiteral("kit-date-picker-ok"));
    row->addWidget(cancel);
    row->addWidget(accept);
    column->addLayout(row);
    // The pointer clears itself when the modal is destroyed, so a late click does nothing.
    QPointer<KitModal> target(&dialog);
    QObject::connect(cancel, &QPushButton::clicked, content, [target] {
        if (target)
            target->finish();
    });
    // Reads the selection at the moment of choosing; OK shares it with a double-click or Enter on
    // a day.
    const auto choose = [target, calendar] {
        if (target)
            target->finish(calendar->selectedDate());
    };
    QObject::connect(accept, &QPushButton::clicked, content, choose);
    QObject::connect(calendar, &QCalendarWidget::activated, content, choose);
    return content;
}
