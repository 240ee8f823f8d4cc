/*
 * Packs an inbox's UID values into JSON; missing or nonpositive ones leave no key.
 */
#include "data/mail/records/mail_records.h"

Json InboxSnapshot::watermark() const
{
    Json mark = Json::object();
    if (uidNext && *uidNext > 0)
        mark["uidNext"] = *uidNext;
    if (uidValidity && *uidValidity > 0)
        mark["uidValidity"] = *uidValidity;
    return mark;
}
