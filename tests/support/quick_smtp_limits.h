#pragma once

#include "data/mail/smtp/smtp_client.h"

#include <chrono>

// SMTP limits short enough that tests waiting on a silent server end quickly.
inline SmtpLimits quickSmtpLimits(std::chrono::milliseconds step = std::chrono::milliseconds(300))
{
    using namespace std::chrono_literals;
    SmtpLimits limits;
    limits.connect = 5s;
    limits.greeting = 300ms;
    limits.step = step;
    limits.quit = 200ms;
    limits.disconnect = 200ms;
    return limits;
}
