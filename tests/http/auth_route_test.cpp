// The auth route on the HTTP layer against a real nats-server: sessions whose token makes an
// Authorization value far past 64 KiB are answered in full, and refreshed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "http/listener.hpp"
#include "main/auth_route.hpp"
#include "nats/connection.hpp"
#include "nats_server.hpp"
#include "session_store/rfc3339.hpp"
#include "store_client.hpp"

namespace vellgard {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

// Used on both sides: SetUp hands it to the route as vexor_psk, and the test computes its own HMAC
// with it.
constexpr std::string_view kKey = "route-key";

// Written apart from the service's own encoder.
std::string base64url(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 15 bytes need 4 * 5 + 1 = 21.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this cuts it off; otherwise it would hide the
    // padding from the loop below.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Takes its text by value because it swaps the alphabet and restores the padding in place.
std::string base64url_decode(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text.push_back('=');
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Bad input gives an empty string, which then fails as JSON in the test instead of throwing.
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "YQ" is
    // padded to "YQ==", decodes to 3 bytes, and 3 - 2 leaves the single "a".
    out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

// Returns the 32 raw bytes, not hex, since the token carries them in base64url.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[32];
    std::size_t size = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac, &size);
    return std::string(reinterpret_cast<const char*>(mac), size);
}

// Counts back from the real clock, because no fixed clock is given to the route in this fixture.
std::string iso_ago(std::chrono::seconds ago) { return format_atime(to_instant(std::chrono::system_clock::now() - ago)); }

// Puts a real nats-server behind a real listener. A test writes a record through store_, sends a
// request with exchange(), and reads the record back through store_ to see what the route stored.
class AuthRouteTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp early and skips the test body, but TearDown still runs, so it
    // must cope with a half-built fixture.
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.log();
        store_ = std::make_unique<test::StoreClient>(server_.url());
        store_->create_bucket(true);
        auth_.idle_timeout = std::get<IsoDuration>(parse_iso_duration("PT30M"));
        auth_.absolute_timeout = std::get<IsoDuration>(parse_iso_duration("PT8H"));
        auth_.vexor_psk = std::string(kKey);
        // guard_ already exists by now; without it run() could return at once for lack of work and
        // leave the listener without threads.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        auto connection = connect_nats(server_.url(), io_);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<NatsConnection>>(connection));
        auto bucket = SessionBucket::acquire(std::get<std::shared_ptr<NatsConnection>>(connection), "sessions");
        ASSERT_TRUE(std::holds_alternative<SessionBucket>(bucket));
        // Built after auth_ has been filled in, since the route's settings are made from it here.
        const auto context = std::make_shared<const RequestContext>(
            RequestContext{std::get<SessionBucket>(bucket), std::make_shared<AuthSettings>(RequestSettings{auth_}),
                           std::make_shared<NoRequestObserver>()});
        listener_ = HttpListener::make(io_, std::make_shared<AuthRoute>(context), kAuthListenerLimits,
                                       std::make_shared<ConnectionCap>());
        // Port 0 lets the system pick a free one, which exchange() learns from local_endpoint().
        ASSERT_FALSE(listener_->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
        listener_->start();
    }
    // The listener is stopped while the threads still run. Then the guard is released and io_
    // stopped so that run() returns; the threads must be joined before their vector is destroyed,
    // or the program terminates.
    void TearDown() override {
        if (listener_) listener_->stop();
        listener_.reset();
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // One request on a new connection, read until the server closes it (its own deadlines bound that).
    std::string exchange(const std::string& request) {
        // Separate from io_ and never run, as the client uses only blocking calls.
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(listener_->local_endpoint());
        asio::write(socket, asio::buffer(request));
        std::string out;
        boost::system::error_code ec;
        // Reads until an error, normally the end of the stream, so ec is not checked. Requests
        // should ask for Connection: close, or this waits for the server to give up on the idle
        // connection.
        asio::read(socket, asio::dynamic_buffer(out), ec);
        socket.close();
        return out;
    }


    test::NatsServer server_;
    std::unique_ptr<test::StoreClient> store_;
    Auth auth_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<HttpListener> listener_;
};

// From 49,024 characters on, the Authorization value passes 64 KiB; a million is about what a
// NATS record can carry.
TEST_F(AuthRouteTest, LongUserNamesAreAnsweredInFullAndRefreshed) {
    for (const std::size_t length : {std::size_t{49023}, std::size_t{49024}, std::size_t{65536}, std::size_t{1000000}}) {
        for (const bool head : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (head ? " HEAD" : " GET"));
            const std::string user(length, 'u');
            // A key for each length and method, such as "long-49023-get", keeps one round's
            // refresh from touching another's record.
            const std::string key = "long-" + std::to_string(length) + (head ? "-head" : "-get");
            // Idle for a minute and an hour old, so live under both limits. The revision is the
            // baseline for spotting the refresh.
            const auto revision = store_->put(key, json{{"username", user}, {"valid", true}, {"atime", iso_ago(60s)},
                                                        {"ctime", iso_ago(1h)}, {"roles", {"a"}}}.dump());

            const std::string out = exchange(std::string(head ? "HEAD" : "GET") + " / HTTP/1.1\r\nHost: x\r\nCookie: " +
                                             "taliro-pmx-session=" + key + "\r\nConnection: close\r\n\r\n");
            const std::string prefix =
                "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nAuthorization: Vexor ";
            // Both ends are asserted before the token is cut out between them, and failures print
            // at most 200 characters of a possibly huge answer.
            ASSERT_TRUE(out.starts_with(prefix)) << out.substr(0, 200);
            const std::string suffix = "\r\nContent-Length: 0\r\n\r\n";
            ASSERT_TRUE(out.ends_with(suffix)) << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
            const std::string token = out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());

            // The token, rebuilt from its claims and the key: byte for byte.
            const std::size_t dot = token.find('.');
            const std::size_t second = token.find('.', dot + 1);
            // Covers both dots: if the first is missing, dot + 1 wraps to 0 and the second search
            // finds nothing either.
            ASSERT_NE(second, std::string::npos);
            const json claims = json::parse(base64url_decode(token.substr(dot + 1, second - dot - 1)), nullptr, false);
            ASSERT_TRUE(claims.is_object());
            EXPECT_EQ(claims.value("sub", ""), user);
            // The times come from the token itself, as the test can't know the second it was
            // issued. The comparison thus pins the claims' order, spacing and signature, not the
            // lifetime.
            const std::string signed_part = base64url(R"({"typ":"JWT","alg":"HS256"})") + "." +
                                            base64url(R"({"sub":")" + user + R"(","real_user":null,"exp":)" +
                                                      claims["exp"].dump() + R"(,"iat":)" + claims["iat"].dump() + "}");
            // A plain == inside EXPECT_TRUE, so that a mismatch does not print two tokens of over
            // a million characters.
            EXPECT_TRUE(token == signed_part + "." + base64url(hmac_sha256(kKey, signed_part))) << "token differs";

            // The refresh landed: only the access time changed.
            const auto after = store_->changed_from(key, revision);
            ASSERT_TRUE(after);
            // The higher revision proves that a write took place; the checks below show that it
            // kept the long name and left the session valid.
            EXPECT_GT(after->revision, revision);
            const json stored = json::parse(after->value);
            EXPECT_EQ(stored["username"], user);
            EXPECT_TRUE(stored["valid"].get<bool>());
        }
    }
}

}  // namespace
}  // namespace vellgard
