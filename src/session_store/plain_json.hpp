#pragma once
// A quick reader for the plain JSON that session records are almost always written in.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellgard {

// The document of `bytes` when they are one JSON text of the plain form, exactly as nlohmann's
// parser would build it; nullopt when they are not (which says nothing of their validity: such
// text is for the full parser). The plain form: strings of ASCII characters from space up, without
// escapes; integers of at most 18 digits; true, false, null; arrays and objects of these, at
// most `max_depth` deep, no object naming a member twice; whitespace between tokens.
std::optional<nlohmann::json> read_plain_json(std::string_view bytes, std::size_t max_depth);

}  // namespace vellgard
