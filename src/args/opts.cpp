// Hand-written: one option with a fixed help screen; messages keep the familiar clap wording.
#include "args/opts.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace vellgard {

namespace {

// Printed by version(), and also the program name in usage lines when args[0] yields no usable
// file name.
constexpr std::string_view kCommandName = "Traefik forward-auth middleware";
constexpr std::string_view kVersion = "0.3.0";
// Shared by the messages, the usage line and used_, so the search for an already listed option in
// long_option compares equal text.
constexpr std::string_view kConfigArg = "--config-file <CONFIG_FILE>";
constexpr std::string_view kHelpArg = "--help";
constexpr std::string_view kVersionArg = "--version";

// One UTF-8 character at `i`: its length, or for an invalid sequence the length of the
// maximal invalid subpart (at least 1), which lossy conversion replaces by one U+FFFD.
struct Utf8Char {
    std::size_t length = 1;
    bool valid = false;
    char32_t code = 0xFFFD;
};

// Needs `i` below s.size(), as the first byte is read without a check. That byte sets how many
// continuation bytes must follow and supplies the top bits; each continuation byte then adds six.
// For C3 A9 the code starts at 3 and becomes 3 << 6 | 0x29, which is 0xE9. The length is at least
// 1 even on failure, so callers that advance by it reach the end.
Utf8Char next_char(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {1, true, b0};
    std::size_t need = 0;
    // These bounds hold for the second byte only, and some first bytes narrow them below; later
    // bytes may be 80 to BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t code = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
        // surrogate; UTF-8 allows neither.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        // F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay within
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 upwards cannot start a character; the defaults report
        // one invalid byte.
        return {};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false, 0xFFFD};
        const unsigned char b = byte(i + k);
        const unsigned char low = k == 1 ? lo : 0x80;
        const unsigned char high = k == 1 ? hi : 0xBF;
        // The offending byte is left out of the length because it may start the next character: E2
        // 82 41 gives an invalid length of 2, and the next call reads 41 as 'A'.
        if (b < low || b > high) return {k, false, 0xFFFD};
        code = (code << 6) | (b & 0x3F);
    }
    return {k, true, code};
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = next_char(s, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

// Invalid sequences shown as U+FFFD, as arguments are displayed in messages.
std::string lossy(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = next_char(s, i);
        if (c.valid) {
            out.append(s.substr(i, c.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += c.length;
    }
    return out;
}

// Invalid bytes and control characters written as \xHH (and the backslash doubled), so that
// the value is named exactly without sending raw bytes to a terminal.
std::string escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = next_char(s, i);
        // Steps one byte at a time through an invalid sequence, unlike lossy, so that each byte
        // gets its own \xHH: a cut-off E2 82 becomes \xE2\x82.
        const std::size_t length = c.valid ? c.length : 1;
        const auto b = static_cast<unsigned char>(s[i]);
        if (!c.valid || b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else if (b == '\\') {
            out += "\\\\";
        } else {
            out.append(s.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Lets jaro compare characters instead of bytes, so a multi-byte letter counts as one.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = next_char(s, i);
        out += c.code;
        i += c.length;
    }
    return out;
}

// Jaro similarity, used to suggest a long option close to a mistyped one.
double jaro(const std::u32string& a, const std::u32string& b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Also protects the next line: with both lengths 1, 1 / 2 - 1 would wrap round to a huge
    // unsigned range.
    if (a.size() == 1 && b.size() == 1) return a == b ? 1.0 : 0.0;
    // How far apart two equal characters may stand and still match. For lengths 6 and 11 it is 11
    // / 2 - 1 = 4.
    const std::size_t range = std::max(a.size(), b.size()) / 2 - 1;
    std::vector<bool> consumed(b.size(), false);
    double matches = 0.0;
    double transpositions = 0.0;
    std::size_t last_match = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t low = i > range ? i - range : 0;
        const std::size_t high = std::min(b.size() - 1, i + range);
        // Each character of `a` takes the first free equal one in its window, and `consumed` stops
        // a repeated letter from matching the same place twice. When `a` is much the longer, low
        // can pass high and the loop does not run.
        for (std::size_t j = low; j <= high; ++j) {
            if (a[i] == b[j] && !consumed[j]) {
                consumed[j] = true;
                matches += 1.0;
                // A match that lies before the previous one counts as one whole transposition.
                // "hlep" against "help" has 4 matches and 1 transposition, giving (1 + 1 + 3/4) /
                // 3, about 0.92.
                if (j < last_match) transpositions += 1.0;
                last_match = j;
                break;
            }
        }
    }
    if (matches == 0.0) return 0.0;
    return (matches / static_cast<double>(a.size()) + matches / static_cast<double>(b.size()) +
            (matches - transpositions) / matches) /
           3.0;
}

// The long option most like `name`, when one is alike enough.
std::optional<std::string_view> similar_long(std::string_view name) {
    constexpr std::array<std::string_view, 3> longs{"config-file", "help", "version"};
    const std::u32string typed = code_points(name);
    std::optional<std::string_view> best;
    double best_score = 0.7;
    for (std::string_view candidate : longs) {
        const double score = jaro(typed, code_points(candidate));
        // A score of exactly 0.7 is not enough, and on a tie the later candidate wins. "config"
        // against "config-file" scores (1 + 6/11 + 1) / 3, about 0.85, and is accepted.
        if (score > 0.7 && score >= best_score) {
            best = candidate;
            best_score = score;
        }
    }
    return best;
}

// File name of the program as started, without its directory.
std::optional<std::string> program_file_name(std::string_view argv0) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= argv0.size()) {
        const std::size_t slash = argv0.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? argv0.size() : slash;
        const std::string_view part = argv0.substr(start, end - start);
        // Dropping empty and "." parts makes "/usr/bin/auth/." yield "auth".
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty() || parts.back() == ".." || !is_utf8(parts.back())) return std::nullopt;
    return std::string(parts.back());
}

// Single-use state machine over the arguments. The handlers return an outcome when parsing must
// stop, and nullopt to go on. The config option is held as pending until its value is complete, so
// each path that meets another option or the end settles it through resolve_pending first.
class Parser {
public:
    explicit Parser(std::string bin) : bin_(std::move(bin)) {}

    OptsOutcome run(std::span<const std::string_view> args) {
        bool trailing = false;
        for (std::size_t index = 1; index < args.size(); ++index) {
            const std::string_view arg = args[index];
            if (!trailing) {
                if (arg == "--") {
                    // The separator leaves a waiting option waiting, so in "-c -- -x" the value is
                    // "-x".
                    trailing = true;
                    continue;
                }
                // Options are recognised before a waiting value is served, so "-c --help" leaves
                // -c without a value instead of naming a file "--help".
                if (arg.substr(0, 2) == "--") {
                    if (auto done = long_option(arg.substr(2))) return *done;
                    continue;
                }
                // A lone "-" is not an option; it falls through and can be the awaited value.
                if (arg.size() > 1 && arg[0] == '-') {
                    if (auto done = short_options(arg.substr(1))) return *done;
                    continue;
                }
            }
            // One argument satisfies the option. In "-c a b" the flag is already down when "b"
            // comes, so "b" is reported as unexpected.
            if (waiting_value_) {
                pending_values_.emplace_back(arg);
                waiting_value_ = false;
                continue;
            }
            (void)resolve_pending();
            return error("unexpected argument '" + lossy(arg) + "' found", usage({}));
        }
        // Catches an option still open at the end, such as a final "-c" with no value.
        if (auto failed = resolve_pending()) return *failed;
        OptsOutcome outcome;
        outcome.opts = opts_;
        return outcome;
    }

private:
    std::optional<OptsOutcome> long_option(std::string_view rest) {
        // Splits at the first '=', so "--config-file=a=b" has the value "a=b". An empty text after
        // '=' still counts as an attached value, distinct from nullopt.
        const std::size_t eq = rest.find('=');
        const std::string_view name = rest.substr(0, eq);
        const std::optional<std::string_view> attached =
            eq == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(rest.substr(eq + 1));
        if (name == "config-file") return take_config(attached);
        if (name == "help" || name == "version") {
            const std::string_view shown = name == "help" ? kHelpArg : kVersionArg;
            // Settling the pending option here only serves to enter it in used_ for the usage
            // line; its own error is dropped in favour of this one.
            if (attached) {
                (void)resolve_pending();
                return error("unexpected value '" + lossy(*attached) + "' for '" + std::string(shown) +
                                 "' found; no more were expected",
                             usage(used_));
            }
            // An earlier error wins over help or version: "-c --version" reports the missing
            // value.
            if (auto failed = resolve_pending()) return failed;
            return name == "help" ? help() : version();
        }
        (void)resolve_pending();
        const std::string shown = lossy(name);
        // A copy, so that the suggested option can join the usage line without being recorded as
        // given.
        std::vector<std::string_view> used = used_;
        std::string tip;
        if (const auto similar = similar_long(shown)) {
            const std::string_view suggested = *similar == "config-file" ? kConfigArg
                                               : *similar == "help"      ? kHelpArg
                                                                         : kVersionArg;
            if (std::find(used.begin(), used.end(), suggested) == used.end()) used.push_back(suggested);
            tip = "a similar argument exists: '--" + std::string(*similar) + "'";
        }
        return error("unexpected argument '--" + shown + "' found", usage(used), tip);
    }

    // Reads what follows the single dash. The first character decides the outcome: "-hc" prints
    // help and the "c" is not looked at.
    std::optional<OptsOutcome> short_options(std::string_view cluster) {
        for (std::size_t i = 0; i < cluster.size();) {
            const Utf8Char c = next_char(cluster, i);
            if (!c.valid) {
                (void)resolve_pending();
                return error("unexpected argument '-" + lossy(cluster.substr(i)) + "' found", usage({}));
            }
            const std::string_view ch = cluster.substr(i, c.length);
            i += c.length;
            if (ch == "h" || ch == "V") {
                if (auto failed = resolve_pending()) return failed;
                return ch == "h" ? help() : version();
            }
            if (ch == "c") {
                // The rest of the cluster is the value, less one leading '=': "-cfile" and
                // "-c=file" both give "file", and "-ch" names a file "h". With nothing left, the
                // next argument is awaited.
                std::string_view value = cluster.substr(i);
                if (value.empty()) return take_config(std::nullopt);
                if (value[0] == '=') value.remove_prefix(1);
                return take_config(value);
            }
            (void)resolve_pending();
            return error("unexpected argument '-" + std::string(ch) + "' found", usage({}));
        }
        return std::nullopt;
    }

    // The config-file option met: with its value attached, or waiting for the next argument.
    std::optional<OptsOutcome> take_config(std::optional<std::string_view> attached) {
        // Settles an earlier occurrence first, otherwise its stored value would be lost to the
        // clear below.
        if (auto failed = resolve_pending()) return failed;
        if (attached) return set_config({std::string(*attached)});
        pending_ = true;
        waiting_value_ = true;
        pending_values_.clear();
        return std::nullopt;
    }

    // The option's values are checked only once they are complete, as the next option arrives
    // or the command line ends.
    std::optional<OptsOutcome> resolve_pending() {
        if (!pending_) return std::nullopt;
        // Lowered before the check, so a second call does nothing and the same occurrence cannot
        // be judged twice.
        pending_ = false;
        waiting_value_ = false;
        std::vector<std::string> values = std::move(pending_values_);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        pending_values_.clear();
        return set_config(values);
    }

    // The order of the checks picks the message: "-c a -c" complains of the missing value, "-c a
    // -c b" of the repetition. Here `values` holds at most one entry, and its front is the one
    // used.
    std::optional<OptsOutcome> set_config(const std::vector<std::string>& values) {
        if (values.empty()) {
            return error("a value is required for '" + std::string(kConfigArg) + "' but none was supplied",
                         usage({}));
        }
        if (config_given_) {
            return error("the argument '" + std::string(kConfigArg) + "' cannot be used multiple times", usage({}));
        }
        // Recorded before the UTF-8 check, so an option with a bad value still counts as given.
        config_given_ = true;
        used_.push_back(kConfigArg);
        if (!is_utf8(values.front())) {
            return error("invalid value '" + escaped(values.front()) + "' for '" + std::string(kConfigArg) +
                             "': not valid UTF-8",
                         usage({}));
        }
        opts_.config_file = values.front();
        return std::nullopt;
    }

    // Lists the given options, or "[OPTIONS]" when the list is empty; most errors pass an empty
    // list on purpose to get the general form.
    std::string usage(const std::vector<std::string_view>& used) const {
        std::string out = "Usage: ";
        out += bin_;
        if (used.empty()) {
            out += " [OPTIONS]";
            return out;
        }
        for (std::string_view arg : used) {
            out += ' ';
            out += arg;
        }
        return out;
    }

    // Leaves opts empty, which tells the caller to print and exit with status 2. The tip, when
    // there is one, stands between the message and the usage line.
    OptsOutcome error(const std::string& message, const std::string& usage_line, const std::string& tip = {}) const {
        OptsOutcome outcome;
        outcome.err_text = "error: " + message;
        if (!tip.empty()) outcome.err_text += "\n\n  tip: " + tip;
        outcome.err_text += "\n\n" + usage_line + "\n\nFor more information, try '--help'.\n";
        outcome.exit_code = 2;
        return outcome;
    }

    // Leaves opts empty with the default exit code 0. The default path in the text is typed by
    // hand and must be kept equal to the one in Opts.
    OptsOutcome help() const {
        OptsOutcome outcome;
        outcome.out_text = usage({}) +
                           "\n"
                           "\n"
                           "Options:\n"
                           "  -c, --config-file <CONFIG_FILE>  [default: /etc/auth/config.yml]\n"
                           "  -h, --help                       Print help\n"
                           "  -V, --version                    Print version\n";
        return outcome;
    }

    static OptsOutcome version() {
        OptsOutcome outcome;
        outcome.out_text = std::string(kCommandName) + " " + std::string(kVersion) + "\n";
        return outcome;
    }

    std::string bin_;
    // Starts with the default path, which stays in force unless set_config replaces it.
    Opts opts_;
    bool config_given_ = false;
    bool pending_ = false;        // the option was met and its values are not yet checked
    bool waiting_value_ = false;  // the next argument is the option's value
    // Holds at most one value; empty while pending_ is set means that none has come yet.
    std::vector<std::string> pending_values_;
    std::vector<std::string_view> used_;  // options given so far, for the usage line
};

}  // namespace

// Copes with an empty span: the name falls back to kCommandName and the loop, starting at index 1,
// finds nothing, so the defaults are returned.
OptsOutcome parse_opts(std::span<const std::string_view> args) {
    std::string bin(kCommandName);
    if (!args.empty()) {
        if (auto name = program_file_name(args[0])) bin = std::move(*name);
    }
    return Parser(std::move(bin)).run(args);
}

}  // namespace vellgard
