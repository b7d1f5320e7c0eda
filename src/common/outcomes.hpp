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

// The metric label of each value. Switches without a default, built with -Werror=switch: a
// value without its label does not compile. Values run from 0 without gaps; anything past the
// last has no label.
constexpr std::string_view label_of(AuthOutcome outcome) {
    switch (outcome) {
        case AuthOutcome::Accepted: return "accepted";
        case AuthOutcome::NoCookie: return "no_cookie";
        case AuthOutcome::RefusedKey: return "refused_key";
        case AuthOutcome::SessionAbsent: return "session_absent";
        case AuthOutcome::Invalid: return "invalid";
        case AuthOutcome::Expired: return "expired";
        case AuthOutcome::Malformed: return "malformed";
        case AuthOutcome::StoreFailure: return "store_failure";
        case AuthOutcome::TokenError: return "token_error";
        case AuthOutcome::NoAudience: return "no_audience";
        case AuthOutcome::Forbidden: return "forbidden";
    }
    return {};
}

constexpr std::string_view label_of(RefreshResult result) {
    switch (result) {
        case RefreshResult::Stored: return "stored";
        case RefreshResult::Conflict: return "conflict";
        case RefreshResult::Failed: return "failed";
    }
    return {};
}

template <class Value>
struct Labelled {
    Value value{};
    std::string_view label;
};

// Every value of an enumeration and its label, in order: the rows come from label_of, so a new
// value gets its row with its label.
template <class Value>
constexpr std::size_t labelled_count() {
    std::size_t count = 0;
    while (!label_of(static_cast<Value>(count)).empty()) ++count;
    return count;
}

template <class Value>
constexpr std::array<Labelled<Value>, labelled_count<Value>()> labelled_rows() {
    std::array<Labelled<Value>, labelled_count<Value>()> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {static_cast<Value>(i), label_of(static_cast<Value>(i))};
    return rows;
}

inline constexpr auto kAuthOutcomes = labelled_rows<AuthOutcome>();
inline constexpr auto kRefreshResults = labelled_rows<RefreshResult>();

// The answers other than the auth route's that are counted by their own status; every other
// status is counted under "other".
inline constexpr std::array<unsigned, 5> kOtherStatuses{400, 404, 405, 408, 431};
inline constexpr std::string_view kOtherStatusLabel = "other";

}  // namespace vellgard
