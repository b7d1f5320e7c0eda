#pragma once
#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "metrics/metrics.hpp"

namespace vellgard {

// What the metrics count for an update's result: a conflict is another write that came first.
RefreshResult refresh_result(const UpdateResult& result);

// Detached: writes the record back with a new "atime", only while the key still holds
// `revision`. Nobody waits for it; a failure is logged and dropped, never retried. The outcome is
// logged and counted on `executor`.
void refresh_atime(const AppState& state, std::string_view key, nlohmann::json record, std::uint64_t revision,
                   const boost::asio::any_io_executor& executor);

}  // namespace vellgard
