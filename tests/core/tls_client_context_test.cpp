#include "core/tls_client_context.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace {

const QString kPeer = QStringLiteral("imap.example.com:993");

// A session as a ticket would leave it: issued `age` seconds ago, valid for `lifetime`.
SSL_SESSION* ticket(long age, long lifetime = 7200)
{
    SSL_SESSION* session = SSL_SESSION_new();
    SSL_SESSION_set_time(session, static_cast<long>(std::time(nullptr)) - age);
    SSL_SESSION_set_timeout(session, lifetime);
    return session;
}

// Takes every session kept for `peer`, oldest first.
std::vector<SSL_SESSION*> takeAll(TlsClientContext& context, const QString& peer)
{
    std::vector<SSL_SESSION*> taken;
    while (SSL_SESSION* session = context.takeSession(peer))
        taken.push_back(session);
    return taken;
}

void freeAll(const std::vector<SSL_SESSION*>& sessions)
{
    for (SSL_SESSION* session : sessions)
        SSL_SESSION_free(session);
}

// Tickets are single-use and a server may forget its newest one: each is
// offered once, oldest first, and only to the server that gave it.
TEST(TlsClientContext, OffersEachServersTicketsOnceOldestFirst)
{
    TlsClientContext context({});
    std::vector<SSL_SESSION*> kept;
    for (int i = 0; i < 5; ++i) {
        kept.push_back(ticket(100 - i));
        context.keepSession(kPeer, kept.back());
    }
    EXPECT_EQ(context.takeSession(QStringLiteral("imap.example.com:143")), nullptr);
    EXPECT_EQ(context.takeSession(QStringLiteral("mail.example.com:993")), nullptr);
    const std::vector<SSL_SESSION*> taken = takeAll(context, kPeer);
    // Four are kept per server: the oldest went when the fifth came.
    EXPECT_EQ(taken, std::vector<SSL_SESSION*>(kept.begin() + 1, kept.end()));
    freeAll(taken);
}

TEST(TlsClientContext, SkipsExpiredTickets)
{
    TlsClientContext context({});
    SSL_SESSION* fresh = ticket(10);
    context.keepSession(kPeer, ticket(8000));
    context.keepSession(kPeer, ticket(100, 60));
    context.keepSession(kPeer, fresh);
    const std::vector<SSL_SESSION*> taken = takeAll(context, kPeer);
    EXPECT_EQ(taken, std::vector<SSL_SESSION*>{fresh});
    freeAll(taken);
}

// A ticket a server refused says nothing of the others it gave: each is
// still offered in turn, oldest first, before the ones the next connection got.
TEST(TlsClientContext, KeepsTheTicketsNotTriedWhenOneIsRefused)
{
    TlsClientContext context({});
    SSL_SESSION* refused = ticket(30);
    SSL_SESSION* untried = ticket(30);
    context.keepSession(kPeer, refused);
    context.keepSession(kPeer, untried);
    EXPECT_EQ(context.takeSession(kPeer), refused);
    SSL_SESSION* newer = ticket(1);
    context.keepSession(kPeer, newer);
    const std::vector<SSL_SESSION*> taken = takeAll(context, kPeer);
    EXPECT_EQ(taken, (std::vector<SSL_SESSION*>{untried, newer}));
    freeAll(taken);
    SSL_SESSION_free(refused);
}

}  // namespace
