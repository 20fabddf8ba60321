// An https URL through a proxy: the client asks the proxy for a tunnel with CONNECT and starts
// TLS inside it once the proxy's answer has ended. A scripted server plays the proxy here; the
// TLS that follows is left to the end-to-end tests with a real proxy and a real TLS server.
#include <gtest/gtest.h>

#include <string>

#include "net/HttpClient.h"
#include "net/HttpProtocol.h"
#include "net/SocketLibrary.h"
#include "tests/win/ScriptedServer.h"

namespace {

using scripted::End;
using scripted::Piece;
using scripted::Reply;
using scripted::Server;

constexpr uint64_t kLimitMs = 5000;

class HttpTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loadSocketLibrary());
        startSocketsOnce();
    }

    // Runs the client until `done` holds or the limit passes; false on the limit.
    template <typename Done>
    static bool runUntil(HttpClient& client, Done done, uint64_t limitMs = kLimitMs) {
        const uint64_t end = scripted::nowMs() + limitMs;
        while (!done()) {
            if (scripted::nowMs() > end) return false;
            client.run();
            Sleep(1);
        }
        return true;
    }

    static std::string proxyText(const Server& proxy, const char* credentials = "") {
        return std::string(credentials) + "127.0.0.1:" + std::to_string(proxy.port());
    }
};

TEST_F(HttpTunnel, AsksTheProxyForATunnelWithItsCredentialsAndNothingElse) {
    Server proxy([](const std::string&, int) { return Reply{{{"HTTP/1.1 200 Connection established\r\n\r\n"}}, End::Hold}; });
    ASSERT_TRUE(proxy.listening());
    HttpClient client(nullptr, 16384, proxyText(proxy, "pxuser:px-pw@").c_str());
    client.addHeader("User-Agent:Tarvox");
    client.open("https://listener:secret@radio.example:8443/live.ogg");
    EXPECT_EQ(client.state(), HttpClient::State::AwaitingTunnel);
    // Once the proxy has answered, the request goes into the tunnel (as TLS, which the scripted
    // proxy does not speak: the client waits for the handshake to go on).
    ASSERT_TRUE(runUntil(client, [&] { return client.state() != HttpClient::State::AwaitingTunnel; }));
    EXPECT_EQ(client.state(), HttpClient::State::AwaitingStatus) << client.errorText();

    ASSERT_EQ(proxy.requestCount(), 1);
    // The proxy learns where to connect and who asks; the server's credentials, the path and the
    // request's own lines travel inside the tunnel only.
    EXPECT_EQ(proxy.requests()[0], "CONNECT radio.example:8443 HTTP/1.1\r\n"
                                   "Host: radio.example:8443\r\n"
                                   "Proxy-Authorization: Basic " + std::string(http::base64("pxuser:px-pw").data()) +
                                       "\r\n\r\n");
}

TEST_F(HttpTunnel, TheDefaultPortOfHttpsIs443) {
    Server proxy([](const std::string&, int) { return Reply{{{"HTTP/1.0 200 OK\r\n\r\n"}}, End::Hold}; });
    ASSERT_TRUE(proxy.listening());
    HttpClient client(nullptr, 16384, proxyText(proxy).c_str());
    client.open("https://radio.example/live.ogg");
    ASSERT_TRUE(runUntil(client, [&] { return proxy.requestCount() == 1; }));
    EXPECT_EQ(proxy.requests()[0], "CONNECT radio.example:443 HTTP/1.1\r\nHost: radio.example:443\r\n\r\n");
}

TEST_F(HttpTunnel, AProxyThatRefusesFailsTheRequestWithItsStatusLine) {
    Server proxy([](const std::string&, int) {
        return Reply{{{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"}}};
    });
    ASSERT_TRUE(proxy.listening());
    HttpClient client(nullptr, 16384, proxyText(proxy).c_str());
    client.open("https://radio.example/live.ogg");
    ASSERT_TRUE(runUntil(client, [&] { return client.state() == HttpClient::State::Failed; }));
    EXPECT_STREQ(client.errorText(), "HTTP/1.1 407 Proxy Authentication Required");
}

// The proxy's answer ends in CR LF, and the LF may come in a packet of its own. TLS starts only
// after it: handed to TLS, the LF would read as a broken answer of the server.
TEST_F(HttpTunnel, WaitsForTheLastLfOfTheProxysAnswerBeforeTls) {
    Server proxy([](const std::string&, int) {
        return Reply{{{"HTTP/1.1 200 Connection established\r\n\r"}, {"\n", 0, true}}, End::Hold};
    });
    ASSERT_TRUE(proxy.listening());
    HttpClient client(nullptr, 16384, proxyText(proxy).c_str());
    client.open("https://radio.example/live.ogg");
    // The whole answer but its last byte has arrived: still the proxy's turn.
    EXPECT_FALSE(runUntil(client, [&] { return client.state() != HttpClient::State::AwaitingTunnel; }, 300));
    proxy.openGate();
    ASSERT_TRUE(runUntil(client, [&] { return client.state() != HttpClient::State::AwaitingTunnel; }));
    // Nothing more comes from the proxy: the handshake waits, and nothing has failed.
    EXPECT_FALSE(runUntil(client, [&] { return client.state() != HttpClient::State::AwaitingStatus; }, 300))
        << client.errorText();
}

}  // namespace
