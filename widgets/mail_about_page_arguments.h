#pragma once

// The About page, opened without arguments. No result.

#include <QString>

inline const QString mailAboutPageName = QStringLiteral("about");
