#include "main/auth_handler.hpp"

#include <chrono>
#include <utility>

#include "main/cookies.hpp"
#include "main/refresh.hpp"
#include "session_cache/watched_cache.hpp"
#include "session_store/session_key.hpp"

namespace vellgard {

namespace {
constexpr std::string_view kUnretrievable = "Unable to retrieve session";

Answer refusal(AuthOutcome outcome) { return Answer{401, {}, {}, outcome}; }
}  // namespace

void handle_auth_request(const std::shared_ptr<const RequestContext>& context,
                         std::span<const std::string_view> cookie_headers,
                         std::span<const std::string_view> forwarded_hosts, const SiteFacts& site_facts,
                         const boost::asio::any_io_executor& executor, AnswerDone done) {
    // The settings as they are now: a reload while the lookup waits does not change them. Only the
    // site settings shape the refusals below, so without them the settings are taken after those.
    std::shared_ptr<const RequestSettings> settings;
    // What the site settings need of the fields, owned: the fields go before a lookup's answer.
    SitePlan plan;
    if (context->auth_settings->site_access()) {
        settings = context->auth_settings->current();
        plan = plan_site(settings->site, site_facts);
    }
    const auto refuse = [&](AuthOutcome outcome) {
        Answer answer = refusal(outcome);
        shape_refusal(plan, answer);
        done(std::move(answer));
    };
    std::optional<std::string> key = find_cookie(cookie_headers, kSessionCookie);
    if (!key) {
        refuse(AuthOutcome::NoCookie);
        return;
    }
    // Refused keys never reach the server (nor do keys too long for the request to be sent).
    if (!is_valid_key(*key)) {
        logging::debug(kUnretrievable);
        refuse(AuthOutcome::RefusedKey);
        return;
    }
    if (!settings) settings = context->auth_settings->current();
    // Fail closed: under the audience setting a request of no known site gets no token.
    RequestAudience audience = request_audience(settings->tokens, forwarded_hosts);
    if (audience.refused) {
        refuse(AuthOutcome::NoAudience);
        return;
    }
    // Timed only for an observer that wants times.
    const bool timed = context->observer->wants_times();
    const auto started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    SessionBucket::LookupDone decide =
        [context, timed, started, executor, settings = std::move(settings), audience = std::move(audience.value),
         plan = std::move(plan), done = std::move(done)](LookupResult result) mutable {
            context->observer->lookup(timed ? std::chrono::steady_clock::now() - started
                                            : std::chrono::steady_clock::duration{});
            if (result.status != LookupResult::Status::Found) {
                logging::debug(kUnretrievable);
                // A key too long for its request to be sent is refused like any other refused key.
                Answer answer = refusal(result.status == LookupResult::Status::NotFound ? AuthOutcome::SessionAbsent
                                        : result.failure == StoreFailure::InvalidKey    ? AuthOutcome::RefusedKey
                                                                                        : AuthOutcome::StoreFailure);
                shape_refusal(plan, answer);
                done(std::move(answer));
                return;
            }
            static const SystemClock clock;
            Decision decision = decide_session(result.entry.value, settings->auth, settings->tokens, audience, clock);
            apply_site_access(settings->site, plan, result.entry.key, *context->warned_sessions, decision);
            shape_refusal(plan, decision.answer);
            if (decision.log) logging::log(decision.log->level, logging::kServiceTarget, decision.log->message);
            const bool accepted = decision.accepted();
            // The answer leaves first: the refresh is not on its path. A client that left while
            // the lookup was pending takes no answer and gets no refresh.
            const bool taken = done(std::move(decision.answer));
            if (accepted && taken) {
                refresh_accepted(context, *settings, result.entry.key, std::move(decision.record),
                                 result.entry.revision, executor);
            }
        };
    if (context->session_cache) {
        context->session_cache->get_latest(*key, executor, std::move(decide));
    } else {
        context->session_bucket.get_latest(*key, executor, std::move(decide));
    }
}

}  // namespace vellgard
