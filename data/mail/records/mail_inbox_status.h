#pragma once

#include "core/json.h"
#include "data/mail/records/mail_records.h"

#include <optional>

struct ImapSearchResult;

// Unread messages a SEARCH UNSEEN found: the server's own count when it sent one
// (ESEARCH COUNT), else the number of matches.
int countUnreadSearchMatches(const ImapSearchResult& result);

// Messages that arrived since the stored watermark ({"uidNext", "uidValidity"}
// as the vault keeps it): current uidNext minus the stored one when both
// snapshots have the same UIDVALIDITY and the stored uidNext is positive and
// lower; 0 in every other case (no watermark, a renumbered inbox, Graph).
int countNewMailByUid(const InboxSnapshot& current, const std::optional<Json>& stored);
