// The HTTP layer on its own, with a stand-in auth route: routing, HEAD, limits, bad input,
// time-outs, the connection cap and clients that leave while the route is pending.
#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "listener_fixture.hpp"

namespace {
using namespace vellgard::test;

// Bytes that the kernel holds for the server's end of the loopback connection `client` and that
// the server has not read yet, from /proc/net/tcp; nothing when that end is not found.
std::optional<std::size_t> unread_by_server(const tcp::socket& client) {
    const auto hex_endpoint = [](const tcp::endpoint& e) {
        char text[32];
        // The kernel writes the address as the 32-bit word it holds, in the host's byte order.
        std::snprintf(text, sizeof text, "%08X:%04X", htonl(e.address().to_v4().to_uint()), e.port());
        return std::string(text);
    };
    const std::string local = hex_endpoint(client.remote_endpoint());
    const std::string remote = hex_endpoint(client.local_endpoint());
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues;
        fields >> slot >> local_address >> remote_address >> state >> queues;
        if (local_address != local || remote_address != remote) continue;
        const auto colon = queues.find(':');
        if (colon == std::string::npos) return std::nullopt;
        return static_cast<std::size_t>(std::stoul(queues.substr(colon + 1), nullptr, 16));
    }
    return std::nullopt;
}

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

// The proxy's fields reach the route as Cookie does: every field line of each name, in order, in
// any letter case of the name, and none of a name that only looks alike.
TEST_F(HttpServerTest, PassesTheProxysFieldsByName) {
    exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-Host: h1\r\nAccept: text/html\r\nCookie: session=ok\r\n"
             "x-forwarded-proto: https\r\nX-Forwarded-Hosts: no\r\nX-FORWARDED-URI: /a\r\nx-forwarded-host: h2\r\n"
             "X-Original-Url: https://h1/a\r\nAccept: */*\r\nX-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Uri: /b\r\n"
             "Connection: close\r\n\r\n");
    EXPECT_EQ(last_cookies_, "session=ok|");
    EXPECT_EQ(last_fields_, "host:h1|h2| accept:text/html|*/*| proto:https| uri:/a|/b| original:https://h1/a| ");
}

TEST_F(HttpServerTest, ReadsLargeHeaderSectionsAndRefusesHugeOnes) {
    // Real sites send Cookie headers well beyond 8 KiB (10.8 KB seen from browsers); the read
    // buffer grows past its allowance for them.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nCookie: other=";
    for (const std::size_t size : {std::size_t{10'800}, std::size_t{vellgard::kHeaderLimit - 200}}) {
        SCOPED_TRACE(size);
        const std::string out = exchange(head + std::string(size, 'a') + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out.substr(0, 200);
    }
    for (const std::size_t size : {std::size_t{vellgard::kHeaderLimit}, std::size_t{200 * 1024}}) {
        SCOPED_TRACE(size);
        const std::string out = exchange(head + std::string(size, 'a') + "\r\n\r\n");
        EXPECT_EQ(out, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }

    // The server is still there, and every buffer is back to its allowance.
    const std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(eventually([&] { return cap_->memory().held() == 0; }));
}

TEST_F(HttpServerTest, SurvivesMalformedAndAbandonedRequests) {
    const std::vector<std::string> bad = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nHost x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nCookie: \x01\x02\xff\r\n\r\n",
        std::string("GET / HTTP/1.1\r\nHo\0st: x\r\n\r\n", 28),
        "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n",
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
    const std::string big(30 * 1024, 'c');
    const std::string pipelined = "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n"
                                  "GET / HTTP/1.1\r\nHost: x\r\nCookie: a=" + big + "\r\n\r\n"
                                  "GET / HTTP/1.1\r\nHost: x\r\nCookie: b=" + big + "\r\n\r\n"
                                  "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    send(socket, pipelined);
    // Read (as far as its buffer goes) while the first is pending, and not handed to the route.
    ASSERT_TRUE(eventually([&] {
        const auto unread = unread_by_server(socket);
        return unread && *unread < pipelined.size();
    })) << "the server read nothing while the first request was pending";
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

// Winding down: a request already read is answered (with Connection: close); one still being
// sent has the same short moment as a connection that has sent nothing, and is closed when it
// does not finish within it.
TEST_F(HttpServerTest, WindingDownAnswersWhatWasReadAndGivesUnfinishedRequestsAMoment) {
    tcp::socket pending = open();
    send(pending, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=hold\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    tcp::socket slow = open();
    send(slow, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: a");
    tcp::socket late = open();
    send(late, "GET / HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
    server_->wind_down();
    // Within the moment, one finishes its request and is answered.
    send(late, "Cookie: session=ok\r\n\r\n");
    std::string out;
    EXPECT_TRUE(closed_within(late, 5s, &out));
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u) << out;
    // The other keeps sending a byte at a time: closed all the same, without an answer.
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
        out.clear();
        closed = closed_within(slow, 20ms, &out);
        EXPECT_EQ(out, "");
        if (!closed) send(slow, "a");
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(release(ok()));
    EXPECT_EQ(read_until(pending, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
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
    // Unfinished requests make room only after an hour here: the tests below keep them.
    vellgard::HttpLimits limits() const override { return vellgard::HttpLimits{.unfinished_at_cap = 1h}; }

    // A connection with a request in progress: never closed to make room.
    tcp::socket busy(unsigned short port = 0) {
        tcp::socket socket = open(port);
        send(socket, "GET / HTTP/1.1\r\nHost: x\r\n");
        return socket;
    }
    // A connection that has had one request answered and is kept alive.
    tcp::socket used(unsigned short port = 0) {
        tcp::socket socket = open(port);
        send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n");
        EXPECT_EQ(read_until(socket, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        return socket;
    }
    static std::string ask(tcp::socket& socket, bool keep_alive = false) {
        send(socket, std::string("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n") +
                         (keep_alive ? "" : "Connection: close\r\n") + "\r\n");
        return read_until(socket, "\r\n\r\n");
    }
    static bool still_open(tcp::socket& socket) { return !closed_within(socket, 50ms); }
    // A second listener on the same cap, with a limit of its own unless `own_max` is 0.
    void start_second(std::size_t own_max = 0) {
        vellgard::HttpLimits own = limits();
        own.max_connections = own_max;
        second_ = vellgard::HttpListener::make(io_, std::make_shared<Route>(*this), own, cap_);
        ASSERT_FALSE(second_->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
        second_->start();
        second_port_ = second_->local_endpoint().port();
    }

    std::shared_ptr<vellgard::HttpListener> second_;
    unsigned short second_port_ = 0;
};

TEST_F(HttpServerCapTest, PausesAcceptingAtTheCapAndResumesWhenAConnectionCloses) {
    std::vector<tcp::socket> open_ones;
    for (int i = 0; i < 3; ++i) open_ones.push_back(busy());
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
    // None idle: connected in the kernel's backlog, not accepted.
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
    EXPECT_GE(server_->cap_reached(), 1u);
}

// At the cap, a waiting client gets the slot of an idle connection: one that never sent a byte
// first, then the one idle longest; connections with a request in progress stay.
TEST_F(HttpServerCapTest, ClosesIdleConnectionsToMakeRoomNeverUsedFirst) {
    tcp::socket older = used();
    tcp::socket newer = used();
    tcp::socket never = open();
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
    tcp::socket first = open();
    EXPECT_EQ(ask(first, true).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closed_within(never, 5s));
    EXPECT_TRUE(still_open(older));
    EXPECT_TRUE(still_open(newer));
    // Now `older` has been idle longest (`first` was used last).
    tcp::socket second = open();
    EXPECT_EQ(ask(second).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closed_within(older, 5s));
    EXPECT_TRUE(still_open(newer));
    EXPECT_EQ(ask(newer).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(server_->cap_reached(), 2u);
}

// With none idle, the next connection to finish its request closes after its answer.
TEST_F(HttpServerCapTest, AConnectionThatFinishesWhileAClientWaitsMakesRoom) {
    tcp::socket holder = open();
    send(holder, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=hold\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    tcp::socket one = busy();
    tcp::socket two = busy();
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
    tcp::socket waiting = open();
    send(waiting, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(closed_within(waiting, 300ms));
    EXPECT_TRUE(release(ok()));
    std::string out;
    EXPECT_TRUE(closed_within(holder, 5s, &out));
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(read_until(waiting, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(still_open(one));
    EXPECT_TRUE(still_open(two));
}

// A second listener on the same cap: connections of both count together, and a connection
// closed on one lets the other accept again.
TEST_F(HttpServerCapTest, TheCapCountsTheConnectionsOfAllListeners) {
    ASSERT_NO_FATAL_FAILURE(start_second());
    std::vector<tcp::socket> open_ones;
    open_ones.push_back(busy(second_port_));
    for (int i = 0; i < 2; ++i) open_ones.push_back(busy());
    ASSERT_TRUE(eventually([&] { return server_->open_connections() + second_->open_connections() == 3; }));
    for (const unsigned short port : {port_, second_port_}) {
        tcp::socket waiting = open(port);
        send(waiting, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
        std::string out;
        EXPECT_FALSE(closed_within(waiting, 300ms, &out));
        EXPECT_EQ(out, "");
        // A connection of the other listener closes: this one accepts.
        open_ones.front().close();
        open_ones.erase(open_ones.begin());
        out = read_until(waiting, "\r\n\r\n");
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
        EXPECT_TRUE(closed_within(waiting, 5s));
        ASSERT_TRUE(eventually([&] { return server_->open_connections() + second_->open_connections() == 2; }));
        open_ones.push_back(busy(port == port_ ? second_port_ : port_));
        ASSERT_TRUE(eventually([&] { return server_->open_connections() + second_->open_connections() == 3; }));
    }
    // An idle connection of either listener makes room for the other.
    open_ones.front().close();
    open_ones.erase(open_ones.begin());
    tcp::socket idle = open(second_port_);
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1 && second_->open_connections() == 2; }));
    tcp::socket waiting = open();
    EXPECT_EQ(ask(waiting).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closed_within(idle, 5s));
    second_->stop();
}

// A listener's own limit within the shared cap: at it, only its own idle connections make room.
TEST_F(HttpServerCapTest, AListenerWithALimitOfItsOwnMakesRoomAmongItsOwn) {
    ASSERT_NO_FATAL_FAILURE(start_second(1));
    tcp::socket other_idle = open();
    tcp::socket own_busy = busy(second_port_);
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1 && second_->open_connections() == 1; }));
    tcp::socket waiting = open(second_port_);
    send(waiting, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(closed_within(waiting, 300ms));
    EXPECT_TRUE(still_open(other_idle));
    EXPECT_EQ(second_->cap_reached(), 1u);
    own_busy.close();
    EXPECT_EQ(read_until(waiting, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(eventually([&] { return second_->open_connections() == 0; }));
    // Its own idle connection makes room.
    tcp::socket own_idle = open(second_port_);
    ASSERT_TRUE(eventually([&] { return second_->open_connections() == 1; }));
    tcp::socket next = open(second_port_);
    EXPECT_EQ(ask(next).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closed_within(own_idle, 5s));
    EXPECT_TRUE(still_open(other_idle));
    second_->stop();
}

// At the cap with none idle, the connection whose unfinished request began first is closed
// once that request is old enough (here 200 ms), as its time-out would close it: a client
// waiting for room gets it while slow senders hold every slot, on the shared cap and at a
// listener's own limit alike. Requests read to their end stay.
class HttpServerUnfinishedAtCapTest : public HttpServerCapTest {
protected:
    vellgard::HttpLimits limits() const override { return vellgard::HttpLimits{.unfinished_at_cap = 200ms}; }
};

TEST_F(HttpServerUnfinishedAtCapTest, TheOldestUnfinishedRequestMakesRoom) {
    tcp::socket holder = open();
    send(holder, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=hold\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    tcp::socket oldest = busy();
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; }));
    tcp::socket newer = busy();
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tcp::socket waiting = open();
        EXPECT_EQ(ask(waiting).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        std::string out;
        EXPECT_TRUE(closed_within(round == 0 ? oldest : newer, 5s, &out));
        EXPECT_EQ(out, "");  // closed without an answer, as at its time-out
        EXPECT_TRUE(still_open(holder));
        if (round == 0) {
            EXPECT_TRUE(still_open(newer));
            // The slot is taken again by a slow sender.
            ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; }));
            oldest = busy();
            ASSERT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
        }
    }
    EXPECT_TRUE(still_open(oldest));
    EXPECT_TRUE(release(ok()));
    EXPECT_EQ(read_until(holder, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(calls_, 3);
}

TEST_F(HttpServerUnfinishedAtCapTest, AtAListenersOwnLimitItsOwnUnfinishedRequestMakesRoom) {
    ASSERT_NO_FATAL_FAILURE(start_second(1));
    tcp::socket other = busy();
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; }));
    tcp::socket own_busy = busy(second_port_);
    ASSERT_TRUE(eventually([&] { return second_->open_connections() == 1; }));
    tcp::socket waiting = open(second_port_);
    EXPECT_EQ(ask(waiting).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closed_within(own_busy, 5s));
    EXPECT_TRUE(still_open(other));  // older, but of the other listener
    EXPECT_GE(second_->cap_reached(), 1u);
    second_->stop();
}

// Unfinished requests share a memory budget beyond each buffer's allowance: with it spent, the
// oldest one holding some of it is answered 408 and closed, and the newer one goes on.
class HttpServerMemoryTest : public HttpServerCapTest {
protected:
    // Two requests grown to 32 KiB each (28 KiB beyond the allowance), not three.
    std::size_t memory_budget() const override { return 60 * 1024; }
    std::size_t cap() const override { return 0; }
};

TEST_F(HttpServerMemoryTest, TheOldestUnfinishedRequestMakesRoom) {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nX-Big: " + std::string(30 * 1024, 'a');
    const std::size_t grown = 32 * 1024 - vellgard::kBufferAllowance;
    tcp::socket oldest = open();
    send(oldest, head);
    ASSERT_TRUE(eventually([&] { return cap_->memory().held() == grown; }));
    tcp::socket older = open();
    send(older, head);
    ASSERT_TRUE(eventually([&] { return cap_->memory().held() == 2 * grown; }));
    tcp::socket newest = open();
    send(newest, head);
    std::string out;
    EXPECT_TRUE(closed_within(oldest, 5s, &out));
    EXPECT_EQ(out, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return cap_->memory().held() == 2 * grown; }));
    send(newest, "\r\n\r\n");
    EXPECT_EQ(read_until(newest, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(still_open(older));
    // Answered, the newest one's buffer is back to its allowance; the older one finishes too.
    EXPECT_TRUE(eventually([&] { return cap_->memory().held() == grown; }));
    send(older, "\r\n\r\n");
    EXPECT_EQ(read_until(older, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(eventually([&] { return cap_->memory().held() == 0; }));
    EXPECT_EQ(calls_, 2);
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

class HttpServerFirstByteTest : public HttpServerTest {
protected:
    static constexpr auto kFirstByte = 300ms;
    vellgard::HttpLimits limits() const override {
        return vellgard::HttpLimits{.idle_timeout = 20s, .first_byte_timeout = kFirstByte};
    }
};

// A connection that has sent nothing has the short first-byte deadline; once it has sent a
// request it has the idle time-out between requests.
TEST_F(HttpServerFirstByteTest, ClosesConnectionsThatSendNothing) {
    const auto opened = std::chrono::steady_clock::now();
    tcp::socket silent = open();
    tcp::socket used = open();
    send(used, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n");
    EXPECT_EQ(read_until(used, "\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closed_within(silent, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, kFirstByte);
    EXPECT_FALSE(closed_within(used, 3 * kFirstByte));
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

}  // namespace
