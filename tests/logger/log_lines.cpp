// log_lines FORMAT: one record of every level with awkward messages, in FORMAT, for the test
// that reads them back with a JSON parser and journald's prefix rule.
#include <cstdio>
#include <ctime>
#include <string>
#include <variant>

#include "logger/log_format.hpp"

int main(int argc, char** argv) {
    using namespace vellgard::logging;
    if (argc != 2) return 2;
    const auto format = parse_format(argv[1]);
    if (!std::holds_alternative<Format>(format)) return 2;
    const std::time_t now = std::time(nullptr);
    Stamp stamp;
    localtime_r(&now, &stamp.local);
    stamp.millisecond = 42;
    const std::string messages[] = {
        "plain",
        "quote \" backslash \\ slash / tab \t newline \n end",
        std::string("control \x01\x1f nul \0 del \x7f", sizeof "control \x01\x1f nul \0 del \x7f" - 1),
        "utf-8 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 broken \xFF\xC3",
    };
    for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
        for (const auto& message : messages) {
            const std::string line = format_record(Record{stamp, level, "vellgard", message}, std::get<Format>(format));
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
    }
    return 0;
}
