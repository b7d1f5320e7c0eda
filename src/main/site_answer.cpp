#include "main/site_answer.hpp"

#include <functional>
#include <string>
#include <utility>

#include "site_access/user_fields.hpp"

namespace vellgard {

bool WarnedSessions::first(std::string_view key) {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    std::lock_guard lock(mutex_);
    if (seen_.size() >= kCapacity) seen_.clear();
    return seen_.insert(hash).second;
}

SitePlan plan_site(const SiteAccess& access, const SiteFacts& facts) {
    SitePlan plan;
    const bool page = access.login && wants_page(facts.head, facts.accept);
    if (!page && !access.rules) return plan;
    const auto original = original_request(facts.forwarded);
    // A request that a proxy forwarded names its original in one of the two forms; without either
    // it is no page request through a proxy, and keeps its 401.
    const bool forwarded = !facts.forwarded.uri.empty() || !facts.forwarded.original_url.empty();
    if (page && forwarded) {
        plan.login_location = login_location(*access.login, original);
        plan.redirect = !facts.forwarded.uri.empty();
    }
    if (access.rules) plan.site = site_request(original);
    return plan;
}

void shape_refusal(const SitePlan& plan, Answer& answer) {
    if (!plan.login_location || answer.status != 401) return;
    answer.fields.emplace_back(kLocationField, *plan.login_location);
    if (!plan.redirect) return;
    answer.status = 302;
    answer.body.clear();
}

void apply_site_access(const SiteAccess& site, const SitePlan& plan, std::string_view key, WarnedSessions& warned,
                       Decision& decision) {
    if (!decision.accepted() || (!site.rules && !site.user_headers)) return;
    const std::string& user = decision.record["username"].get_ref<const std::string&>();
    RecordGroups groups = record_groups(decision.record);
    if (groups.malformed && warned.first(key)) {
        decision.log = LogLine{logging::Level::Warn, "Session groups are not a list of strings: the session has none"};
    }
    if (site.user_headers) {
        bool fits = fits_field_value(user);
        for (const std::string& group : groups.names) fits = fits && fits_group_list(group);
        if (!fits) {
            decision.answer = Answer{401, {}, {}, AuthOutcome::Malformed};
            decision.log = LogLine{logging::Level::Warn, "Username or groups cannot be carried in a header field"};
            return;
        }
    }
    if (site.rules &&
        decide_access(*site.rules, plan.site, user, groups.names) == Access::Denied) {
        decision.answer = Answer{403, {}, std::string(kForbiddenBody), AuthOutcome::Forbidden};
        return;
    }
    if (site.user_headers) {
        // Remote-Groups is there even when empty: a proxy copying it then replaces whatever the
        // client sent (Caddy 2.6 leaves a client's field in place when the answer lacks it).
        std::string joined;
        for (const std::string& group : groups.names) joined += (joined.empty() ? "" : ",") + group;
        decision.answer.fields.emplace_back(kRemoteUserField, user);
        decision.answer.fields.emplace_back(kRemoteGroupsField, std::move(joined));
    }
}

}  // namespace vellgard
