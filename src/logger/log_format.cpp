/*
 * Turns a log record, or the configuration print, into the finished text for the chosen format.
 * format_record() and format_config_print() pick the form: the journal form is the console text
 * passed through journal_lines(), while the JSON form is put together here from rfc3339() and
 * json_string(). Nothing is kept between calls, and the time comes in with the stamp, so the same
 * input gives the same text.
 */
#include "logger/log_format.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace vellgard::logging {
namespace {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value that is none of the enumerators, which a cast from an integer can
    // produce.
    return "TRACE";
}

// syslog's priorities as journald reads them at the start of a line (sd-daemon(3)).
std::string_view journal_prefix(Level level) {
    switch (level) {
        case Level::Error: return "<3>";
        case Level::Warn: return "<4>";
        case Level::Info: return "<6>";
        case Level::Debug:
        case Level::Trace: return "<7>";
    }
    return "<7>";
}

// Every line of text (which ends with a line end) after the priority, so that journald files
// a message's later lines at its level too.
std::string journal_lines(Level level, std::string_view text) {
    const std::string_view prefix = journal_prefix(level);
    std::string out;
    out.reserve(text.size() + prefix.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // The piece keeps its line end, so "a\nb\n" at level Info becomes "<6>a\n<6>b\n". Text
        // without a final line end is taken whole, which also ends the loop.
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        out.append(prefix).append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string console_line(const Record& record) {
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &record.stamp.local);
    const std::string_view name = level_name(record.level);
    std::string line;
    // The fixed characters around the fields come to 10, so the 16 extra bytes spare the appends a
    // reallocation.
    line.reserve(n + name.size() + record.target.size() + record.message.size() + 16);
    line.append(stamp, n).append(" [").append(name).append("] [").append(record.target).append("] - ");
    line.append(record.message).push_back('\n');
    return line;
}

// RFC 3339 with milliseconds and the offset: 2025-01-31T14:05:09.250+01:00.
std::string rfc3339(const Stamp& stamp) {
    char text[48];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &stamp.local);
    const long offset = stamp.local.tm_gmtoff;
    // The sign is taken off first, since a negative remainder would put a second minus sign in the
    // text. An offset of -12600 seconds gives 210 minutes and prints as "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    const int written = std::snprintf(text + n, sizeof text - n, ".%03d%c%02ld:%02ld", stamp.millisecond,
                                      offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    if (written > 0) n += static_cast<std::size_t>(written);
    return std::string(text, n);
}

}  // namespace

std::variant<Format, std::string> parse_format(std::string_view value) {
    if (value.empty() || value == "console") return Format::console;
    if (value == "json") return Format::json;
    if (value == "journal") return Format::journal;
    // The string alternative is the error: it repeats the rejected value and lists the accepted
    // ones. The match is exact, so "JSON" ends up here.
    return "invalid " + std::string(kFormatVariable) + " \"" + std::string(value) + "\": expected console, json or journal";
}

// Written by hand: the logger sits below everything and the few escapes of RFC 8259 do not
// justify linking a JSON library into every binary.
std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        // Zero means that no valid UTF-8 sequence starts here. One byte is then replaced and
        // reading resumes at the next, so two stray bytes give two U+FFFD and the loop still
        // advances.
        const std::size_t length = utf8_sequence(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            text.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            out.append(text.substr(0, length));
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
        text.remove_prefix(length);
    }
    out.push_back('"');
    return out;
}

std::string format_record(const Record& record, Format format) {
    switch (format) {
        // Console leaves the switch for the common return below, which also serves a value outside
        // the enumeration.
        case Format::console: break;
        case Format::journal: return journal_lines(record.level, console_line(record));
        case Format::json:
            // The level name goes in unescaped because it is one of a few fixed words. Target and
            // message pass through json_string(), which turns a line end into \n, so a message of
            // several lines still makes one line of output.
            return "{\"time\":\"" + rfc3339(record.stamp) + "\",\"level\":\"" + std::string(level_name(record.level)) +
                   "\",\"target\":" + json_string(record.target) + ",\"message\":" + json_string(record.message) +
                   "}\n";
    }
    return console_line(record);
}

std::string format_config_print(const Stamp& stamp, std::string_view console_text, std::string_view config_json,
                                Format format) {
    switch (format) {
        case Format::console: break;
        // The line end is added before the split, so that the last line of the text gets one as
        // well.
        case Format::journal: return journal_lines(Level::Info, std::string(console_text) + "\n");
        case Format::json:
            // config_json is inserted as it stands, without quoting or checking. The caller must
            // pass a complete JSON object, and one without raw line ends if the output is to stay
            // on one line.
            return "{\"time\":\"" + rfc3339(stamp) + "\",\"level\":\"INFO\",\"target\":" + json_string(kServiceTarget) +
                   ",\"message\":\"configuration\",\"config\":" + std::string(config_json) + "}\n";
    }
    std::string out(console_text);
    out.push_back('\n');
    return out;
}

}  // namespace vellgard::logging
