#pragma once
// Backup and restore of the bucket as JSON lines: {"key":"...","value":"..."} per key, the value
// as stored byte for byte ("value_base64" instead when it is not UTF-8 text).
#include <istream>
#include <string>

#include "tool_nats.hpp"

namespace vellgard::tool {

void export_sessions(ToolNats& nats);

// `"value":"..."`, or `"value_base64":"..."` when `value` is not UTF-8 text.
std::string value_member(const std::string& value);

// Writes every line's key; an existing key is left alone unless `force`. Prints the counts.
void import_sessions(ToolNats& nats, const std::string& path, bool force);

}  // namespace vellgard::tool
