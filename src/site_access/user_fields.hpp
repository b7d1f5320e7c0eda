#pragma once
// The session's user and groups as the protected site may see them: the groups a record carries,
// and whether a name can travel in an HTTP field value.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellgard {

inline constexpr std::string_view kRemoteUserField = "Remote-User";
inline constexpr std::string_view kRemoteGroupsField = "Remote-Groups";

// The record's optional "groups": an array of strings. Anything else counts as no groups and is
// marked malformed, so that it can be logged.
struct RecordGroups {
    std::vector<std::string> names;
    bool malformed = false;
};
RecordGroups record_groups(const nlohmann::json& record);

// Whether the text can be a field value as it is: no control character, no blank at either end
// (a reader would take those away). Bytes above 0x7F pass as they are.
bool fits_field_value(std::string_view text);

// The same for a group, which in addition travels in a comma-separated list.
bool fits_group_list(std::string_view group);

}  // namespace vellgard
