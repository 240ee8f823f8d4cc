#pragma once

#include "ui/ui_port.h"

#include <QDate>

#include <any>
#include <optional>

class KitModal;
class QWidget;

// A calendar day from the window's date picker, a dialog view every
// KitUiPort has under this name; days outside [first, last] cannot be chosen.
inline const QString kitDatePickerView = QStringLiteral("kit-date-picker");

struct UiDateRequest {
    QDate initial;
    QDate first;
    QDate last;
};

// The picked day, or none when the picker was cancelled or dismissed.
QCoro::Task<std::optional<QDate>> pickDate(UiPort& ui, UiDateRequest request);

// The picker's content (arguments: a UiDateRequest); closes with the QDate.
QWidget* buildKitDatePicker(KitModal& dialog, const std::any& arguments);
