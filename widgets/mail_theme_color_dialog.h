#pragma once

#include "data/appearance/mail_custom_style.h"

#include <QWidget>

class AddAccountTextField;
class KitLabel;
class KitModal;
class KitUiPort;

// The content of the colour dialog: twelve swatches that fill the field, the
// "#RRGGBB" field and "Cancel" / "Choose". Choosing a text that is not "#"
// and six hexadecimal digits shows the error line and keeps it open.
class MailThemeColorDialog : public QWidget {
    Q_OBJECT
public:
    MailThemeColorDialog(KitModal& dialog, const QString& title, MailColor color, QWidget* parent = nullptr);

    static constexpr MailColor swatches[] = {
        0xFFFFFFFF, 0xFFF4F7FC, 0xFF111827, 0xFF223049, 0xFF3657D6, 0xFF84D8F0,
        0xFFD9EDE4, 0xFFF6E4EE, 0xFF6D46AF, 0xFFB55F25, 0xFF216B50, 0xFF000000,
    };

    QString text() const;
    QString errorText() const;
    void choose();

private:
    KitModal* _dialog;
    AddAccountTextField* _field;
    KitLabel* _error;
};

// Registers the dialog under mailThemeColorDialogName (MailThemeColorRequest).
void registerMailThemeColorDialog(KitUiPort& ui);
