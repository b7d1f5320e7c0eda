// The configuration file's text: loading never fails other than with a message, and a loaded
// configuration prints.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto loaded = vellgard::config_from_text(text);
    if (const auto* config = std::get_if<vellgard::Config>(&loaded)) {
        // Every part prints, whatever float the text gave it; the key never does.
        const std::string printed = vellgard::format_config(*config);
        FUZZ_CHECK(printed.find("vexor_psk: \"********\"") != std::string::npos);
    } else {
        FUZZ_CHECK(!std::get<std::string>(loaded).empty());
    }
    return 0;
}
