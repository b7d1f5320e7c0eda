#pragma once
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "main/app_state.hpp"

namespace vellgard {

// Detached: writes the record back with a new "atime", only while the key still holds
// `revision`. Nobody waits for it; a failure is logged and dropped, never retried.
void refresh_atime(AppState state, std::string key, nlohmann::json record, std::uint64_t revision,
                   const boost::asio::any_io_executor& executor);

}  // namespace vellgard
