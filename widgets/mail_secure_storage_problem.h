#pragma once

#include <QScrollArea>
#include <QString>

#include <functional>

class KitButton;

// What the home screen shows in place of the first-account welcome while the
// saved accounts cannot be read: why (`title`, `text`) and a Retry button.
class MailSecureStorageProblem : public QScrollArea {
    Q_OBJECT
public:
    MailSecureStorageProblem(const QString& title, const QString& text, std::function<void()> onRetry,
                             QWidget* parent = nullptr);

    KitButton* retryButton() const { return _retry; }

private:
    KitButton* _retry;
};
