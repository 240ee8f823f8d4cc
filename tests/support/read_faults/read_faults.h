#pragma once

#include <QByteArray>
#include <QSet>

#include <cstdint>
#include <thread>

// Reads of chosen files as a failing device gives them: the binary that
// links this (and names any of it) takes over read(2) for the whole process,
// passing every read through until a test picks files by a part of their
// path. A picked file then reads as if only its first bytes were there, and
// the threads that read it are noted.
namespace readfaults {

// Files whose path holds `marker` read at most `kept` bytes (end of file
// after them); a negative `kept` passes them through whole, only noting
// their readers.
void pick(const QByteArray& marker, std::int64_t kept = -1);
// Every file reads whole again, and what was noted is forgotten.
void clear();
// The threads that read a picked file since it was picked.
QSet<std::thread::id> readers();

// For the scope of a test.
class Picked {
public:
    explicit Picked(const QByteArray& marker, std::int64_t kept = -1) { pick(marker, kept); }
    ~Picked() { clear(); }
    Picked(const Picked&) = delete;
    Picked& operator=(const Picked&) = delete;
};

}  // namespace readfaults
