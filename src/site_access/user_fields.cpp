#include "site_access/user_fields.hpp"

#include <nlohmann/json.hpp>

namespace vellgard {

RecordGroups record_groups(const nlohmann::json& record) {
    RecordGroups groups;
    if (!record.is_object()) return groups;
    const auto found = record.find("groups");
    if (found == record.end()) return groups;
    if (!found->is_array()) {
        groups.malformed = true;
        return groups;
    }
    for (const auto& item : *found) {
        if (!item.is_string()) {
            groups.names.clear();
            groups.malformed = true;
            return groups;
        }
        groups.names.push_back(item.get<std::string>());
    }
    return groups;
}

bool fits_field_value(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20) || byte == 0x7F) return false;
    }
    return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

bool fits_group_list(std::string_view group) {
    return !group.empty() && fits_field_value(group) && group.find(',') == std::string_view::npos;
}

}  // namespace vellgard
