#pragma once

#include <QString>

// The provider ids the add-account screen tells apart.
namespace addaccount {

inline const QString rudodizo = QStringLiteral("rudodizo");
inline const QString gmail = QStringLiteral("gmail");
inline const QString outlook = QStringLiteral("outlook");
inline const QString yahoo = QStringLiteral("yahoo");
inline const QString mailcom = QStringLiteral("mailcom");
inline const QString other = QStringLiteral("other");

}  // namespace addaccount
