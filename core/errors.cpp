/*
 * Turns failures into text and into an ErrorInfo record that callers can read without knowing the
 * exception's type. AppException types build their text in toString(), which what() converts to
 * UTF-8 and describeError() stores beside kind and address. Other standard exceptions yield just
 * their what() text and a kind. textWithoutAddress() works on the finished record, cutting the
 * peer out of its text.
 */
#include "core/errors.h"

#include <cstdio>
#include <stdexcept>

QString errorKindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::network: return QStringLiteral("network");
    case ErrorKind::tls: return QStringLiteral("tls");
    case ErrorKind::timeout: return QStringLiteral("timeout");
    case ErrorKind::parsing: return QStringLiteral("parsing");
    case ErrorKind::state: return QStringLiteral("state");
    case ErrorKind::argument: return QStringLiteral("argument");
    case ErrorKind::unexpected: break;
    }
    return QStringLiteral("unexpected");
}

AppException::AppException(QString message) : _message(std::move(message)) {}
AppException::AppException(QString message, QString address)
    : _message(std::move(message)), _address(std::move(address))
{
}
AppException::~AppException() = default;

QString AppException::toString() const
{
    if (_message.isEmpty())
        return typeName();
    return typeName() + QStringLiteral(": ") + _message;
}

const char* AppException::what() const noexcept
{
    // toString() allocates and may throw, which would end the program in a noexcept function,
    // hence the literal fallback. The bytes live in _what because the returned pointer must
    // outlive this call; the next what() on the same object replaces them.
    try {
        _what = toString().toUtf8();
    } catch (...) {
        return "AppException";
    }
    return _what.constData();
}

SocketException::SocketException(QString message) : AppException(message), _failure(std::move(message)) {}

// The base is initialised before _failure, so the full text is built from failure before it is
// moved away.
SocketException::SocketException(QString failure, const QString& address)
    : AppException(failure + QStringLiteral(" (") + address + QLatin1Char(')'), address), _failure(std::move(failure))
{
}

TimeoutException::TimeoutException(QString message, std::chrono::microseconds limit)
    : AppException(std::move(message)), _limit(limit)
{
}

TimeoutException::TimeoutException(QString message, std::chrono::microseconds limit, QString address)
    : AppException(std::move(message), std::move(address)), _limit(limit)
{
}

QString TimeoutException::toString() const
{
    // h:mm:ss.ffffff, the way durations have always been printed in these texts.
    const long long total = _limit.count() < 0 ? 0 : _limit.count();
    // Negative limits were raised to zero above. For example, 3661500000 microseconds give 500000
    // micros, 3661 % 60 = 1 second, 61 % 60 = 1 minute and 1 hour: "1:01:01.500000". Hours are not
    // wrapped into days.
    const long long micros = total % 1000000;
    const long long seconds = (total / 1000000) % 60;
    const long long minutes = (total / 60000000) % 60;
    const long long hours = total / 3600000000LL;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", hours, minutes, seconds, micros);
    QString text = QStringLiteral("TimeoutException after ") + QString::fromLatin1(buf);
    if (!message().isEmpty())
        text += QStringLiteral(": ") + message();
    return text;
}

QString StateError::toString() const { return QStringLiteral("Bad state: ") + message(); }

QString ArgumentError::toString() const
{
    return message().isEmpty() ? QStringLiteral("Invalid argument(s)")
                               : QStringLiteral("Invalid argument(s): ") + message();
}

QString RangeError::toString() const { return QStringLiteral("RangeError: ") + message(); }

ErrorInfo describeError(const std::exception& error)
{
    if (auto app = dynamic_cast<const AppException*>(&error))
        return {app->typeName(), app->kind(), app->toString(), app->address()};
    ErrorInfo info;
    info.text = QString::fromUtf8(error.what());
    if (dynamic_cast<const std::invalid_argument*>(&error) || dynamic_cast<const std::out_of_range*>(&error)
        || dynamic_cast<const std::length_error*>(&error) || dynamic_cast<const std::domain_error*>(&error))
        info.kind = ErrorKind::argument;
    return info;
}

ErrorInfo describeError(std::exception_ptr error)
{
    if (!error)
        return {};
    // Rethrowing is the way to reach the object behind an exception_ptr. Something not derived
    // from std::exception yields the same empty, unexpected record as a null pointer.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return {};
    }
}

QString ErrorInfo::textWithoutAddress() const
{
    if (address.isEmpty())
        return text;
    QString out = text;
    // The bracketed form goes first; removing the bare address before it would leave " ()" behind.
    // "Refused (mx.example.org:993)" becomes "Refused".
    out.remove(QStringLiteral(" (") + address + QLatin1Char(')'), Qt::CaseInsensitive);
    out.remove(address, Qt::CaseInsensitive);
    // The host alone too: "host:port" loses its port; a bracketed IPv6 host keeps its brackets.
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    const QString host = colon > 0 && !address.endsWith(QLatin1Char(']')) ? address.left(colon) : address;
    if (!host.isEmpty())
        out.remove(host, Qt::CaseInsensitive);
    return out;
}
