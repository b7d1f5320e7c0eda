#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "main/request_context.hpp"
#include "main/auth_decision.hpp"
#include "main/site_answer.hpp"

namespace vellgard {

// Takes the answer. Returns false, and writes nothing, when the client has closed its
// connection while the request was pending.
using AnswerDone = std::function<bool(Answer)>;

// Decides one forwarded request from its Cookie headers (and, when the token names its audience,
// its X-Forwarded-Host field values); `done` runs once, on `executor`. The only wait is the
// bucket lookup, which blocks no thread; the request holds `context` until it ends. An accepted
// session's access time is refreshed only when `done` reports the answer taken.
// `site_facts` are the fields the site settings read (login redirect, access rules).
void handle_auth_request(const std::shared_ptr<const RequestContext>& context,
                         std::span<const std::string_view> cookie_headers,
                         std::span<const std::string_view> forwarded_hosts, const SiteFacts& site_facts,
                         const boost::asio::any_io_executor& executor, AnswerDone done);

// A request without the fields that the site settings read.
inline void handle_auth_request(const std::shared_ptr<const RequestContext>& context,
                                std::span<const std::string_view> cookie_headers,
                                std::span<const std::string_view> forwarded_hosts,
                                const boost::asio::any_io_executor& executor, AnswerDone done) {
    handle_auth_request(context, cookie_headers, forwarded_hosts, SiteFacts{}, executor, std::move(done));
}

// A request without X-Forwarded-Host field lines.
inline void handle_auth_request(const std::shared_ptr<const RequestContext>& context,
                                std::span<const std::string_view> cookie_headers,
                                const boost::asio::any_io_executor& executor, AnswerDone done) {
    handle_auth_request(context, cookie_headers, {}, SiteFacts{}, executor, std::move(done));
}

}  // namespace vellgard
