/*
 * Renders a Config as indented text over several lines or as a JSON object on one line. Both forms
 * give the same fields in the same order and take each duration component from component_text, so
 * finite numbers read alike in both. The key's value is not read here: a fixed mask of eight
 * asterisks takes its place, which hides its length as well.
 */
#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "config/value_description.hpp"

namespace vellgard {

namespace {

// The configuration print: the records in the layout of a debug print, the key masked.
using config_yaml::fixed_text;

// Shortest text that reads back as the same float; exponent form for tiny and huge magnitudes.
std::string component_text(float v) {
    // NaN and the infinities have to leave first, because the code below relies on digits and an
    // exponent being there.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[64];
    const float magnitude = std::fabs(v);
    // Zero is kept out of the exponent form and prints as "0.0". The lower limit itself stays
    // positional too, as "0.0001".
    if ((magnitude != 0.0f && magnitude < 1e-4f) || magnitude >= 1e16f) {
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
        const std::string_view s(buffer, static_cast<std::size_t>(written.ptr - buffer));
        const std::size_t e = s.find('e');
        std::string out(s.substr(0, e));
        std::string_view exponent = s.substr(e + 1);
        out += 'e';
        // to_chars writes a sign and at least two exponent digits; 1e+16 becomes "1e16" and 1e-05
        // becomes "1e-5".
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            if (exponent[0] == '-') out += '-';
            exponent.remove_prefix(1);
        }
        while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
        out += exponent;
        return out;
    }
    return fixed_text(v);
}

// `indent` is that of the line on which the value starts. The opening is not indented, as the
// caller has already written the field's name there, but the closing brace is.
void append_duration(std::string& out, const IsoDuration& d, const std::string& indent) {
    const std::string inner = indent + "    ";
    out += "Duration {\n";
    out += inner + "year: " + component_text(d.year) + ",\n";
    out += inner + "month: " + component_text(d.month) + ",\n";
    out += inner + "day: " + component_text(d.day) + ",\n";
    out += inner + "hour: " + component_text(d.hour) + ",\n";
    out += inner + "minute: " + component_text(d.minute) + ",\n";
    out += inner + "second: " + component_text(d.second) + ",\n";
    out += indent + "}";
}

// A component as a JSON number; the values JSON has no number for as strings.
std::string component_json(float v) {
    // Finite text is already a valid JSON number, "1e16" as well as "90.0"; only the other values
    // need the quotes.
    const std::string text = component_text(v);
    return std::isfinite(v) ? text : "\"" + text + "\"";
}

void append_duration_json(std::string& out, const IsoDuration& d) {
    out += "{\"year\":" + component_json(d.year) + ",\"month\":" + component_json(d.month) +
           ",\"day\":" + component_json(d.day) + ",\"hour\":" + component_json(d.hour) +
           ",\"minute\":" + component_json(d.minute) + ",\"second\":" + component_json(d.second) + "}";
}

}  // namespace

std::string format_config(const Config& config) {
    std::string out = "Config {\n";
    out += "    auth: Auth {\n";
    out += "        idle_timeout: ";
    append_duration(out, config.auth.idle_timeout, "        ");
    out += ",\n";
    out += "        absolute_timeout: ";
    append_duration(out, config.auth.absolute_timeout, "        ");
    out += ",\n";
    // The key itself is never shown.
    out += "        vexor_psk: \"********\",\n";
    out += "    },\n";
    out += "}";
    return out;
}

void print_config(const Config& config) {
    const std::string text = format_config(config) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once, so the text does not wait in the stdio buffer for later output or the exit.
    std::fflush(stdout);
}

std::string format_config_json(const Config& config) {
    std::string out = "{\"auth\":{\"idle_timeout\":";
    append_duration_json(out, config.auth.idle_timeout);
    out += ",\"absolute_timeout\":";
    append_duration_json(out, config.auth.absolute_timeout);
    // The key itself is never shown.
    out += ",\"vexor_psk\":\"********\"}}";
    return out;
}

}  // namespace vellgard
