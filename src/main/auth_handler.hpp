#pragma once
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "main/app_state.hpp"
#include "main/http_server.hpp"

namespace vellgard {

// Decides one forwarded request from its Cookie headers; `done` runs once, on `executor`.
// The only wait is the bucket lookup, which blocks no thread. An accepted session's access
// time is refreshed only when `done` reports the answer taken.
void handle_auth_request(const AppState& state, std::span<const std::string_view> cookie_headers,
                         const boost::asio::any_io_executor& executor, AnswerDone done);

}  // namespace vellgard
