#include "data/notifications/clipboard_port.h"

#include <QClipboard>
#include <QGuiApplication>

ClipboardPort::~ClipboardPort() = default;

QCoro::Task<void> SystemClipboard::setText(QString text)
{
    // A process without a GUI application (a background worker) has no clipboard.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    co_return;
}
