#pragma once

#include "data/mail/imap/imap_client.h"

#include <chrono>

// IMAP limits short enough that tests waiting on a silent server end quickly.
// `response` is longer where a test's server must do real work between replies.
inline ImapLimits quickImapLimits(std::chrono::milliseconds response = std::chrono::milliseconds(300))
{
    using namespace std::chrono_literals;
    ImapLimits limits;
    limits.connect = 5s;
    limits.greeting = 300ms;
    limits.response = response;
    limits.logout = 200ms;
    limits.disconnect = 200ms;
    return limits;
}
