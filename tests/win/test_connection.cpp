// The polling connection and the name resolver under the HTTP client, against the scripted
// server on loopback: bytes both ways through small rings, what stays readable after the peer
// closes, closing, the step at which an open fails, and name lookups on the worker thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "net/Connection.h"
#include "net/Resolver.h"
#include "net/SocketLibrary.h"
#include "tests/win/ScriptedServer.h"

namespace {

using scripted::End;
using scripted::Reply;
using scripted::Server;

// Long enough for a name lookup under Wine; only a hang ever reaches it.
constexpr uint64_t kPollLimitMs = 5000;

// Polls `step` every few milliseconds until `done` holds; false when it still does not after
// kPollLimitMs.
bool pollUntil(const std::function<void()>& step, const std::function<bool()>& done) {
    const uint64_t limit = scripted::nowMs() + kPollLimitMs;
    for (;;) {
        step();
        if (done()) return true;
        if (scripted::nowMs() > limit) return false;
        Sleep(2);
    }
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loadSocketLibrary());
        startSocketsOnce();
    }

    static bool runUntil(Connection& connection, const std::function<bool()>& done) {
        return pollUntil([&] { connection.run(); }, done);
    }

    static std::string takeAll(Connection& connection) {
        std::string bytes(connection.receivedCount(), '\0');
        bytes.resize(connection.receiveBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
        return bytes;
    }
};

TEST_F(ConnectionTest, SendsWhatIsQueuedAndKeepsWhatArrivedAfterThePeerCloses) {
    Server server([](const std::string& request, int) { return Reply{{{"you said: " + request}}}; });
    ASSERT_TRUE(server.listening());
    Connection connection(nullptr, 16, 4096);
    ASSERT_TRUE(connection.valid());
    EXPECT_EQ(connection.state(), ConnectionState::Idle);

    connection.open("127.0.0.1", server.port());
    EXPECT_EQ(connection.state(), ConnectionState::Resolving);
    EXPECT_EQ(connection.queueText("PING\r\n\r\n"), 0);
    // What does not fit the free send space is refused whole.
    EXPECT_EQ(connection.queueText("0123456789"), -1);
    EXPECT_EQ(connection.sendSpace(), 8u);

    ASSERT_TRUE(runUntil(connection, [&] { return connection.state() == ConnectionState::Closed; }))
        << "state " << static_cast<int>(connection.state()) << ", error \"" << connection.errorText() << "\"";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "PING\r\n\r\n");
    EXPECT_EQ(takeAll(connection), "you said: PING\r\n\r\n");
    EXPECT_STREQ(connection.errorText(), "");
}

TEST_F(ConnectionTest, ReceivesThroughASmallRingAsTheOwnerTakesBytesOut) {
    const std::string reply = scripted::patternBytes(50000);
    Server server([&](const std::string&, int) { return Reply{{{reply}}}; });
    ASSERT_TRUE(server.listening());
    Connection connection(nullptr, 64, 1000);
    connection.open("127.0.0.1", server.port());
    connection.queueText("GIVE\r\n\r\n");

    std::string received;
    int fullRing = 0;
    ASSERT_TRUE(runUntil(connection, [&] {
        // A full ring stops the receiving, not the connection.
        if (connection.receivedCount() == 1000) {
            ++fullRing;
            EXPECT_NE(connection.state(), ConnectionState::Closed);
        }
        // Takes out less than arrived now and then, so that the ring wraps.
        const uint32_t take = connection.receivedCount() > 300 ? 300 : connection.receivedCount();
        std::string part(take, '\0');
        received.append(part.data(), connection.receiveBytes(part.data(), take));
        return connection.state() == ConnectionState::Closed && connection.receivedCount() == 0;
    }));
    EXPECT_GT(fullRing, 0) << "the ring never filled";
    EXPECT_TRUE(received == reply) << "received " << received.size() << " of " << reply.size() << " bytes";
}

TEST_F(ConnectionTest, ACloseThatIsNotImmediateSendsTheQueueThenClosesTheSocket) {
    Server server([](const std::string&, int) { return Reply{{}, End::Hold}; });
    ASSERT_TRUE(server.listening());
    Connection connection(nullptr, 256, 256);
    connection.open("127.0.0.1", server.port());
    ASSERT_TRUE(runUntil(connection, [&] { return connection.state() == ConnectionState::Connected; }));

    connection.queueText("LAST WORDS\r\n\r\n");
    connection.close(false);
    EXPECT_EQ(connection.state(), ConnectionState::Closing);
    ASSERT_TRUE(runUntil(connection, [&] { return connection.state() == ConnectionState::Closed; }));
    ASSERT_TRUE(pollUntil([] {}, [&] { return server.requestCount() == 1; }));
    EXPECT_EQ(server.requests()[0], "LAST WORDS\r\n\r\n");
    // The server sees the end of the client's bytes only when the socket is really closed.
    EXPECT_TRUE(pollUntil([] {}, [&] { return server.peerCloses() == 1; }))
        << "the connection says Closed, but its socket is still open";
}

TEST_F(ConnectionTest, AnImmediateCloseEmptiesBothRings) {
    Server server([](const std::string&, int) { return Reply{{{"unread reply"}}, End::Hold}; });
    ASSERT_TRUE(server.listening());
    Connection connection(nullptr, 256, 256);
    connection.open("127.0.0.1", server.port());
    connection.queueText("ASK\r\n\r\n");
    ASSERT_TRUE(runUntil(connection, [&] { return connection.receivedCount() == 12; }));

    connection.queueText("never sent");
    connection.close(true);
    EXPECT_EQ(connection.state(), ConnectionState::Closed);
    EXPECT_EQ(connection.receivedCount(), 0u);
    EXPECT_EQ(connection.sendSpace(), 256u);
    EXPECT_TRUE(pollUntil([] {}, [&] { return server.peerCloses() == 1; }));
}

struct FailedOpenCase {
    const char* name;
    const char* host;
    const char* error;
};

void PrintTo(const FailedOpenCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionFailedOpen : public ConnectionTest, public ::testing::WithParamInterface<FailedOpenCase> {};

TEST_P(ConnectionFailedOpen, NamesTheStepThatFailed) {
    const FailedOpenCase c = GetParam();
    Connection connection(nullptr, 64, 64);
    connection.open(c.host, scripted::closedPort());
    connection.queueText("x");
    EXPECT_TRUE(runUntil(connection, [&] { return connection.state() == ConnectionState::Error; }))
        << "state " << static_cast<int>(connection.state());
    EXPECT_STREQ(connection.errorText(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionFailedOpen,
                         ::testing::Values(FailedOpenCase{"EmptyHost", "", "empty hostname"},
                                           FailedOpenCase{"UnresolvableHost", "no-such-host.invalid", "resolving hostname"},
                                           FailedOpenCase{"NothingListens", "127.0.0.1", "connecting to host"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Name lookups.

struct LookupCase {
    const char* name;
    const char* host;
    int result;      // 0 resolved, -1 failed
    bool immediate;  // answered by the first call, without the worker
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionResolver : public ConnectionTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ConnectionResolver, AnswersAndKeepsTheAnswer) {
    const LookupCase c = GetParam();
    Resolver resolver;
    uint32_t address = kNoAddress;
    int answer = resolver.lookup(c.host, address);
    // A fresh resolver knows no name yet: only a dotted address is answered at once.
    EXPECT_EQ(answer, c.immediate ? c.result : 1);
    EXPECT_TRUE(pollUntil([&] { answer = resolver.lookup(c.host, address); }, [&] { return answer != 1; }))
        << "the lookup was still pending after " << kPollLimitMs << " ms";
    EXPECT_EQ(answer, c.result);
    if (c.result == 0) {
        // Network byte order: the first octet is the lowest byte.
        EXPECT_EQ(address & 0xFF, 127u) << std::hex << address;
    }
    // The answer is kept: the next lookup has it at once.
    uint32_t again = kNoAddress;
    EXPECT_EQ(resolver.lookup(c.host, again), c.result);
    if (c.result == 0) {
        EXPECT_EQ(again, address);
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionResolver,
                         ::testing::Values(LookupCase{"DottedAddress", "127.0.0.1", 0, true},
                                           LookupCase{"Localhost", "localhost", 0, false},
                                           LookupCase{"UnresolvableName", "no-such-host.invalid", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, AResolverGoesAtOnceWhileItsLookupIsPending) {
    auto* resolver = new Resolver();
    uint32_t address = kNoAddress;
    EXPECT_EQ(resolver->lookup("localhost", address), 1);
    // The worker finishes on its own and frees what it shares with the resolver.
    delete resolver;
    // A second resolver works as the first would have.
    Resolver next;
    int answer = 1;
    EXPECT_TRUE(pollUntil([&] { answer = next.lookup("localhost", address); }, [&] { return answer != 1; }));
    EXPECT_EQ(answer, 0);
}

}  // namespace
