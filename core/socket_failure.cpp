#include "core/socket_failure.h"

#include "core/errors.h"

std::exception_ptr socketConnectFailure(QAbstractSocket::SocketError error, const QString& errorText,
                                        const SocketFailurePlace& place,
                                        const std::function<std::exception_ptr(QString, QString)>& closedEarly)
{
    const QString where = place.host + QLatin1Char(':') + QString::number(place.port);
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        // The address stands beside the failure, not in it: a host name may
        // hold any word that the failure is classified by.
        return std::make_exception_ptr(SocketException(QStringLiteral("Failed host lookup: ") + errorText, where));
    case QAbstractSocket::ConnectionRefusedError:
        return std::make_exception_ptr(SocketException(QStringLiteral("Connection refused"), where));
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        if (!place.sslErrors.isEmpty())
            return std::make_exception_ptr(HandshakeException(QStringLiteral("TLS certificate verification failed for %1: %2")
                                                                  .arg(where, place.sslErrors.join(QStringLiteral("; "))),
                                                              where));
        return std::make_exception_ptr(
            HandshakeException(QStringLiteral("TLS handshake failed with %1: %2").arg(where, errorText), where));
    case QAbstractSocket::SocketTimeoutError:
        return std::make_exception_ptr(
            TimeoutException(QStringLiteral("Connecting to the %1 server %2 timed out").arg(place.protocol, where),
                             place.connectLimit, where));
    case QAbstractSocket::RemoteHostClosedError:
        // A server that hangs up while TLS is set up showed no bad certificate:
        // it is a server that could not be reached, not a TLS failure.
        if (place.inHandshake)
            return closedEarly(QStringLiteral("The %1 server closed the connection before TLS was set up").arg(place.protocol),
                               where);
        return closedEarly(QStringLiteral("The %1 server closed the connection before its greeting").arg(place.protocol),
                           where);
    default:
        return std::make_exception_ptr(SocketException(errorText, where));
    }
}
