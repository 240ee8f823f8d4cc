/*
 * Names the phases of a mailbox check; the qualified form is built on the bare name, so the two
 * agree.
 */
#include "data/accounts/microsoft_imap_phase.h"

QString microsoftImapPhaseName(MicrosoftImapPhase phase)
{
    switch (phase) {
    case MicrosoftImapPhase::connecting: return QStringLiteral("connecting");
    case MicrosoftImapPhase::authenticating: return QStringLiteral("authenticating");
    case MicrosoftImapPhase::listingFolders: return QStringLiteral("listingFolders");
    // Falls to the return below, which also answers for a value outside the enumeration.
    case MicrosoftImapPhase::selectingInbox: break;
    }
    return QStringLiteral("selectingInbox");
}

QString toString(MicrosoftImapPhase phase)
{
    return QStringLiteral("MicrosoftImapPhase.") + microsoftImapPhaseName(phase);
}
