/*
 * Writes a session record back with a fresh "atime" after a request, without anyone waiting for
 * it. refresh_accepted decides whether a write is due and whether the refresh memory follows it;
 * both entry points then go through start_refresh, which serializes the record, counts the write
 * as in flight and reports its end from the callback. The shared counter is what a draining stop
 * waits on.
 */
#include "main/refresh.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logger/logger.hpp"
#include "main/refresh_interval.hpp"
#include "session_store/session_record.hpp"

namespace vellgard {

RefreshResult refresh_result(const UpdateResult& result) {
    if (result.ok) return RefreshResult::Stored;
    if (result.failure == StoreFailure::Conflict) return RefreshResult::Conflict;
    return RefreshResult::Failed;
}

namespace {

// `tracked`: the context's refresh memory tracks this refresh, and is told of its end.
void start_refresh(const std::shared_ptr<const RequestContext>& context, std::string_view key, nlohmann::json record,
                   std::uint64_t revision, const boost::asio::any_io_executor& executor, bool tracked) {
    const Instant now = SystemClock().now();
    std::string bytes;
    try {
        bytes = rewrite_record(std::move(record), now);
    } catch (...) {
        logging::warn("Could not serialize session in order to update atime");
        // No callback will run on this path, so the memory's entry must be ended here, without a
        // new revision.
        if (tracked) context->refresh_memory->end(key, revision, std::nullopt);
        return;
    }
    // Raised before the update starts, so a drain cannot read zero while this write is under way.
    ++*context->refreshes_in_flight;
    // The key is kept only for the memory.
    std::string tracked_key = tracked ? std::string(key) : std::string();
    // The callback owns the context and a copy of the key, since the caller's view may be gone by
    // the time it runs.
    context->session_bucket.update(
        key, bytes, revision, executor,
        [context, tracked, tracked_key = std::move(tracked_key), revision](UpdateResult result) {
            // The new revision is handed on only after success; a failed write ends the entry with
            // none.
            if (tracked) {
                context->refresh_memory->end(tracked_key, revision,
                                             result.ok ? std::optional(result.revision) : std::nullopt);
            }
            context->observer->refresh(refresh_result(result));
            if (!result.ok) logging::warn("Could not update session atime");
            // Comes last: at zero a drain may end the process, which would cut off the report and
            // the log line above.
            --*context->refreshes_in_flight;
        });
}

}  // namespace

void refresh_atime(const std::shared_ptr<const RequestContext>& context, std::string_view key,
                   nlohmann::json record, std::uint64_t revision, const boost::asio::any_io_executor& executor) {
    start_refresh(context, key, std::move(record), revision, executor, false);
}

void refresh_accepted(const std::shared_ptr<const RequestContext>& context, const RequestSettings& settings,
                      std::string_view key, nlohmann::json record, std::uint64_t revision,
                      const boost::asio::any_io_executor& executor) {
    if (!settings.refresh_interval || !context->refresh_memory) {
        start_refresh(context, key, std::move(record), revision, executor, false);
        return;
    }
    RefreshMemory::Start start = RefreshMemory::Start::Skip;
    // begin is asked only when the interval has passed, so a record that is not yet due leaves no
    // entry that would need an end.
    if (refresh_due(*settings.refresh_interval, record, SystemClock().now()))
        start = context->refresh_memory->begin(key, revision);
    if (start == RefreshMemory::Start::Skip) {
        context->observer->refresh_skipped();
        return;
    }
    // Any start other than Tracked still writes, but without telling the memory of its end.
    start_refresh(context, key, std::move(record), revision, executor, start == RefreshMemory::Start::Tracked);
}

}  // namespace vellgard
