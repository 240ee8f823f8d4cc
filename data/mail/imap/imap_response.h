#pragma once

#include "data/mail/imap/imap_tokenizer.h"
#include "data/mail/imap/imap_types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QTypeInfo>

#include <iosfwd>
#include <variant>

// Typed server responses, one struct per kind. Texts are the raw bytes sent.

struct ImapTaggedResponse {
    QByteArray tag;
    ImapStatus status = ImapStatus::ok;
    ImapResponseCode code;
    QByteArray text;
    bool operator==(const ImapTaggedResponse&) const = default;
};

struct ImapContinuationResponse {
    QByteArray text;  // for SASL: base64 data
    bool operator==(const ImapContinuationResponse&) const = default;
};

// Untagged OK, NO, BAD, BYE, PREAUTH (the greeting is one of these).
struct ImapStatusResponse {
    ImapStatus status = ImapStatus::ok;
    ImapResponseCode code;
    QByteArray text;
    bool operator==(const ImapStatusResponse&) const = default;
};

struct ImapCapabilityResponse {
    QList<QByteArray> capabilities;  // as sent
    bool operator==(const ImapCapabilityResponse&) const = default;
};

struct ImapExistsResponse {
    quint32 count = 0;
    bool operator==(const ImapExistsResponse&) const = default;
};

struct ImapRecentResponse {
    quint32 count = 0;
    bool operator==(const ImapRecentResponse&) const = default;
};

struct ImapExpungeResponse {
    quint32 sequence = 0;
    bool operator==(const ImapExpungeResponse&) const = default;
};

struct ImapFlagsResponse {
    QList<QByteArray> flags;
    bool operator==(const ImapFlagsResponse&) const = default;
};

struct ImapListResponse {
    ImapListEntry entry;
    bool lsub = false;
    bool operator==(const ImapListResponse&) const = default;
};

// SEARCH, or ESEARCH with its ALL set and COUNT.
struct ImapSearchResponse {
    ImapSearchResult result;
    bool operator==(const ImapSearchResponse&) const = default;
};

struct ImapStatusDataResponse {
    ImapStatusInfo info;
    bool operator==(const ImapStatusDataResponse&) const = default;
};

struct ImapFetchResponse {
    ImapMessageData message;
    bool operator==(const ImapFetchResponse&) const = default;
};

// Any untagged response we do not interpret (ENABLED, NAMESPACE, ID, ...).
struct ImapUnknownResponse {
    QByteArray name;  // upper-cased
    QByteArray raw;   // the whole response
    bool operator==(const ImapUnknownResponse&) const = default;
};

using ImapResponse = std::variant<ImapTaggedResponse, ImapContinuationResponse, ImapStatusResponse,
                                  ImapCapabilityResponse, ImapExistsResponse, ImapRecentResponse,
                                  ImapExpungeResponse, ImapFlagsResponse, ImapListResponse, ImapSearchResponse,
                                  ImapStatusDataResponse, ImapFetchResponse, ImapUnknownResponse>;
// Made of Qt's own containers, std::optional and std::vector, none pointing
// into itself: a command's list of held responses grows by moving its bytes,
// not by moving each response, which for tens of thousands of them would take
// the UI thread tens of milliseconds in one go.
Q_DECLARE_TYPEINFO(ImapResponse, Q_RELOCATABLE_TYPE);

// One framed response (as ImapFramer gives it, CRLF optional) into its typed form.
// Throws ImapProtocolError when the bytes are not a response.
ImapResponse parseImapResponse(QByteArrayView raw);
// The same for a response whose large literals came apart from it.
ImapResponse parseImapResponse(QByteArrayView raw, const QList<ImapDetachedLiteral>& detached);

// "[NAME args] text": the code (empty when there is none) and the text after it.
std::pair<ImapResponseCode, QByteArray> parseImapResponseText(QByteArrayView text);

std::ostream& operator<<(std::ostream& out, const ImapResponse& value);
