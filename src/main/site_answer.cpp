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

void shape_refusal(const SiteAccess& site, const SiteFacts& facts, Answer& answer) {
    if (!site.login || answer.status != 401 || !wants_page(facts.head, facts.accept)) return;
    const auto original = original_request(facts.forwarded);
    if (!original) return;
    answer.fields.emplace_back(kLocationField, login_location(*site.login, original));
    // nginx's fields alone: the 401 carries the Location for error_page to send.
    if (facts.forwarded.uri.empty()) return;
    answer.status = 302;
    answer.body.clear();
}

void apply_site_access(const SiteAccess& site, const SiteFacts& facts, std::string_view key, WarnedSessions& warned,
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
        decide_access(*site.rules, site_request(original_request(facts.forwarded)), user, groups.names) == Access::Denied) {
        decision.answer = Answer{403, {}, std::string(kForbiddenBody), AuthOutcome::Forbidden};
        return;
    }
    if (site.user_headers) {
        decision.answer.fields.emplace_back(kRemoteUserField, user);
        if (!groups.names.empty()) {
            std::string joined;
            for (const std::string& group : groups.names) joined += (joined.empty() ? "" : ",") + group;
            decision.answer.fields.emplace_back(kRemoteGroupsField, std::move(joined));
        }
    }
}

}  // namespace vellgard
