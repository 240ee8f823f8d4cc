#pragma once

#include <QWidget>

class KitButton;
class MailHomeController;
class QStackedLayout;
class UiPort;

// What the home screen shows until its mail views exist: a centred progress
// indicator while the restore runs, the first-account welcome while there is
// no account, and an empty page once accounts are restored. Until the
// settings screen offers them, the backup export and import sit in a row at
// the bottom ("home-backup-export", "home-backup-import").
class MailHomePage : public QWidget {
    Q_OBJECT
public:
    MailHomePage(MailHomeController* controller, UiPort* ui, QWidget* parent = nullptr);

    // The shown body: "home-restoring", "home-welcome" or "home-accounts".
    QWidget* body() const;

private:
    void render();
    MailHomeController* _controller;
    QStackedLayout* _bodies;
    QWidget* _restoring;
    QWidget* _welcome;
    QWidget* _accounts;
    QWidget* _backupRow;
    KitButton* _export;
    KitButton* _import;
};
