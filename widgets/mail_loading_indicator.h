#pragma once

#include <QWidget>

class KitLabel;

// A centred spinner above a message ("Loading inbox…").
class MailLoadingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit MailLoadingIndicator(const QString& message, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;

private:
    KitLabel* _message;
};
