#pragma once

#include "tests/support/scripted_imap_server.h"

// The scripted server for SMTP faults: the same script language, where "T"
// after the server's "220" to STARTTLS upgrades the connection. Replies are
// whole lines ("S: 250-SIZE 1000", "S: 250 OK"); the message DATA carries is
// taken whole with "D", matched with "C:" lines, or left unanswered with "W" (a
// stall); received() holds what was sent.
class ScriptedSmtpServer : public ScriptedImapServer {
    Q_OBJECT
public:
    using ScriptedImapServer::ScriptedImapServer;
};
