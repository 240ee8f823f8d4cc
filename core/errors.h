#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <utility>

// One hierarchy for every failure of ours. The text forms are an interface:
// user messages and diagnostics classify failures by words in them.

enum class ErrorKind { network, tls, timeout, parsing, state, argument, unexpected };

// "network", "tls", ... as diagnostics record it.
QString errorKindName(ErrorKind kind);

class AppException : public std::exception {
public:
    explicit AppException(QString message = {});
    // `address` is the peer ("host:port") that the message names; failures are
    // classified without it (see ErrorInfo::textWithoutAddress).
    AppException(QString message, QString address);
    ~AppException() override;

    const QString& message() const { return _message; }
    const QString& address() const { return _address; }
    // Stable, unmangled type name ("SocketException").
    virtual QString typeName() const = 0;
    virtual ErrorKind kind() const = 0;
    // The ordinary text form; "<typeName>: <message>" unless a type says otherwise.
    virtual QString toString() const;
    const char* what() const noexcept override;

private:
    QString _message;
    QString _address;
    mutable QByteArray _what;
};

#define QP_EXCEPTION_TYPE(Name, Base, Kind)                                   \
    class Name : public Base {                                                \
    public:                                                                   \
        using Base::Base;                                                     \
        QString typeName() const override { return QStringLiteral(#Name); }   \
        ErrorKind kind() const override { return ErrorKind::Kind; }           \
    };

// A socket failure of the network layer: "SocketException: <message>".
// A failed name lookup says "Failed host lookup". Made with the address it
// was for, the message is "<failure> (<address>)" and `failure()` the part
// without it: classify by that, as a host name may hold any word.
class SocketException : public AppException {
public:
    explicit SocketException(QString message);
    SocketException(QString failure, const QString& address);
    QString typeName() const override { return QStringLiteral("SocketException"); }
    ErrorKind kind() const override { return ErrorKind::network; }
    const QString& failure() const { return _failure; }

private:
    QString _failure;
};
// A TLS failure: "HandshakeException: <message>"; certificate problems say "certificate".
QP_EXCEPTION_TYPE(HandshakeException, AppException, tls)
// Bad input text: "FormatException: <message>".
QP_EXCEPTION_TYPE(FormatException, AppException, parsing)

// An operation that exceeded its time limit:
// "TimeoutException after 0:00:25.000000: <message>".
class TimeoutException : public AppException {
public:
    TimeoutException(QString message, std::chrono::microseconds limit);
    TimeoutException(QString message, std::chrono::microseconds limit, QString address);
    QString typeName() const override { return QStringLiteral("TimeoutException"); }
    ErrorKind kind() const override { return ErrorKind::timeout; }
    QString toString() const override;
    std::chrono::microseconds limit() const { return _limit; }

private:
    std::chrono::microseconds _limit;
};

// Called in a state that does not allow it: "Bad state: <message>".
class StateError : public AppException {
public:
    using AppException::AppException;
    QString typeName() const override { return QStringLiteral("StateError"); }
    ErrorKind kind() const override { return ErrorKind::state; }
    QString toString() const override;
};

// The secure store's key cannot be had from the desktop keyring that keeps it:
// a StateError ("Bad state: <message>") that also tells why, for the screens
// that say what a person can do about it.
class StoreKeyError : public StateError {
public:
    enum class Reason {
        keyringLocked,   // stays locked, or its unlocking was refused
        noKeyring,       // no Secret Service answers (and no key file holds the key)
        keyringRefused,  // it answers but gives or takes no key
        keyMissing,      // it answers and holds no key that opens the store
        keyFileMissing,  // the key file that kept the key is gone
    };
    StoreKeyError(Reason reason, QString message) : StateError(std::move(message)), _reason(reason) {}
    Reason reason() const { return _reason; }

private:
    Reason _reason;
};

// The secure store's file cannot be used where it is: a StateError ("Bad
// state: <message>") that also tells why, for the screens that say what a
// person can do about it.
class StoreFileError : public StateError {
public:
    enum class Reason {
        diskFull,  // the device that holds it has no room left for what must be written
        gone,      // the store this run had was moved or removed while it runs
    };
    StoreFileError(Reason reason, QString message) : StateError(std::move(message)), _reason(reason) {}
    Reason reason() const { return _reason; }

private:
    Reason _reason;
};

// A bad argument: "Invalid argument(s): <message>".
class ArgumentError : public AppException {
public:
    using AppException::AppException;
    QString typeName() const override { return QStringLiteral("ArgumentError"); }
    ErrorKind kind() const override { return ErrorKind::argument; }
    QString toString() const override;
};

// An argument out of its range: "RangeError: <message>".
class RangeError : public ArgumentError {
public:
    using ArgumentError::ArgumentError;
    QString typeName() const override { return QStringLiteral("RangeError"); }
    QString toString() const override;
};

// A value of the wrong type in stored or received data: "TypeError: <message>".
QP_EXCEPTION_TYPE(TypeError, AppException, unexpected)
// A file or folder that could not be created, read, written, renamed or removed:
// "FileSystemException: <message>". The message names what failed, never file content.
QP_EXCEPTION_TYPE(FileSystemException, AppException, unexpected)

// A failure the user can act on, carrying exactly the sentence to show.
// Its text form is that sentence and nothing else.
class MailConnectionException : public AppException {
public:
    using AppException::AppException;
    QString typeName() const override { return QStringLiteral("MailConnectionException"); }
    ErrorKind kind() const override { return ErrorKind::unexpected; }
    QString toString() const override { return message(); }
};

// A message was handed to the server but delivery could not be confirmed.
class MailDeliveryUncertainException : public MailConnectionException {
public:
    using MailConnectionException::MailConnectionException;
    QString typeName() const override { return QStringLiteral("MailDeliveryUncertainException"); }
};

// What any caught failure says of itself, for code that must handle errors of
// other libraries too (std::exception, or something else entirely).
struct ErrorInfo {
    QString typeName;  // empty when the type has no stable name
    ErrorKind kind = ErrorKind::unexpected;
    QString text;      // the ordinary text form
    QString address;   // the peer the text names, if the failure says

    // The text form without the peer's address and host name: what a failure
    // is classified by, as a host name may hold any word ("smtpauth.example.net").
    QString textWithoutAddress() const;
};
ErrorInfo describeError(std::exception_ptr error);
ErrorInfo describeError(const std::exception& error);

// `error` as the given type when it is one, else null.
template <class T>
const T* errorAs(const std::exception& error) { return dynamic_cast<const T*>(&error); }
