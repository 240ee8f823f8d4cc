#pragma once

#include <QScrollArea>

#include <functional>

class KitButton;

// The home screen's body while no account exists: the brand identity, the
// headline, a line of explanation, the maker's credit and "Add email account".
class MailFirstAccountWelcome : public QScrollArea {
    Q_OBJECT
public:
    explicit MailFirstAccountWelcome(std::function<void()> onAdd, QWidget* parent = nullptr);
    KitButton* addButton() const { return _add; }

private:
    KitButton* _add;
};
