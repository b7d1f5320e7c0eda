/*
 * Runs an HTTP listener on two background threads and lets the test thread talk to it over raw
 * loopback sockets. A request passes from the listener through Route to the fixture's handle(),
 * where the joined Cookie headers decide whether it is answered, held, left unanswered or made to
 * throw. A test that needs a pending request sends session=hold, waits until held() reports it and
 * then finishes it with release(). Held replies are shared between threads under a mutex and the
 * call counter is atomic, while the recorded cookies and fields are plain strings, meant to be
 * read once the answer has arrived.
 */
#pragma once
// A listener on a free loopback port with a stand-in auth route that answers by the Cookie
// headers, and blocking client helpers.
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

namespace vellgard::test {

// An answer shaped as the auth route shapes it.
inline HttpResponse answer(unsigned status, std::string authorization, std::string body) {
    HttpResponse response;
    response.status = status;
    response.add("Content-Type", "text/plain; charset=utf-8");
    // An empty value leaves the header out altogether, so that tests can check for its absence in
    // a refusal.
    if (!authorization.empty()) response.add("Authorization", std::move(authorization));
    response.body = std::move(body);
    return response;
}
inline HttpResponse ok() { return answer(200, "Vexor abc.def.ghi", ""); }

class HttpServerTest : public ::testing::Test {
protected:
    // SetUp() calls these three functions on the fully built object, so overrides in derived
    // fixtures take effect. Called from a constructor, the base versions would run.
    virtual vellgard::HttpLimits limits() const { return {}; }
    // With 0 the limit comes from the process: max_connections() is then expected to be the
    // descriptor limit less kDescriptorReserve.
    virtual std::size_t cap() const { return 0; }
    virtual std::size_t memory_budget() const { return vellgard::kRequestMemoryBudget; }

    // A stand-in for the auth route: the test decides by the Cookie headers.
    class Route : public vellgard::HttpRoute {
    public:
        // Keeps only a reference, so the fixture must outlive the route. The const handle() can
        // still record what it saw, because that state lives in the fixture.
        explicit Route(HttpServerTest& test) : test_(test) {}
        bool serves(std::string_view target) const override { return vellgard::targets_root(target); }
        void handle(const HttpRequest& request, HttpReply reply) const override { test_.handle(request, std::move(reply)); }
        // The body "failed" tells this answer apart from the 401s that handle() gives.
        HttpResponse failed(std::chrono::steady_clock::duration) const override { return answer(401, "", "failed"); }

    private:
        HttpServerTest& test_;
    };

    // Counts every request first, including those held, dropped or failed. These leave before the
    // recording below, so last_cookies_ and last_fields_ keep the values of an earlier request.
    void handle(const HttpRequest& request, HttpReply reply) {
        ++calls_;
        std::string joined;
        for (auto c : request.cookies) joined.append(c).append("|");
        if (joined == "session=hold|") {
            // Answered by the test, through release().
            std::lock_guard lock(held_mutex_);
            // Moving the reply out keeps it alive after handle() returns; the request stays
            // pending until the test releases it.
            held_.push_back(std::move(reply));
            return;
        }
        // The reply is a by-value parameter, so it is destroyed here without having been sent.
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
        last_fields_.clear();
        // Builds one string in a fixed order: two host lines h1 and h2 give "host:h1|h2| ", and a
        // field that was not sent still leaves its name, as in "proto: ".
        for (const auto& [name, values] : {std::pair{"host", request.forwarded_hosts}, {"accept", request.accept},
                                           {"proto", request.forwarded_protos}, {"uri", request.forwarded_uris},
                                           {"original", request.original_urls}}) {
            last_fields_.append(name).append(":");
            for (auto v : values) last_fields_.append(v).append("|");
            last_fields_.append(" ");
        }
        if (joined == "session=throw-later|") {
            // Answers, and then fails: the answer stands.
            reply.send(std::move(response));
            throw std::runtime_error("after the answer");
        }
        // Answer later, as the real route does after its lookup.
        asio::post(reply.executor(), [reply, response = std::move(response)]() mutable { reply.send(std::move(response)); });
    }

    void SetUp() override {
        // Made apart from the listener, so that a test can put a second listener on the same cap
        // and memory budget.
        cap_ = std::make_shared<vellgard::ConnectionCap>(cap(), memory_budget());
        server_ = vellgard::HttpListener::make(io_, std::make_shared<Route>(*this), limits(), cap_);
        ASSERT_FALSE(server_->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
        port_ = server_->local_endpoint().port();
        server_->start();
        // The threads start last, once the listener has given the context work; with none, run()
        // would return at once.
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
        // Only the sending side ends, so the answer can still be read.
        if (half_close) socket.shutdown(tcp::socket::shutdown_send, ec);
        std::string out;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        socket.non_blocking(true);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                // Checked only when no bytes are ready, so text beyond the marker may be returned
                // too.
                if (!until.empty() && out.find(until) != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }

    // Port 0 stands for the fixture's own listener. A successful connect shows only that the
    // kernel took the connection, not that the server accepted it, which is why tests go on to
    // wait for open_connections().
    tcp::socket open(unsigned short port = 0) {
        tcp::socket socket(client_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port ? port : port_));
        socket.non_blocking(true);
        return socket;
    }
    // Errors are ignored: the server may have closed the connection.
    static void send(tcp::socket& socket, const std::string& bytes) {
        boost::system::error_code ec;
        // Blocking mode lets a large message go out whole; in non-blocking mode the write would
        // stop with would_block once the socket's buffer is full. The mode is then set back for
        // the polling reads.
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
            // Any other error counts as closed, a reset as well as an orderly end.
            if (ec) return true;
            // Without `out` the bytes are read and thrown away, so a later read_until() on the
            // socket will not see them.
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
        // The loop reads in slices of 20 ms and ignores whether the server has closed, so a marker
        // that never comes costs the full 5 seconds.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!seen() && std::chrono::steady_clock::now() < deadline) closed_within(socket, 20ms, &out);
        // Returned even when the marker is missing, so callers have to check the text.
        return out;
    }

    template <class Condition>
    static bool eventually(Condition condition, std::chrono::steady_clock::duration within = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        // The condition is tried before the clock is looked at, so it runs at least once however
        // short the time.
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
            // There must be a held reply, since front() on an empty vector is undefined. Tests
            // wait for held() to reach 1 first.
            reply.emplace(std::move(held_.front()));
            held_.erase(held_.begin());
        }
        std::promise<Delivery> delivered;
        // Capturing by reference works because get() below blocks until the posted call has set
        // the result. It also means that the server threads must still be running.
        asio::post(reply->executor(), [&] { delivered.set_value(reply->send(std::move(response))); });
        return delivered.get_future().get();
    }
    // Whether the connection took the answer.
    bool release(HttpResponse response) { return release_as(std::move(response)) == Delivery::Written; }

    // Declared first and so destroyed last, after the listener and any held replies that still
    // refer to its executor.
    asio::io_context io_{2};
    std::shared_ptr<vellgard::ConnectionCap> cap_;
    std::shared_ptr<vellgard::HttpListener> server_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
    std::atomic<int> calls_{0};
    std::string last_cookies_;
    std::string last_fields_;  // the other fields the route is given, by name, in order
    std::mutex held_mutex_;
    // Oldest first: handle() adds at the end and release_as() takes from the front.
    std::vector<HttpReply> held_;
    // Shared by the sockets from open(). It is never run, as they use synchronous calls only.
    asio::io_context client_;
};

}  // namespace vellgard::test
