// What the listener writes: the answers' bytes, the failure answer of a route that throws or
// never answers, and answers to clients that are still sending.
#include "listener_fixture.hpp"

namespace {
using namespace vellgard::test;

// The exact bytes of the answers, as the listener wrote them with Beast's serializer.
TEST_F(HttpServerTest, AnswersByteForByte) {
    const std::string ok_fields =
        "Content-Type: text/plain; charset=utf-8\r\nAuthorization: Vexor abc.def.ghi\r\nContent-Length: 0\r\n\r\n";
    const std::string expired_fields = "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n" + ok_fields},
        {"GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n", "HTTP/1.1 200 OK\r\n" + ok_fields},
        {"GET / HTTP/1.0\r\nCookie: session=ok\r\n\r\n", "HTTP/1.0 200 OK\r\n" + ok_fields},
        {"GET / HTTP/1.0\r\nCookie: session=ok\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + ok_fields},
        {"HEAD / HTTP/1.0\r\nCookie: session=expired\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 401 Unauthorized\r\nConnection: keep-alive\r\n" + expired_fields},
        {"GET / HTTP/1.1\r\nHost: x\r\nCookie: session=expired\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n" + expired_fields + "Expired session"},
        {"HEAD / HTTP/1.1\r\nHost: x\r\nCookie: session=expired\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n" + expired_fields},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"},
        {"POST / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"},
        // Host as HTTP/1.1 asks: once, or not at all in HTTP/1.0.
        {"GET / HTTP/1.1\r\nCookie: session=ok\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\nCookie: session=ok\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET / HTTP/1.0\r\nHost: x\r\nHost: x\r\nCookie: session=ok\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"POST / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET / HTTP/1.0\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: x\r\nCookie: other=" + std::string(70000, 'a') + "\r\n\r\n",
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
        send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=" + cookie + "\r\n\r\n");
        EXPECT_EQ(read_until(socket, "failed"), failed);
        if (cookie == "never") {
            EXPECT_GE(std::chrono::steady_clock::now() - asked, kPending);
        }
        send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n");
        std::string out;
        EXPECT_TRUE(closed_within(socket, 5s, &out));
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    }
    // A route that answers and then throws: its answer stands, and is the only one.
    tcp::socket socket = open();
    send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=throw-later\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(closed_within(socket, 5s, &out));
    EXPECT_EQ(out, "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: 0\r\n\r\n");
}

// The route's answer after the deadline finds the request answered, and is not written.
TEST_F(HttpServerFailureTest, ALateAnswerFindsTheRequestAnswered) {
    tcp::socket socket = open();
    send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=hold\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    EXPECT_EQ(read_until(socket, "failed").rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(release_as(ok()), Delivery::AlreadyAnswered);
    // The connection serves the next request, and the late answer went nowhere.
    send(socket, "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=expired\r\nConnection: close\r\n\r\n");
    std::string out;
    EXPECT_TRUE(closed_within(socket, 5s, &out));
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("200 OK"), std::string::npos) << out;
}

// A refused request whose client goes on sending: its writes still succeed, and it reads the
// answer rather than a reset.
TEST_F(HttpServerTest, RefusedClientsReadTheAnswerWhileStillSending) {
    const std::string answer431 = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    tcp::socket socket = open();
    socket.non_blocking(false);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer("GET / HTTP/1.1\r\nCookie: a=" + std::string(4 << 20, 'a')), ec);
    EXPECT_FALSE(ec) << ec.message();
    socket.non_blocking(true);
    std::string out;
    EXPECT_TRUE(closed_within(socket, 5s, &out));
    EXPECT_EQ(out, answer431);
    EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

}  // namespace
