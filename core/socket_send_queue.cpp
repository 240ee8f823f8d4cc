/*
 * Adds up the bytes still held at each stage between a write and the peer's acknowledgement, as
 * far as the platform shows them.
 */
#include "core/socket_send_queue.h"

#include <QAbstractSocket>
#include <QSslSocket>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

qint64 bytesNotYetTakenByPeer(const QAbstractSocket& socket)
{
    qint64 waiting = socket.bytesToWrite();
    if (const auto* tls = qobject_cast<const QSslSocket*>(&socket))
        waiting += tls->encryptedBytesToWrite();
#ifdef Q_OS_LINUX
    // Left out of the sum when the socket has no descriptor or the query fails.
    int unacknowledged = 0;
    if (const qintptr descriptor = socket.socketDescriptor(); descriptor >= 0
        && ::ioctl(static_cast<int>(descriptor), SIOCOUTQ, &unacknowledged) == 0)
        waiting += unacknowledged;
#endif
    return waiting;
}
