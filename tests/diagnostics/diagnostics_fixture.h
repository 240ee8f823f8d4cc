#pragma once

#include "core/installation_settings.h"
#include "core/json.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

// Readable failure output: QString has no gtest printer.
inline std::string str(const QString& value) { return value.toStdString(); }

template <class E>
std::exception_ptr errorOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// The log over a real store in a temporary folder, wrapped so tests can fail or
// hold chosen calls. Installation settings are restored afterwards.
class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsTest() : _saved(InstallationSettings::current())
    {
        InstallationSettings::setCurrent(InstallationSettings::defaults());
        MailDiagnostics::setStore(faulty);
        MailDiagnostics::setClock(nullptr);
    }

    ~DiagnosticsTest() override
    {
        faulty->clearRules();
        faulty->releaseAll();
        runTask(MailDiagnostics::exportLocal());  // lets queued writes end
        // Never the user's own store: whatever is recorded after this fails.
        auto sink = std::make_shared<FaultySecureStore>(nullptr);
        for (auto op : {Op::read, Op::write, Op::remove, Op::readAll})
            sink->failAll(op);
        MailDiagnostics::setStore(sink);
        MailDiagnostics::setClock(nullptr);
        InstallationSettings::setCurrent(_saved);
    }

    using Op = FaultySecureStore::Operation;

    void setEndpoint(const QString& endpoint)
    {
        InstallationSettings settings = InstallationSettings::current();
        settings.diagnosticsEndpoint = endpoint;
        InstallationSettings::setCurrent(settings);
    }

    std::optional<QString> stored(const QString& key) { return runTask(real->read(key)); }
    void put(const QString& key, const QString& value) { runTask(real->write(key, value)); }
    // The stored event list; fails the test when it is not an array.
    Json storedEvents()
    {
        const std::optional<QString> text = stored(MailDiagnostics::eventsKey);
        if (!text)
            return Json::array();
        Json events = parseJson(*text);
        EXPECT_TRUE(events.is_array());
        return events;
    }
    // Records and waits for the write, as no caller in the program does.
    void record(const QString& event, std::exception_ptr error)
    {
        runTask(MailDiagnostics::record(event, std::move(error)));
    }

    QTemporaryDir dir;
    SecureStorePtr real = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                            dir.filePath(QStringLiteral("store.key")));
    std::shared_ptr<FaultySecureStore> faulty = std::make_shared<FaultySecureStore>(real);

private:
    InstallationSettings _saved;
};

inline QString field(const Json& event, const char* key)
{
    const Json* value = json::member(event, key);
    return value && value->is_string() ? qstr(value->get<std::string>()) : QString();
}
