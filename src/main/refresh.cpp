#include "main/refresh.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logger/logger.hpp"
#include "main/refresh_interval.hpp"
#include "metrics/metrics.hpp"
#include "session_store/session_record.hpp"

namespace vellgard {

RefreshResult refresh_result(const UpdateResult& result) {
    if (result.ok) return RefreshResult::Stored;
    if (result.failure == StoreFailure::Conflict) return RefreshResult::Conflict;
    return RefreshResult::Failed;
}

namespace {

// `memory` is set when the memory tracks this refresh: it is told of the end.
void start_refresh(const AppState& state, std::string_view key, nlohmann::json record, std::uint64_t revision,
                   const boost::asio::any_io_executor& executor, std::shared_ptr<RefreshMemory> memory) {
    const Instant now = SystemClock().now();
    std::string bytes;
    try {
        bytes = rewrite_record(std::move(record), now);
    } catch (...) {
        logging::warn("Could not serialize session in order to update atime");
        if (memory) memory->end(key, revision, std::nullopt);
        if (state.refresh_ended) state.refresh_ended();
        return;
    }
    ++*state.refreshes_in_flight;
    // The key is kept only for the memory.
    std::string tracked_key = memory ? std::string(key) : std::string();
    state.session_bucket.update(key, bytes, revision, executor,
                                [metrics = state.metrics, ended = state.refresh_ended,
                                 in_flight = state.refreshes_in_flight, memory = std::move(memory),
                                 tracked_key = std::move(tracked_key), revision](UpdateResult result) {
        if (memory) memory->end(tracked_key, revision, result.ok ? std::optional(result.revision) : std::nullopt);
        if (metrics) metrics->refresh(refresh_result(result));
        if (!result.ok) logging::warn("Could not update session atime");
        --*in_flight;
        if (ended) ended();
    });
}

}  // namespace

void refresh_atime(const AppState& state, std::string_view key, nlohmann::json record, std::uint64_t revision,
                   const boost::asio::any_io_executor& executor) {
    start_refresh(state, key, std::move(record), revision, executor, nullptr);
}

void refresh_accepted(const AppState& state, const RequestSettings& settings, std::string_view key,
                      nlohmann::json record, std::uint64_t revision, const boost::asio::any_io_executor& executor) {
    if (!settings.refresh_interval || !state.refresh_memory) {
        start_refresh(state, key, std::move(record), revision, executor, nullptr);
        return;
    }
    RefreshMemory::Start start = RefreshMemory::Start::Skip;
    if (refresh_due(*settings.refresh_interval, record, SystemClock().now()))
        start = state.refresh_memory->begin(key, revision);
    if (start == RefreshMemory::Start::Skip) {
        if (state.metrics) state.metrics->refresh_skipped();
        return;
    }
    start_refresh(state, key, std::move(record), revision, executor,
                  start == RefreshMemory::Start::Tracked ? state.refresh_memory : nullptr);
}

}  // namespace vellgard
