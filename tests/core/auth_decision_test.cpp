/*
 * Exercises decide_session, which turns a stored session value, the timeout settings and a clock
 * into an answer, an optional log line and, on acceptance, the parsed record. The rows show checks
 * that end at the first failure: empty value, JSON syntax, username, the valid flag, the form of
 * the times, their parsing, then the idle and the absolute timeout. The table covers these with a
 * fixed clock. Separate tests cover the token and record of an accepted session, how often the
 * clock is read, and timeouts that cannot be added to a time.
 */
#include "main/auth_decision.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "main/token.hpp"
#include "test_support.hpp"

namespace vellgard {
namespace {

using logging::Level;
using testing::base64url_decode;
using testing::FixedClock;
using testing::SequenceClock;

constexpr Instant kNow = testing::kDecisionNow;
Auth test_auth() { return testing::decision_auth(); }

// Builds a session of alice with valid set to true. The times go in unescaped, so they must not
// hold quotes or backslashes, and extra must start with a comma because it lands right before the
// closing brace.
std::string record(const std::string& atime, const std::string& ctime, const std::string& extra = "") {
    return R"({"username":"alice","valid":true,"atime":")" + atime + R"(","ctime":")" + ctime + "\"" +
           extra + "}";
}

// Both times are live at kNow, which is 2024-05-01T10:30:00Z. The boundary rows imply an idle
// timeout of 30 minutes and an absolute one of 8 hours, so the idle end is 10:45 and the absolute
// end 16:00.
const std::string kAtime = "2024-05-01T10:15:00Z";
const std::string kCtime = "2024-05-01T08:00:00Z";
// Rows append the three values as found, in the order valid, atime, ctime, with null for a missing
// one.
const std::string kFormat =
    "Incorrect format of valid or atime or ctime, expected (bool, ISO8601, ISO8601) got ";

// An empty log means that no line may be logged at all, which is checked as strictly as the text
// of a line. The field what only labels failures.
struct Row {
    const char* what;
    std::string value;
    unsigned status;
    std::string body;
    std::optional<LogLine> log;
};

std::optional<LogLine> warn(std::string message) { return LogLine{Level::Warn, std::move(message)}; }

class DecideSession : public ::testing::TestWithParam<Row> {};

TEST_P(DecideSession, AnswersAndLogsAsTheRowSays) {
    const Row& row = GetParam();
    const FixedClock clock(kNow);
    const Decision d = decide_session(row.value, test_auth(), clock);
    EXPECT_EQ(d.answer.status, row.status) << row.what;
    EXPECT_EQ(d.answer.body, row.body) << row.what;
    // Acceptance, status 200 and a non-empty authorization value must go together; a refusal that
    // still carried a token would fail on the next line.
    EXPECT_EQ(d.accepted(), row.status == 200) << row.what;
    EXPECT_EQ(d.answer.authorization.empty(), row.status != 200) << row.what;
    // The outcome that the metrics count follows from the answer and the log line.
    const AuthOutcome outcome = row.status == 200         ? AuthOutcome::Accepted
                                : !row.body.empty()       ? AuthOutcome::Expired
                                : !row.log                ? AuthOutcome::Invalid
                                : row.log->level == Level::Debug ? AuthOutcome::SessionAbsent
                                                                 : AuthOutcome::Malformed;
    // The order of the chain above matters. A body marks an expired session before the log is
    // looked at; then no log line means that the record itself said valid is false, a Debug line
    // means an absent session, and any other line means a malformed one.
    EXPECT_EQ(d.answer.outcome, outcome) << row.what;
    // Asserted so that d.log is read below only when it holds a line.
    ASSERT_EQ(d.log.has_value(), row.log.has_value()) << row.what;
    if (row.log) {
        EXPECT_EQ(d.log->level, row.log->level) << row.what;
        EXPECT_EQ(d.log->message, row.log->message) << row.what;
    }
}

// With valid false the times are never examined, so even wrong types log nothing. Otherwise a
// wrong type logs all three values as compact JSON: 1.50 becomes 1.5 and object keys are sorted.
// Both ends are inclusive: an atime of 10:00:00 plus 30 minutes equals now and is accepted, one
// nanosecond less is expired; likewise a ctime of 02:30:00 plus 8 hours. Offsets are applied
// first, so 12:00:00+02:00 is the same instant as 10:00:00Z. The explicit length 2 keeps the NUL
// in the garbage row, which a plain literal would end at.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecideSession,
    ::testing::Values(
        Row{"empty value of a delete marker", "", 401, "", LogLine{Level::Debug, "Unable to retrieve session"}},
        Row{"not JSON", "username=alice", 401, "", warn("Session is not valid JSON")},
        Row{"cut JSON", R"({"username":"alice")", 401, "", warn("Session is not valid JSON")},
        Row{"trailing garbage", record(kAtime, kCtime) + "x", 401, "", warn("Session is not valid JSON")},
        Row{"NUL then garbage", record(kAtime, kCtime) + std::string("\0x", 2), 401, "",
            warn("Session is not valid JSON")},
        Row{"nested too deep", std::string(129, '[') + std::string(129, ']'), 401, "",
            warn("Session is not valid JSON")},
        Row{"array", R"(["alice"])", 401, "", warn("Username not found in session")},
        Row{"string", R"("alice")", 401, "", warn("Username not found in session")},
        Row{"no username", R"({"valid":true})", 401, "", warn("Username not found in session")},
        Row{"username 42", R"({"username":42,"valid":true})", 401, "", warn("Username not found in session")},
        Row{"username null", R"({"username":null})", 401, "", warn("Username not found in session")},
        Row{"Username capitalised", R"({"Username":"alice"})", 401, "", warn("Username not found in session")},
        Row{"valid false without times", R"({"username":"alice","valid":false})", 401, "", std::nullopt},
        Row{"valid false with bad times", R"({"username":"alice","valid":false,"atime":5,"ctime":[]})", 401,
            "", std::nullopt},
        Row{"valid missing", R"({"username":"alice"})", 401, "", warn(kFormat + "null, null, null")},
        Row{"valid the string true", R"({"username":"alice","valid":"true","atime":")" + kAtime +
                                         R"(","ctime":")" + kCtime + "\"}",
            401, "", warn(kFormat + R"("true", ")" + kAtime + R"(", ")" + kCtime + "\"")},
        Row{"valid 1", R"({"username":"alice","valid":1,"atime":1.50})", 401, "",
            warn(kFormat + "1, 1.5, null")},
        Row{"atime missing", R"({"username":"alice","valid":true,"ctime":")" + kCtime + "\"}", 401, "",
            warn(kFormat + "true, null, \"" + kCtime + "\"")},
        Row{"ctime an object", R"({"username":"alice","valid":true,"atime":"a\"b","ctime":{"z":[1, 2.0],"a":null}})",
            401, "", warn(kFormat + R"(true, "a\"b", {"a":null,"z":[1,2.0]})")},
        Row{"atime without offset", record("2024-05-01T10:15:00", kCtime), 401, "",
            warn("Unable to parse atime or ctime")},
        Row{"ctime not a date", record(kAtime, "yesterday"), 401, "", warn("Unable to parse atime or ctime")},
        Row{"ctime on 30 February", record(kAtime, "2024-02-30T08:00:00Z"), 401, "",
            warn("Unable to parse atime or ctime")},
        Row{"live", record(kAtime, kCtime), 200, "", std::nullopt},
        Row{"space and upper-case Z", record("2024-05-01 10:15:00Z", kCtime), 200, "", std::nullopt},
        Row{"idle end equals now", record("2024-05-01T10:00:00Z", kCtime), 200, "", std::nullopt},
        Row{"idle end equals now, other offset", record("2024-05-01T12:00:00+02:00", kCtime), 200, "",
            std::nullopt},
        Row{"idle end one nanosecond before now", record("2024-05-01T09:59:59.999999999Z", kCtime), 401,
            "Expired session", std::nullopt},
        Row{"idle end one nanosecond before now, other offset",
            record("2024-05-01T04:59:59.999999999-05:00", kCtime), 401, "Expired session", std::nullopt},
        Row{"absolute end equals now", record(kAtime, "2024-05-01T02:30:00Z"), 200, "", std::nullopt},
        Row{"absolute end one nanosecond before now", record(kAtime, "2024-05-01T02:29:59.999999999Z"), 401,
            "Expired session", std::nullopt},
        Row{"both ends passed", record("2024-04-01T00:00:00Z", "2024-04-01T00:00:00Z"), 401,
            "Expired session", std::nullopt},
        Row{"last duplicate counts", R"({"username":"alice","valid":false,"valid":true,"atime":")" + kAtime +
                                         R"(","ctime":")" + kCtime + "\"}",
            200, "", std::nullopt},
        Row{"indented record", "\n  {\n \"username\" : \"alice\",\n \"valid\" : true,\n \"atime\" : \"" +
                                   kAtime + "\",\n \"ctime\" : \"" + kCtime + "\"\n}\n",
            200, "", std::nullopt}));

TEST(DecideSessionAccepted, AnswersWithTheTokenAndHandsOverTheRecordUnchanged) {
    const std::string value = record(kAtime, kCtime, R"(,"roles":["admin"],"n":1.50)");
    const FixedClock clock(kNow);
    const Decision d = decide_session(value, test_auth(), clock);
    ASSERT_TRUE(d.accepted());
    EXPECT_EQ(d.answer.status, 200u);
    EXPECT_TRUE(d.answer.body.empty());
    EXPECT_FALSE(d.log.has_value());
    // Token times come from the clock, so the expected header can be built by a second issue_token
    // call only because the fixed clock gives both calls the same instant.
    EXPECT_EQ(d.answer.authorization, authorization_value(*issue_token("alice", test_auth(), clock)));
    // Fields that the decision does not use, such as roles and n, must still be in the record
    // handed over.
    EXPECT_EQ(d.record, nlohmann::json::parse(value));
}

TEST(DecideSessionAccepted, EscapedLetterReachesTheTokenRaw) {
    const std::string value = R"({"username":"\u00e9mile","valid":true,"atime":")" + kAtime +
                              R"(","ctime":")" + kCtime + "\"}";
    const FixedClock clock(kNow);
    const Decision d = decide_session(value, test_auth(), clock);
    ASSERT_TRUE(d.accepted());
    const std::string& header = d.answer.authorization;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(header.rfind("Vexor ", 0), 0u);
    // The payload lies between the first and second dot of the token. The scheme in front has no
    // dot, so the search can start at the beginning of the header.
    const std::size_t first = header.find('.');
    const std::size_t second = header.find('.', first + 1);
    // The payload is compared as text, which fixes the order of its fields as well. The token
    // lives for 10 seconds: 1714559410 minus 1714559400.
    EXPECT_EQ(base64url_decode(header.substr(first + 1, second - first - 1)),
              "{\"sub\":\"\xC3\xA9mile\",\"real_user\":null,\"exp\":1714559410,\"iat\":1714559400}");
}

TEST(DecideSessionClock, AbsoluteCheckReadsTheClockAnew) {
    // The first reading passes the idle check; the second one lies just past the absolute end.
    const Instant later{kNow.seconds + 1800, 1};
    SequenceClock clock({kNow, later});
    // A ctime of 03:00 plus 8 hours ends at 11:00:00, and the second reading is 10:30:00 plus 1800
    // seconds and one nanosecond. Were the first reading used for both checks, the session would
    // be accepted.
    Decision d = decide_session(record(kAtime, "2024-05-01T03:00:00Z"), test_auth(), clock);
    EXPECT_EQ(d.answer.body, "Expired session");
    // Exactly two readings, because an expired session is refused before any token is issued.
    EXPECT_EQ(clock.calls, 2u);

    // Accepted: one reading per check, then the token's two.
    SequenceClock accepting({kNow});
    d = decide_session(record(kAtime, kCtime), test_auth(), accepting);
    EXPECT_TRUE(d.accepted());
    EXPECT_EQ(accepting.calls, 4u);

    // Refused before the times: the clock is not read at all.
    SequenceClock unread({kNow});
    d = decide_session(R"({"username":"alice","valid":false})", test_auth(), unread);
    EXPECT_EQ(unread.calls, 0u);
}

// An infinite number of seconds gives no usable end time. That must refuse the session rather than
// make it endless, and the empty body sets it apart from an expired one.
TEST(DecideSessionTimeouts, AnUnaddableTimeoutRefuses) {
    for (const bool idle : {true, false}) {
        // A fresh copy in each round keeps the other timeout finite, so each of the two is shown
        // to refuse by itself.
        Auth auth = test_auth();
        (idle ? auth.idle_timeout : auth.absolute_timeout).second = std::numeric_limits<float>::infinity();
        const FixedClock clock(kNow);
        const Decision d = decide_session(record(kAtime, kCtime), auth, clock);
        EXPECT_EQ(d.answer.status, 401u) << idle;
        EXPECT_TRUE(d.answer.body.empty()) << idle;
        EXPECT_FALSE(d.accepted()) << idle;
        ASSERT_TRUE(d.log.has_value()) << idle;
        EXPECT_EQ(d.log->level, Level::Warn);
        EXPECT_EQ(d.log->message, "Unable to add timeout to atime or ctime");
    }
}

}  // namespace
}  // namespace vellgard
