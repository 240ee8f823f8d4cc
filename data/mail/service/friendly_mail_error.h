#pragma once

#include <QString>

#include <exception>

// The one short sentence a screen shows for a failure. Failures that already
// carry a user sentence (MailConnectionException and its subclasses) pass it
// through; every other failure is classified by words in its text form, so no
// raw exception text, host name or server reply reaches the user. Never throws.
QString friendlyMailError(std::exception_ptr error) noexcept;
QString friendlyMailError(const std::exception& error) noexcept;
