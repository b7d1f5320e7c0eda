#include "main/refresh.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "session_store/session_record.hpp"

namespace vellgard {

RefreshResult refresh_result(const UpdateResult& result) {
    if (result.ok) return RefreshResult::Stored;
    if (result.failure == StoreFailure::Conflict) return RefreshResult::Conflict;
    return RefreshResult::Failed;
}

void refresh_atime(const AppState& state, std::string_view key, nlohmann::json record, std::uint64_t revision,
                   const boost::asio::any_io_executor& executor) {
    const Instant now = SystemClock().now();
    std::string bytes;
    try {
        bytes = rewrite_record(std::move(record), now);
    } catch (...) {
        logging::warn("Could not serialize session in order to update atime");
        if (state.refresh_ended) state.refresh_ended();
        return;
    }
    ++*state.refreshes_in_flight;
    state.session_bucket.update(key, bytes, revision, executor,
                                [metrics = state.metrics, ended = state.refresh_ended,
                                 in_flight = state.refreshes_in_flight](UpdateResult result) {
        if (metrics) metrics->refresh(refresh_result(result));
        if (!result.ok) logging::warn("Could not update session atime");
        --*in_flight;
        if (ended) ended();
    });
}

}  // namespace vellgard
