/*
 * Builds the text of a nats.c failure for reports, falling back to the status's generic text when
 * no error is recorded.
 */
#include "nats/error_text.hpp"

namespace vellgard {

std::string nats_error_text(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    std::string result = (text != nullptr && *text != '\0') ? text : natsStatus_GetText(status);
    if (result.starts_with('(')) {
        if (const auto end = result.find("): "); end != std::string::npos) result.erase(0, end + 3);
    }
    return result;
}

}  // namespace vellgard
