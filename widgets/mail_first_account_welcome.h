#pragma once

#include <QScrollArea>

#include <functional>

class KitButton;
class QVBoxLayout;

// The frame of the home screen's bodies without an account: `area` made a
// transparent page that scrolls vertically, and its column, in which what the
// caller adds between a stretch above and the one it adds last stands centred.
QVBoxLayout* mailCentredScrollingColumn(QScrollArea* area);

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
