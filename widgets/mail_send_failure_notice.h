#pragma once

#include "ui/ui_port.h"

#include <exception>

// The snack bar that tells a failed send. A send whose delivery could not be
// confirmed may well have arrived: its warning stays until the person
// dismisses it, so that nobody who looked away sends the message again.
// Other failures get the standard time, their text after `prefix`.
UiSnackBar mailSendFailureNotice(std::exception_ptr failure, const QString& prefix = {});
