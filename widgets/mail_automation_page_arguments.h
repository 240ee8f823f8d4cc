#pragma once

// What the home screen opens the smart-automation screen with. The screen stores
// its preferences itself. No result.

#include <QString>
#include <QStringList>

inline const QString mailAutomationPageName = QStringLiteral("automation");

struct MailAutomationPageArguments {
    QStringList accountIds;  // in list order
};
