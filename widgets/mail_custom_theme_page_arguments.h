#pragma once

// What the settings screen opens the custom theme editor with. No result.

#include "data/appearance/mail_appearance.h"

#include <QString>

#include <functional>

inline const QString mailCustomThemePageName = QStringLiteral("custom-theme");

struct MailCustomThemePageArguments {
    MailAppearance appearance;  // to start from; its Ghost Mode is kept
    std::function<void(MailAppearance)> onApply;
};
