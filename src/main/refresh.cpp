#include "main/refresh.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "session_store/session_record.hpp"

namespace vellgard {

RefreshResult refresh_result(const UpdateResult& result) {
    if (result.ok) return RefreshResult::Stored;
    if (result.failure == StoreFailure::Conflict) return RefreshResult::Conflict;
    return RefreshResult::Failed;
}

void refresh_atime(const std::shared_ptr<const RequestContext>& context, std::string_view key,
                   nlohmann::json record, std::uint64_t revision, const boost::asio::any_io_executor& executor) {
    const Instant now = SystemClock().now();
    std::string bytes;
    try {
        bytes = rewrite_record(std::move(record), now);
    } catch (...) {
        logging::warn("Could not serialize session in order to update atime");
        return;
    }
    ++*context->refreshes_in_flight;
    context->session_bucket.update(key, bytes, revision, executor, [context](UpdateResult result) {
        context->observer->refresh(refresh_result(result));
        if (!result.ok) logging::warn("Could not update session atime");
        --*context->refreshes_in_flight;
    });
}

}  // namespace vellgard
