// Autoconfig documents from the settings database through the parser. It must
// never throw, and whatever it accepts must meet its own rules: hosts that are
// plain valid host names, IMAP on SSL/993, SMTP on SSL/465 or STARTTLS/587.
#include "data/accounts/mail_account.h"
#include "data/accounts/mail_settings_discovery.h"

#include <cstddef>
#include <cstdint>

namespace {

// Nothing a valid host is made of needs trimming or escaping.
bool isPlainHost(const QString& host)
{
    if (!isValidMailServerHost(host))
        return false;
    for (const QChar c : host) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.'))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the address, as typed, the document follows.
    static const QString kAddresses[] = {
        QStringLiteral("ann@example.org"),
        QStringLiteral("  Ann@EXAMPLE.org "),
        QStringLiteral("\uFEFFann@example.org"),
        QStringLiteral("x@mail.example-isp.co.uk"),
    };
    const QString& address = kAddresses[data[0] % std::size(kAddresses)];
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));

    const std::optional<DiscoveredMailConfig> config = parseProviderAutoconfig(xml, address);
    if (!config)
        return 0;
    if (!isPlainHost(config->imapHost) || !isPlainHost(config->smtpHost))
        __builtin_trap();
    if (config->imapPort != 993 || config->source != DiscoveredMailConfig::ispdbSource())
        __builtin_trap();
    const bool ssl465 = config->smtpPort == 465 && !config->smtpStartTls;
    const bool startTls587 = config->smtpPort == 587 && config->smtpStartTls;
    if (!ssl465 && !startTls587)
        __builtin_trap();
    // The same text gives the same answer.
    if (parseProviderAutoconfig(xml, address) != config)
        __builtin_trap();
    return 0;
}
