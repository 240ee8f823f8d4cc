#pragma once

#include <QByteArray>
#include <QString>

#include <ostream>

// Readable test failures: gtest prints QString and QByteArray as text, not as
// arrays of code units (found by argument-dependent lookup: they live here, in
// the global namespace, like the types).
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* out) { *out << '"' << bytes.toStdString() << '"'; }
