#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "main/request_context.hpp"

namespace vellgard {

// What the observer is told of an update's result: a conflict is another write that came first.
RefreshResult refresh_result(const UpdateResult& result);

// Detached: writes the record back with a new "atime", only while the key still holds
// `revision`. Nobody waits for it; a failure is logged and dropped, never retried. The outcome is
// told to the observer and logged on `executor`; the write holds `context` until then.
void refresh_atime(const std::shared_ptr<const RequestContext>& context, std::string_view key,
                   nlohmann::json record, std::uint64_t revision, const boost::asio::any_io_executor& executor);

// The refresh of an accepted request under `settings`: without a refresh interval refresh_atime;
// with one only when the record's "atime" is older than the interval and no other refresh of the
// key covers the revision read. One that is left out is told to the observer as skipped, and
// nothing is logged.
void refresh_accepted(const std::shared_ptr<const RequestContext>& context, const RequestSettings& settings,
                      std::string_view key, nlohmann::json record, std::uint64_t revision,
                      const boost::asio::any_io_executor& executor);

}  // namespace vellgard
