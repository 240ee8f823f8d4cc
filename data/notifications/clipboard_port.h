#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>

// The system clipboard, as plain text.
class ClipboardPort {
public:
    virtual ~ClipboardPort();
    virtual QCoro::Task<void> setText(QString text) = 0;
};

// The clipboard of the running application (needs a QGuiApplication).
class SystemClipboard : public ClipboardPort {
public:
    QCoro::Task<void> setText(QString text) override;
};

using ClipboardPortPtr = std::shared_ptr<ClipboardPort>;
