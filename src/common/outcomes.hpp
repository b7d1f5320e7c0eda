#pragma once
// What the service counts: the auth route's outcomes, the refresh results and the statuses of
// the other answers, each with its metric label. The metrics register one series per row, in
// this order, and index them by the enumeration's value.
#include <array>
#include <cstddef>
#include <string_view>

namespace vellgard {

// What became of one request on the auth route; each request has exactly one.
enum class AuthOutcome {
    Accepted,
    NoCookie,       // no session cookie
    RefusedKey,     // a key that is never sent to the server
    SessionAbsent,  // no entry, or a delete or purge marker
    Invalid,        // "valid" false
    Expired,        // idle or absolute time-out passed
    Malformed,      // a record that fails its format (every warning case)
    StoreFailure,   // the lookup failed: time-out, lost connection, error answer
    TokenError,     // the token could not be signed
    NoAudience,     // the token's audience comes from X-Forwarded-Host, and the request has none usable
    Forbidden,      // a valid session that the access rules refuse for this site
};

// What became of one access-time refresh.
enum class RefreshResult { Stored, Conflict, Failed };

template <class Value>
struct Labelled {
    Value value;
    std::string_view label;
};

inline constexpr std::array kAuthOutcomes{
    Labelled<AuthOutcome>{AuthOutcome::Accepted, "accepted"},
    Labelled<AuthOutcome>{AuthOutcome::NoCookie, "no_cookie"},
    Labelled<AuthOutcome>{AuthOutcome::RefusedKey, "refused_key"},
    Labelled<AuthOutcome>{AuthOutcome::SessionAbsent, "session_absent"},
    Labelled<AuthOutcome>{AuthOutcome::Invalid, "invalid"},
    Labelled<AuthOutcome>{AuthOutcome::Expired, "expired"},
    Labelled<AuthOutcome>{AuthOutcome::Malformed, "malformed"},
    Labelled<AuthOutcome>{AuthOutcome::StoreFailure, "store_failure"},
    Labelled<AuthOutcome>{AuthOutcome::TokenError, "token_error"},
    Labelled<AuthOutcome>{AuthOutcome::NoAudience, "no_audience"},
    Labelled<AuthOutcome>{AuthOutcome::Forbidden, "forbidden"},
};

inline constexpr std::array kRefreshResults{
    Labelled<RefreshResult>{RefreshResult::Stored, "stored"},
    Labelled<RefreshResult>{RefreshResult::Conflict, "conflict"},
    Labelled<RefreshResult>{RefreshResult::Failed, "failed"},
};

// The answers other than the auth route's that are counted by their own status; every other
// status is counted under "other".
inline constexpr std::array<unsigned, 4> kOtherStatuses{400, 404, 405, 431};
inline constexpr std::string_view kOtherStatusLabel = "other";

// A table lists its enumeration completely and in order, so that a value indexes its row; the
// last row holds the last enumerator.
template <class Value, std::size_t Size>
constexpr bool lists_in_order(const std::array<Labelled<Value>, Size>& table, Value last) {
    for (std::size_t i = 0; i < Size; ++i) {
        if (static_cast<std::size_t>(table[i].value) != i || table[i].label.empty()) return false;
    }
    return static_cast<std::size_t>(last) + 1 == Size;
}
static_assert(lists_in_order(kAuthOutcomes, AuthOutcome::Forbidden));
static_assert(lists_in_order(kRefreshResults, RefreshResult::Failed));

}  // namespace vellgard
