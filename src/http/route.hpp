#pragma once
// What a listener serves: a route of requests to answers, and an observer of the answers the
// connection gives itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "http/response.hpp"

namespace vellgard {

class HttpConnection;

// A GET or HEAD request of a target the route serves; its views stay valid only during the
// call of HttpRoute::handle.
struct HttpRequest {
    std::string_view target;
    bool head = false;
    // The values of the Cookie field lines, in order.
    std::span<const std::string_view> cookies;
    // The values of the X-Forwarded-Host field lines, in order.
    std::span<const std::string_view> forwarded_hosts;
    // Likewise Accept, X-Forwarded-Proto, X-Forwarded-Uri and X-Original-URL: what the proxy
    // passes on of the original request.
    std::span<const std::string_view> accept = {};
    std::span<const std::string_view> forwarded_protos = {};
    std::span<const std::string_view> forwarded_uris = {};
    std::span<const std::string_view> original_urls = {};
};

// What became of an answer handed to HttpReply::send.
enum class Delivery {
    Written,          // being written to the client
    ClientGone,       // the client closed its connection while the route was pending
    AlreadyAnswered,  // the request was answered without the route (its deadline passed)
};

// The one way to answer a request. Copies refer to the same request; the first send counts.
class HttpReply {
public:
    HttpReply(std::shared_ptr<HttpConnection> connection, std::uint32_t request);

    // The connection's strand: send is called there.
    const boost::asio::any_io_executor& executor() const;
    // Whether the request was answered without the route (see Delivery::AlreadyAnswered).
    bool answered() const;
    // Writes the answer, unless the client has gone or the request was answered already.
    Delivery send(HttpResponse response) const;

private:
    std::shared_ptr<HttpConnection> connection_;
    std::uint32_t request_;
};

class HttpRoute {
public:
    virtual ~HttpRoute() = default;

    // Whether the target names what the route serves; other targets are answered 404, and
    // methods other than GET and HEAD 405.
    virtual bool serves(std::string_view target) const = 0;
    // Answers through `reply`, now or later, on reply.executor(). May throw: the request is
    // then answered with failed().
    virtual void handle(const HttpRequest& request, HttpReply reply) const = 0;
    // The answer to a request whose route threw, or did not answer within the pending time-out;
    // `waited` is how long the request had been with the route.
    virtual HttpResponse failed(std::chrono::steady_clock::duration waited) const = 0;
    // The Content-Type of the answers the connection gives itself (400, 404, 405, 431); none
    // when empty.
    virtual std::string_view own_answers_content_type() const { return {}; }
};

// Told of the answers the connection gives itself: 404, 405, 400 or 431 to a bad request, and
// 408 to one closed to give back request memory.
// Called on the connections' threads; every call must be cheap and must not block.
class HttpObserver {
public:
    virtual ~HttpObserver() = default;
    virtual void other_answer(unsigned status) = 0;
};

}  // namespace vellgard
