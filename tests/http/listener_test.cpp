// The HTTP layer on its own, with a stand-in auth route: routing, HEAD, limits, bad input,
// time-outs, the connection cap and clients that leave while the route is pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include <sys/resource.h>

#include "http/listener.hpp"
#include "http/rules.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using vellgard::Delivery;
using vellgard::HttpReply;
using vellgard::HttpRequest;
using vellgard::HttpResponse;
using namespace std::chrono_literals;

namespace {

// An answer shaped as the auth route shapes it.
HttpResponse answer(unsigned status, std::string authorization, std::string body) {
    HttpResponse response;
    response.status = status;
    response.add("Content-Type", "text/plain; charset=utf-8");
    if (!authorization.empty()) response.add("Authorization", std::move(authorization));
    response.body = std::move(body);
    return response;
}
HttpResponse ok() { return answer(200, "Vexor abc.def.ghi", ""); }

class HttpServerTest : public ::testing::Test {
protected:
    virtual vellgard::HttpLimits limits() const { return {}; }
    virtual std::size_t cap() const { return 0; }

    // A stand-in for the auth route: the test decides by the Cookie headers.
    class Route : public vellgard::HttpRoute {
    public:
        explicit Route(HttpServerTest& test) : test_(test) {}
        bool serves(std::string_view target) const override { return vellgard::targets_root(target); }
        void handle(const HttpRequest& request, HttpReply reply) const override { test_.handle(request, std::move(reply)); }
        HttpResponse failed(std::chrono::steady_clock::duration) const override { return answer(401, "", "failed"); }

    private:
        HttpServerTest& test_;
    };

    void handle(const HttpRequest& request, HttpReply reply) {
        ++calls_;
        std::string joined;
        for (auto c : request.cookies) joined.append(c).append("|");
        if (joined == "session=hold|") {
            // Answered by the test, through release().
            std::lock_guard lock(held_mutex_);
            held_.push_back(std::move(reply));
            return;
        }
        if (joined == "session=never|") return;  // the route never answers
        if (joined == "session=throw|") throw std::runtime_error("route failed");
        HttpResponse response;
        if (joined == "session=ok|") {
            response = ok();
        } else if (joined.rfind("session=expired", 0) == 0) {
            response = answer(401, "", "Expired session");
        } else {
            response = answer(401, "", "");
        }
        last_cookies_ = joined;
        if (joined == "session=throw-later|") {
            // Answers, and then fails: the answer stands.
            reply.send(std::move(response));
            throw std::runtime_error("after the answer");
        }
        // Answer later, as the real route does after its lookup.
        asio::post(reply.executor(), [reply, response = std::move(response)]() mutable { reply.send(std::move(response)); });
    }

    void SetUp() override {
        server_ = vellgard::HttpListener::make(io_, std::make_shared<Route>(*this), limits(),
                                               std::make_shared<vellgard::ConnectionCap>(cap()));
        ASSERT_FALSE(server_->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
        port_ = server_->local_endpoint().port();
        server_->start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Sends raw bytes, reads until the server closes or `until` appears, at most 5 s.
    std::string exchange(const std::string& bytes, const std::string& until = "", bool half_close = false) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bytes), ec);
        if (half_close) socket.shutdown(tcp::socket::shutdown_send, ec);
        std::string out;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        socket.non_blocking(true);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                if (!until.empty() && out.find(until) != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }

    tcp::socket open() {
        tcp::socket socket(client_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        socket.non_blocking(true);
        return socket;
    }
    // Errors are ignored: the server may have closed the connection.
    static void send(tcp::socket& socket, const std::string& bytes) {
        boost::system::error_code ec;
        socket.non_blocking(false, ec);
        asio::write(socket, asio::buffer(bytes), ec);
        socket.non_blocking(true, ec);
    }

    // Reads what the server sends until it closes the connection (true) or `within` passes.
    static bool closed_within(tcp::socket& socket, std::chrono::steady_clock::duration within, std::string* out = nullptr) {
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + within;
        boost::system::error_code ec;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (ec) return true;
            if (out) out->append(buf, n);
        }
        return false;
    }
    // Reads until `until` has appeared `times` times, at most 5 s.
    static std::string read_until(tcp::socket& socket, const std::string& until, int times = 1) {
        std::string out;
        const auto seen = [&] {
            int n = 0;
            for (auto p = out.find(until); p != std::string::npos; p = out.find(until, p + 1)) ++n;
            return n >= times;
        };
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!seen() && std::chrono::steady_clock::now() < deadline) closed_within(socket, 20ms, &out);
        return out;
    }

    template <class Condition>
    static bool eventually(Condition condition, std::chrono::steady_clock::duration within = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::size_t held() {
        std::lock_guard lock(held_mutex_);
        return held_.size();
    }
    // Answers the oldest held request on its executor; what became of the answer.
    Delivery release_as(HttpResponse response) {
        std::optional<HttpReply> reply;
        {
            std::lock_guard lock(held_mutex_);
            reply.emplace(std::move(held_.front()));
            held_.erase(held_.begin());
        }
        std::promise<Delivery> delivered;
        asio::post(reply->executor(), [&] { delivered.set_value(reply->send(std::move(response))); });
        return delivered.get_future().get();
    }
    // Whether the connection took the answer.
    bool release(HttpResponse response) { return release_as(std::move(response)) == Delivery::Written; }

    asio::io_context io_{2};
    std::shared_ptr<vellgard::HttpListener> server_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
    std::atomic<int> calls_{0};
    std::string last_cookies_;
    std::mutex held_mutex_;
    std::vector<HttpReply> held_;
    asio::io_context client_;
};

TEST_F(HttpServerTest, RoutesRootAndAnswersOthersItself) {
    struct Case {
        std::string request;
        std::string status_line;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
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
        // Absolute form, as a client speaking to a proxy sends it.
        {"GET http://auth/ HTTP/1.1\r\nHost: auth\r\nCookie: session=ok\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK", {"Authorization: Vexor abc.def.ghi\r\n"}, {}, 1},
        {"GET http://auth/?a=1 HTTP/1.1\r\nHost: auth\r\nConnection: close\r\n\r\n", "HTTP/1.1 401 Unauthorized",
         {"Content-Type: text/plain; charset=utf-8\r\n"}, {}, 1},
        {"HEAD http://auth HTTP/1.1\r\nHost: auth\r\nCookie: session=expired\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized", {"Content-Length: 15\r\n"}, {"Expired session"}, 1},
        {"GET http://auth/other HTTP/1.1\r\nHost: auth\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
         {"Content-Length: 0\r\n"}, {"Content-Type"}, 0},
        {"POST http://auth/ HTTP/1.1\r\nHost: auth\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", {"Allow: GET,HEAD\r\n"}, {}, 0},
    };
    for (const Case& c : cases) {
        const int before = calls_;
        const std::string out = exchange(c.request);
        SCOPED_TRACE(c.request);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status_line) << out;
        for (const auto& s : c.has) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
        for (const auto& s : c.lacks) EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
        EXPECT_EQ(calls_ - before, c.route_calls);
    }
}

// The exact bytes of the answers, as the listener wrote them with Beast's serializer.
TEST_F(HttpServerTest, AnswersByteForByte) {
    const std::string ok_fields =
        "Content-Type: text/plain; charset=utf-8\r\nAuthorization: Vexor abc.def.ghi\r\nContent-Length: 0\r\n\r\n";
    const std::string expired_fields = "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET / HTTP/1.1\r\nCookie: session=ok\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n" + ok_fields},
        {"GET / HTTP/1.1\r\nCookie: session=ok\r\n\r\n", "HTTP/1.1 200 OK\r\n" + ok_fields},
        {"GET / HTTP/1.0\r\nCookie: session=ok\r\n\r\n", "HTTP/1.0 200 OK\r\n" + ok_fields},
        {"GET / HTTP/1.0\r\nCookie: session=ok\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + ok_fields},
        {"HEAD / HTTP/1.0\r\nCookie: session=expired\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 401 Unauthorized\r\nConnection: keep-alive\r\n" + expired_fields},
        {"GET / HTTP/1.1\r\nCookie: session=expired\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n" + expired_fields + "Expired session"},
        {"HEAD / HTTP/1.1\r\nCookie: session=expired\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n" + expired_fields},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"},
        {"POST / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET / HTTP/1.0\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET / HTTP/1.1\r\nCookie: other=" + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& [request, expected] : cases) {
        SCOPED_TRACE(request.substr(0, 80));
        EXPECT_EQ(exchange(request, "", true), expected);
    }
}

// A field value past the 64 KiB that Beast's fields take, and a body: referred to, not copied.
TEST(AnswerText, WritesFieldValuesOfAnyLength) {
    for (const std::size_t length : {std::size_t{65535}, std::size_t{65536}, std::size_t{1} << 21}) {
        const std::string token = "Vexor " + std::string(length, 'x');
        for (const bool head : {false, true}) {
            const std::string text = vellgard::answer_text(answer(200, token, "body"), {11, true, head});
            EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nAuthorization: " + token +
                                "\r\nContent-Length: 4\r\n\r\n" + (head ? "" : "body"));
        }
    }
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndServesPipelinedRequests) {
    const std::string one = "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n";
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
    EXPECT_EQ(last_cookies_.rfind("c0=v|c1=v|", 0), 0u);
    EXPECT_NE(last_cookies_.find("c11=v|"), std::string::npos);
}

TEST_F(HttpServerTest, ReadsLargeHeaderSectionsAndRefusesHugeOnes) {
    // Real sites send Cookie headers well beyond 8 KiB.
    const std::string big(40 * 1024, 'a');
    std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: other=" + big + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out.substr(0, 200);

    const std::string huge(200 * 1024, 'a');
    out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: other=" + huge + "\r\n\r\n");
    EXPECT_EQ(out, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");

    // The server is still there.
    out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerTest, SurvivesMalformedAndAbandonedRequests) {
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
        const std::string out = exchange(req, "", true);
        EXPECT_EQ(out, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    // Clients that go away mid-request.
    for (int i = 0; i < 20; ++i) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nCook")));
    }
    const std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerTest, RefusesTransferCodingsOtherThanALoneChunkedAndReadsNoFurther) {
    // What follows the refused head would be a second request if the body were taken as empty.
    const std::string next = "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n";
    for (const std::string coding : {"xchunked", "chunked, gzip", "gzip", "gzip, chunked", "identity",
                                     "chunked\r\nTransfer-Encoding: chunked", "chunked\r\nContent-Length: 5"}) {
        SCOPED_TRACE(coding);
        const int before = calls_;
        const std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nTransfer-Encoding: " +
                                         coding + "\r\n\r\n0\r\n\r\n" + next);
        EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
        EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
        EXPECT_EQ(calls_ - before, 0);
    }
    // A lone chunked coding, in any letter case, with extensions and a trailer: one request.
    const std::string out =
        exchange("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nCookie: session=ok\r\n\r\n"
                 "3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n",
                 "404 Not Found\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << out;
}

TEST_F(HttpServerTest, RefusesChunkLinesTrailersAndBodiesBeyondTheirBounds) {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string endless(vellgard::kReadBufferLimit + 1024, 'a');
    std::string trailer_lines;
    while (trailer_lines.size() <= vellgard::kReadBufferLimit) trailer_lines += "X-T: v\r\n";
    const std::string chunk(60 * 1024, 'b');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"chunk extension", head + "1;a=" + endless},
        {"chunk size", head + std::string(vellgard::kReadBufferLimit + 1024, '0')},
        {"trailer line", head + "1\r\na\r\n0\r\nX-T: " + endless},
        {"trailer lines", head + "0\r\n" + trailer_lines},
        {"chunked body", head + "f000\r\n" + chunk + "\r\nf000\r\n" + chunk + "\r\n0\r\n\r\n"},
        {"body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket socket = open();
        send(socket, c.bytes);
        std::string out;
        EXPECT_TRUE(closed_within(socket, 5s, &out));
        EXPECT_EQ(out, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    EXPECT_EQ(calls_, 0);
}

TEST_F(HttpServerTest, ClientGoneWhilePendingTakesNoAnswer) {
    const std::string hold = "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=hold\r\n\r\n";
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        tcp::socket socket = open();
        send(socket, hold);
        ASSERT_TRUE(eventually([&] { return held() == 1; }));
        if (reset) socket.set_option(asio::socket_base::linger(true, 0));
        socket.close();
        // The descriptor goes at once, not when the route answers.
        ASSERT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
        EXPECT_FALSE(release(ok()));
    }
    // A client that stays takes it.
    tcp::socket socket = open();
    send(socket, hold);
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    EXPECT_TRUE(release(ok()));
    EXPECT_EQ(read_until(socket, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(HttpServerTest, KeepsRequestsPipelinedWhilePending) {
    tcp::socket socket = open();
    send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=hold\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    // More than the read buffer holds: the rest waits in the socket until the first is answered.
    const std::string big(50 * 1024, 'c');
    send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n"
                 "GET / HTTP/1.1\r\nHost: x\r\nCookie: a=" + big + "\r\n\r\n"
                 "GET / HTTP/1.1\r\nHost: x\r\nCookie: b=" + big + "\r\n\r\n"
                 "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    // Most likely read while pending; answered either way.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls_, 1);
    EXPECT_TRUE(release(answer(401, "", "first")));
    const std::string out = read_until(socket, "404 Not Found\r\n");
    const auto first = out.find("\r\n\r\nfirst");
    const auto ok = out.find("HTTP/1.1 200 OK\r\n");
    const auto refused = out.find("HTTP/1.1 401", ok);
    const auto refused_again = out.find("HTTP/1.1 401", refused + 1);
    const auto not_found = out.find("HTTP/1.1 404 Not Found\r\n");
    ASSERT_NE(not_found, std::string::npos) << out;
    EXPECT_LT(first, ok);
    EXPECT_LT(ok, refused);
    EXPECT_LT(refused, refused_again);
    EXPECT_LT(refused_again, not_found);
    EXPECT_EQ(calls_, 4);
}

TEST_F(HttpServerTest, CapsConnectionsBelowTheDescriptorLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur > 2 * vellgard::kDescriptorReserve && limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_EQ(server_->max_connections(), limit.rlim_cur - vellgard::kDescriptorReserve);
    }
}

class HttpServerCapTest : public HttpServerTest {
protected:
    std::size_t cap() const override { return 3; }
};

TEST_F(HttpServerCapTest, PausesAcceptingAtTheCapAndResumesWhenAConnectionCloses) {
    std::vector<tcp::socket> open_ones;
    for (int i = 0; i < 3; ++i) open_ones.push_back(open());
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
    // Connected in the kernel's backlog, not accepted.
    tcp::socket waiting = open();
    send(waiting, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_FALSE(closed_within(waiting, 300ms, &out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(server_->open_connections(), 3u);
    open_ones[0].close();
    out = read_until(waiting, "\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_LE(server_->open_connections(), 3u);
}

class HttpServerTimeoutTest : public HttpServerTest {
protected:
    static constexpr auto kRequest = 300ms;
    static constexpr auto kIdle = 3s;
    vellgard::HttpLimits limits() const override {
        return vellgard::HttpLimits{.request_timeout = kRequest, .idle_timeout = kIdle};
    }
};

TEST_F(HttpServerTimeoutTest, ClosesUnfinishedRequestsAndIdleConnections) {
    const auto opened = std::chrono::steady_clock::now();
    tcp::socket idle = open();
    tcp::socket slow = open();
    // A header section that keeps growing, a byte at a time, still ends at the request time-out.
    const auto begun = std::chrono::steady_clock::now();
    send(slow, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
        closed = closed_within(slow, 20ms);
        if (!closed) send(slow, "a");
    }
    ASSERT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kRequest);
    // With no request begun the connection stays for the idle time-out.
    EXPECT_FALSE(closed_within(idle, 1ms));
    EXPECT_TRUE(closed_within(idle, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, kIdle);
    EXPECT_EQ(calls_, 0);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

TEST_F(HttpServerTimeoutTest, PendingRequestsAndKeptAliveConnectionsOutlastTheRequestTimeOut) {
    tcp::socket socket = open();
    send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=hold\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    std::this_thread::sleep_for(2 * kRequest);  // the route may take longer than a request may
    EXPECT_TRUE(release(ok()));
    EXPECT_EQ(read_until(socket, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const auto answered = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2 * kRequest);  // idle between requests
    send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n");
    EXPECT_EQ(read_until(socket, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closed_within(socket, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - answered, kIdle);
}

class HttpServerFailureTest : public HttpServerTest {
protected:
    static constexpr auto kPending = 500ms;
    vellgard::HttpLimits limits() const override { return vellgard::HttpLimits{.pending_timeout = kPending}; }
};

// A route that throws, or never answers, still answers its request (with the route's failure
// answer), and the connection goes on.
TEST_F(HttpServerFailureTest, ARouteThatThrowsOrNeverAnswersStillAnswers) {
    const std::string failed =
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\nfailed";
    for (const std::string cookie : {"throw", "never"}) {
        SCOPED_TRACE(cookie);
        tcp::socket socket = open();
        const auto asked = std::chrono::steady_clock::now();
        send(socket, "GET / HTTP/1.1\r\nCookie: session=" + cookie + "\r\n\r\n");
        EXPECT_EQ(read_until(socket, "failed"), failed);
        if (cookie == "never") {
            EXPECT_GE(std::chrono::steady_clock::now() - asked, kPending);
        }
        send(socket, "GET / HTTP/1.1\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
        std::string out;
        EXPECT_TRUE(closed_within(socket, 5s, &out));
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    }
    // A route that answers and then throws: its answer stands, and is the only one.
    tcp::socket socket = open();
    send(socket, "GET / HTTP/1.1\r\nCookie: session=throw-later\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(closed_within(socket, 5s, &out));
    EXPECT_EQ(out, "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: 0\r\n\r\n");
}

// The route's answer after the deadline finds the request answered, and is not written.
TEST_F(HttpServerFailureTest, ALateAnswerFindsTheRequestAnswered) {
    tcp::socket socket = open();
    send(socket, "GET / HTTP/1.1\r\nCookie: session=hold\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    EXPECT_EQ(read_until(socket, "failed").rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(release_as(ok()), Delivery::AlreadyAnswered);
    // The connection serves the next request, and the late answer went nowhere.
    send(socket, "GET / HTTP/1.1\r\nCookie: session=expired\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(closed_within(socket, 5s, &out));
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("200 OK"), std::string::npos) << out;
}

// A refused request whose client goes on sending: it reads the answer, not a reset.
TEST_F(HttpServerTest, RefusedClientsReadTheAnswerWhileStillSending) {
    const std::string answer431 = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    tcp::socket socket = open();
    send(socket, "GET / HTTP/1.1\r\nCookie: a=" + std::string(100 * 1024, 'a'));
    std::this_thread::sleep_for(50ms);  // the answer is most likely written by now
    send(socket, std::string(100 * 1024, 'b'));
    std::string out;
    EXPECT_TRUE(closed_within(socket, 5s, &out));
    EXPECT_EQ(out, answer431);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

}  // namespace
