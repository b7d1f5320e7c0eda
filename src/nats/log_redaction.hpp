#pragma once
// Texts that come from the NATS server or client may name a bucket's subject, and the last part
// of such a subject is a session id: it is replaced before the text reaches a log.
#include <string>
#include <string_view>

namespace vellgard {

// Every "$KV.<bucket>.<key>" in `text` becomes "$KV.<bucket>.*"; the key runs up to the next
// whitespace, quotation mark or apostrophe, or the end of the text.
std::string redact_session_keys(std::string_view text);

}  // namespace vellgard
