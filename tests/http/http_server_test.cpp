// The HTTP layer on its own, with a stand-in auth route: routing, HEAD, limits, bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "main/http_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using vellgard::Answer;
using vellgard::AnswerDone;

namespace {

// The server runs on two background threads while the test body acts as a blocking client, so
// calls_, which the route callback changes, is atomic. last_cookies_ is a plain string, and the
// tests read it only after exchange() has returned.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<vellgard::HttpServer>(
            io_, [this](std::span<const std::string_view> cookies, const asio::any_io_executor& executor,
                        AnswerDone done) {
                ++calls_;
                std::string joined;
                // Each Cookie header's value gets a closing bar, so number and order stay visible:
                // one header "session=ok" gives "session=ok|", and with a second header the exact
                // comparison below no longer matches and the answer is a 401.
                for (auto c : cookies) joined.append(c).append("|");
                Answer answer;
                if (joined == "session=ok|") {
                    answer = Answer{200, "Vexor abc.def.ghi", ""};
                } else if (joined.rfind("session=expired", 0) == 0) {
                    // This branch matches by prefix, since rfind with position 0 can match only at
                    // the start, so further cookies may follow. The body is 15 bytes long, which
                    // the routing cases expect as Content-Length.
                    answer = Answer{401, "", "Expired session"};
                } else {
                    answer = Answer{401, "", ""};
                }
                // Stored before the answer is posted, so the value is in place by the time a
                // client can have read the reply.
                last_cookies_ = joined;
                // Answer later, as the real route does after its lookup.
                asio::post(executor, [done = std::move(done), answer]() mutable { done(std::move(answer)); });
            });
        // Port 0 lets the kernel pick a free port, so the real one can be asked for only after
        // bind(). A returned error ends SetUp() here, and TearDown() then finds no threads to
        // join.
        ASSERT_FALSE(server_->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
        port_ = server_->local_endpoint().port();
        server_->start();
        // run() returns as soon as a context has no work, so the threads start after
        // server_->start().
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        // Stopping comes before joining, as a run() call with work still pending would not return.
        // The join is needed too: destroying a joinable std::thread ends the process.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Sends raw bytes, reads until the server closes or `until` appears, at most 5 s.
    std::string exchange(const std::string& bytes, const std::string& until = "", bool half_close = false) {
        // This context is never run, because the client uses synchronous calls only.
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        boost::system::error_code ec;
        // The error is dropped on purpose: the server may refuse a request and close before it has
        // read all the bytes, and an answer may still be there to read.
        asio::write(socket, asio::buffer(bytes), ec);
        // Ends the sending side only: the server sees the end of input, while its answer can still
        // come back.
        if (half_close) socket.shutdown(tcp::socket::shutdown_send, ec);
        std::string out;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Set after the blocking connect and write, so that a silent server cannot hold up the
        // loop beyond its deadline.
        socket.non_blocking(true);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                // The marker is looked for only when nothing more is ready to read, so the result
                // may run on past it. With an empty marker only a close or the deadline ends the
                // loop.
                if (!until.empty() && out.find(until) != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }

    asio::io_context io_{2};
    std::unique_ptr<vellgard::HttpServer> server_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
    std::atomic<int> calls_{0};
    std::string last_cookies_;
};

TEST_F(HttpServerTest, RoutesRootAndAnswersOthersItself) {
    struct Case {
        std::string request;
        std::string status_line;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
        // How many times the request should reach the route: 0 where the server answers by itself,
        // as for 404 and 405.
        int route_calls;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
         {"Authorization: Vexor abc.def.ghi\r\n", "Content-Type: text/plain; charset=utf-8\r\n", "Content-Length: 0\r\n"},
         {}, 1},
        {"GET /?from=proxy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 401 Unauthorized",
         {"Content-Type: text/plain; charset=utf-8\r\n"}, {"Authorization"}, 1},
        {"GET / HTTP/1.1\r\nHost: x\r\nCookie: session=expired\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized", {"Content-Length: 15\r\n", "\r\n\r\nExpired session"}, {}, 1},
        {"HEAD / HTTP/1.1\r\nHost: x\r\nCookie: session=expired\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized", {"Content-Length: 15\r\n"}, {"Expired session"}, 1},
        {"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
         {"Content-Length: 0\r\n"}, {"Content-Type"}, 0},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed", {"Allow: GET,HEAD\r\n", "Content-Length: 0\r\n"}, {}, 0},
        {"DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         {"Allow: GET,HEAD\r\n"}, {}, 0},
    };
    for (const Case& c : cases) {
        // The counter runs on through the whole test, so each case compares the difference.
        const int before = calls_;
        const std::string out = exchange(c.request);
        SCOPED_TRACE(c.request);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status_line) << out;
        for (const auto& s : c.has) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
        for (const auto& s : c.lacks) EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
        EXPECT_EQ(calls_ - before, c.route_calls);
    }
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndServesPipelinedRequests) {
    const std::string one = "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n";
    // None of the three requests asks for a close, so the marker from the last answer ends the
    // exchange. Without it the client would wait out its 5 seconds.
    const std::string out = exchange(one + one + "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "404 Not Found\r\n");
    std::size_t oks = 0;
    for (std::size_t p = out.find("200 OK"); p != std::string::npos; p = out.find("200 OK", p + 1)) ++oks;
    EXPECT_EQ(oks, 2u);
    EXPECT_NE(out.find("404 Not Found"), std::string::npos);
}

TEST_F(HttpServerTest, PassesEveryCookieHeader) {
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 12; ++i) req += "Cookie: c" + std::to_string(i) + "=v\r\n";
    exchange(req + "Connection: close\r\n\r\n");
    // The prefix shows that the order is kept, and the next check that the twelfth header, c11,
    // arrived as well.
    EXPECT_EQ(last_cookies_.rfind("c0=v|c1=v|", 0), 0u);
    EXPECT_NE(last_cookies_.find("c11=v|"), std::string::npos);
}

TEST_F(HttpServerTest, ReadsLargeHeaderSectionsAndRefusesHugeOnes) {
    // Real sites send Cookie headers well beyond 8 KiB.
    const std::string big(40 * 1024, 'a');
    std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: other=" + big + "\r\nConnection: close\r\n\r\n");
    // A 401 means that the route was reached: the cookie is "other=...", not the accepted session.
    EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out.substr(0, 200);

    const std::string huge(200 * 1024, 'a');
    out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: other=" + huge + "\r\n\r\n");
    // No answer at all is accepted too: when a server closes with unread bytes in its socket, TCP
    // may reset the connection and the client can lose the 431.
    EXPECT_TRUE(out.empty() || out.rfind("HTTP/1.1 431", 0) == 0) << out.substr(0, 200);

    // The server is still there.
    out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerTest, SurvivesMalformedAndAbandonedRequests) {
    // The entry with a NUL byte gives its length, 28, because a std::string built from the bare
    // literal would end at the NUL.
    const std::vector<std::string> bad = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nHost x\r\n\r\n",
        "GET / HTTP/1.1\r\nCookie: \x01\x02\xff\r\n\r\n",
        std::string("GET / HTTP/1.1\r\nHo\0st: x\r\n\r\n", 28),
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n",
    };
    for (const auto& req : bad) {
        // With the half-close, a server still waiting for a body or a chunk sees that no more will
        // come.
        const std::string out = exchange(req, "", true);
        EXPECT_TRUE(out.empty() || out.rfind("HTTP/1.1 4", 0) == 0) << out;
    }
    // Clients that go away mid-request.
    for (int i = 0; i < 20; ++i) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        // The header name is cut short, and the socket closes when it leaves scope at the end of
        // each round.
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nCook")));
    }
    const std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
