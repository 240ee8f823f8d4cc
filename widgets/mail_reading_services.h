#pragma once

#include "data/accounts/desktop_oauth.h"  // BrowserLauncher
#include "data/notifications/clipboard_port.h"

#include <QString>

#include <memory>

class MailPrintPort;
class MailRemoteImageFetcher;
class UiPort;

// What every reading view of one window shares: the interaction port, the
// system's link hand-over and clipboard, the fetcher of remote images, the
// print service and the data folder (the PDF fonts). Made once by whoever
// wires the window; the views only borrow them.
struct MailReadingServices {
    UiPort* ui = nullptr;
    BrowserLauncher openLink;  // empty: the system's default handler
    ClipboardPortPtr clipboard;
    std::shared_ptr<MailRemoteImageFetcher> images;
    std::shared_ptr<MailPrintPort> printer;
    QString dataDir;
};
