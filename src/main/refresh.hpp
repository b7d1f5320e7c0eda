#pragma once
#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "main/app_state.hpp"

namespace vellgard {

// Detached: writes the record back with a new "atime", only while the key still holds
// `revision`. Nobody waits for it; a failure is logged and dropped, never retried. The outcome is
// logged on `executor`, or where the reply is read when it is empty (it touches no
// connection, so the request path passes none and saves a hop).
void refresh_atime(const AppState& state, std::string_view key, nlohmann::json record, std::uint64_t revision,
                   const boost::asio::any_io_executor& executor = {});

}  // namespace vellgard
