/*
 * Runs the openssl command-line tool to check that a test server certificate verifies against its
 * own CA file.
 */
#include "tests/support/test_ca.h"

#include <QProcess>
#include <QSslCertificate>

#include <gtest/gtest.h>

TEST(TestCa, ServerCertificateChainsToItsOwnCaOnly)
{
    const TestCa& ca = TestCa::shared();
    auto verify = [](const QString& caPath, const QString& certPath) {
        QProcess p;
        p.start(QStringLiteral("openssl"), {QStringLiteral("verify"), QStringLiteral("-CAfile"), caPath, certPath});
        p.waitForFinished(30000);
        return p.exitCode() == 0;
    };
    EXPECT_TRUE(verify(ca.caCertPath, ca.serverCertPath));
    // The certificate comes from the other instance, so a check that accepted everything would
    // fail here.
    EXPECT_FALSE(verify(ca.caCertPath, TestCa::untrusted().serverCertPath));
    EXPECT_FALSE(ca.serverKey().isNull());
}
