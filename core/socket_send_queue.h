#pragma once

#include <QtGlobal>

class QAbstractSocket;

// Bytes written to `socket` that its peer has not acknowledged yet: what
// waits in Qt's buffers (a TLS socket's encrypted ones too) and, where the
// system tells (Linux), in the kernel's send queue. Elsewhere a byte counts
// as taken once the kernel has it.
qint64 bytesNotYetTakenByPeer(const QAbstractSocket& socket);
