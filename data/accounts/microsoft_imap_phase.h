#pragma once

#include <QString>

// The phases of a Microsoft IMAP mailbox check, in the order they are reached.
// The mail service reports them; the sign-in failure texts name them.
enum class MicrosoftImapPhase { connecting, authenticating, listingFolders, selectingInbox };

// "connecting", "authenticating", "listingFolders", "selectingInbox".
QString microsoftImapPhaseName(MicrosoftImapPhase phase);
// "MicrosoftImapPhase.connecting" and so on.
QString toString(MicrosoftImapPhase phase);
