/*
 * Turns YAML text into a Config or an error text, and prints a Config with its key masked. The
 * file is read into a string, the libyaml events of its first document are copied into a flat
 * list, and a Mapper walks that list with a shared cursor, filling fields and following aliases by
 * index. The first fault ends the load. A syntax error keeps the events before it, so a fault
 * among those is reported first. The rest of the stream is checked for a second document only
 * after the mapping has succeeded.
 */
#include "config/config.hpp"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vellgard {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the file.

std::string os_error_message(int code) {
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// The whole file, or the operating system's message. A directory opens but fails to read (EISDIR).
std::variant<std::string, std::string> read_file(const std::string& path) {
    // open takes a C string and would stop at the NUL, opening a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        // Both alternatives are std::string, so the index alone tells data (0) from a message (1)
        // and has to be given explicitly.
        return std::variant<std::string, std::string>{std::in_place_index<1>,
                                                      "file name contained an unexpected NUL byte"};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::variant<std::string, std::string>{std::in_place_index<1>, os_error_message(errno)};
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal broke off the read before any data came; the same read is tried again.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            return std::variant<std::string, std::string>{std::in_place_index<1>, os_error_message(code)};
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::variant<std::string, std::string>{std::in_place_index<0>, std::move(data)};
}

// ---------------------------------------------------------------------------------------------
// Events of the first document, kept so that aliases can be replayed from their anchor.

struct Mark {
    std::size_t line = 0;    // 0-based
    std::size_t column = 0;  // 0-based
};

// A fault: message, dotted path of the value at fault (empty for the root) and its place.
struct Fault {
    std::string message;
    std::string path;
    std::optional<Mark> mark;
};

std::string render(const Fault& fault) {
    std::string out;
    if (!fault.path.empty()) out += fault.path + ": ";
    out += fault.message;
    // The very first character of the file is not worth pointing at.
    if (fault.mark && (fault.mark->line != 0 || fault.mark->column != 0)) {
        out += " at line " + std::to_string(fault.mark->line + 1) + " column " +
               std::to_string(fault.mark->column + 1);
    }
    return out;
}

enum class Kind { scalar, alias, sequence_start, sequence_end, mapping_start, mapping_end };

// One entry of the flat event list. A collection is a start event, its children and an end event,
// so a node's extent is found by walking. Tags are kept for scalars alone, as nothing else is
// judged by its tag.
struct Event {
    Kind kind = Kind::scalar;
    Mark mark;
    std::string value;        // scalar text
    bool plain = false;       // plain scalar style
    std::string tag;          // resolved tag, empty when none
    // An index stays valid while the event vector grows, which a pointer would not.
    std::size_t target = 0;   // alias: index of the anchored node's first event
};

// With an error set, events holds what came before the fault and its collections may lack their
// end events, so readers must cope with running out.
struct Document {
    std::vector<Event> events;
    std::optional<Fault> error;  // a syntax fault that cut the document short
};

constexpr std::string_view kEndOfStream = "EOF while parsing a value";
constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

std::string mark_text(const yaml_mark_t& mark) {
    if (mark.line != 0 || mark.column != 0) {
        return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
    }
    return "position " + std::to_string(mark.index);
}

// The YAML reader's own message with the place of the problem and of its context.
std::string syntax_message(const yaml_parser_t& parser) {
    std::string out = parser.problem != nullptr ? parser.problem : "libyaml parser failed but there is no error";
    const yaml_mark_t& problem = parser.problem_mark;
    if (problem.line != 0 || problem.column != 0) {
        out += " at " + mark_text(problem);
    } else if (parser.problem_offset != 0) {
        out += " at position " + std::to_string(parser.problem_offset);
    }
    if (parser.context != nullptr) {
        out += ", ";
        out += parser.context;
        const yaml_mark_t& context = parser.context_mark;
        // The context's place is added only when it is known and differs from the problem's, so
        // one position is not printed twice.
        if ((context.line != 0 || context.column != 0) &&
            (context.line != problem.line || context.column != problem.column)) {
            out += " at " + mark_text(context);
        }
    }
    return out;
}

// Owns the libyaml parser. libyaml keeps a pointer to the input rather than a copy, so the text
// must outlive this object. Copying is barred because two owners would delete the same parser
// state.
class Parser {
public:
    explicit Parser(const std::string& text) {
        ready_ = yaml_parser_initialize(&parser_) != 0;
        // A failed initialisation leaves nothing to feed or delete; callers ask ready() before
        // using get().
        if (ready_) {
            yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        }
    }
    ~Parser() {
        if (ready_) yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ready() const { return ready_; }
    yaml_parser_t& get() { return parser_; }

private:
    yaml_parser_t parser_{};
    bool ready_ = false;
};

// Frees one libyaml event at the end of its scope, and only if parsing filled it. A second parse
// on the same holder would overwrite an event not yet freed, so each event gets a holder of its
// own.
class EventHolder {
public:
    EventHolder() = default;
    ~EventHolder() {
        if (filled_) yaml_event_delete(&event_);
    }
    EventHolder(const EventHolder&) = delete;
    EventHolder& operator=(const EventHolder&) = delete;

    bool parse(yaml_parser_t& parser) {
        filled_ = yaml_parser_parse(&parser, &event_) != 0;
        return filled_;
    }
    const yaml_event_t& get() const { return event_; }

private:
    yaml_event_t event_{};
    bool filled_ = false;
};

Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.line, mark.column}; }

// Turns an absent C string, such as the tag of an untagged scalar, into an empty one.
std::string c_text(const yaml_char_t* text) {
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// The events of the first document, and whether the stream ended with it.
struct FirstDocument {
    Document document;
    bool found = false;       // a document was present at all
    bool stream_ended = false;
};

// Copies events until the first document ends, the stream ends or a fault occurs. After a document
// it returns at the document's end event, leaving the parser there so that the caller can ask for
// what follows.
FirstDocument read_first_document(yaml_parser_t& parser) {
    FirstDocument result;
    Document& doc = result.document;
    std::map<std::string, std::size_t> anchors;
    // Must run before the event is appended, since the list's size is then the index the anchored
    // event will get. An anchor name used again replaces the old entry, while aliases already read
    // keep the index they were given.
    const auto remember = [&](const yaml_char_t* anchor) {
        if (anchor != nullptr) anchors[c_text(anchor)] = doc.events.size();
    };
    for (;;) {
        EventHolder holder;
        if (!holder.parse(parser)) {
            doc.error = Fault{syntax_message(parser), {}, std::nullopt};
            // The fault counts as a document, so the caller does not take the stream for an empty
            // one.
            result.found = true;
            return result;
        }
        const yaml_event_t& ev = holder.get();
        Event out;
        out.mark = to_mark(ev.start_mark);
        switch (ev.type) {
            case YAML_NO_EVENT:
            case YAML_STREAM_START_EVENT:
                continue;
            case YAML_STREAM_END_EVENT:
                result.stream_ended = true;
                return result;
            case YAML_DOCUMENT_START_EVENT:
                result.found = true;
                continue;
            case YAML_DOCUMENT_END_EVENT:
                return result;
            case YAML_ALIAS_EVENT: {
                const auto it = anchors.find(c_text(ev.data.alias.anchor));
                // An alias may refer only to an anchor already met, which also covers an anchor on
                // a collection that is still open.
                if (it == anchors.end()) {
                    doc.error = Fault{"unknown anchor", {}, out.mark};
                    return result;
                }
                out.kind = Kind::alias;
                out.target = it->second;
                break;
            }
            case YAML_SCALAR_EVENT:
                remember(ev.data.scalar.anchor);
                out.kind = Kind::scalar;
                // Copied by length, because a scalar can contain NUL characters, and because the
                // libyaml event is freed at the end of this round.
                out.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                out.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                out.tag = c_text(ev.data.scalar.tag);
                break;
            case YAML_SEQUENCE_START_EVENT:
                remember(ev.data.sequence_start.anchor);
                out.kind = Kind::sequence_start;
                break;
            case YAML_SEQUENCE_END_EVENT:
                out.kind = Kind::sequence_end;
                break;
            case YAML_MAPPING_START_EVENT:
                remember(ev.data.mapping_start.anchor);
                out.kind = Kind::mapping_start;
                break;
            case YAML_MAPPING_END_EVENT:
                out.kind = Kind::mapping_end;
                break;
        }
        doc.events.push_back(std::move(out));
    }
}

// ---------------------------------------------------------------------------------------------
// Describing a found value in an "invalid type" message.

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool is_null_text(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// An empty or null plain scalar stands for an empty mapping where a mapping is expected.
bool is_null_scalar(const Event& e) {
    // The style matters: a quoted "" or "null" is text, while the same content written plain is
    // null. A plain scalar with another tag does not count either.
    return e.kind == Kind::scalar && e.plain && (e.tag.empty() || e.tag == kNullTag) && is_null_text(e.value);
}

// Leading zeros followed by digits are text, not a number.
bool digits_but_not_number(std::string_view v) {
    // One sign is passed over, so "007" and "-01" are text. "0" is a number, and "0.5" and "0x1F"
    // fail the digit test below.
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
    if (v.size() <= 1 || v[0] != '0') return false;
    for (char c : v.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The whole text must be used up and the value must fit T, so "12a" and numbers that overflow both
// give nothing.
template <typename T>
std::optional<T> whole_number(std::string_view v, int base) {
    if (v.empty()) return std::nullopt;
    T out{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

// Returns the value in decimal, or nothing if the text is no integer of 64 bits. Values from 0 up
// go through uint64 and negative ones through int64, so the range runs from -9223372036854775808
// to 18446744073709551615.
std::optional<std::string> integer_text(std::string_view v) {
    std::string_view unsigned_part = v;
    if (!unsigned_part.empty() && unsigned_part[0] == '+') unsigned_part.remove_prefix(1);
    constexpr std::array<std::pair<std::string_view, int>, 3> prefixes{{{"0x", 16}, {"0o", 8}, {"0b", 2}}};
    for (const auto& [prefix, base] : prefixes) {
        if (unsigned_part.substr(0, 2) == prefix) {
            const std::string_view rest = unsigned_part.substr(2);
            // Leaves no room for a sign after the prefix, as in "0x-5"; one before it is fine, and
            // "+0x1F" gives 31.
            if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return std::nullopt;
            if (auto n = whole_number<std::uint64_t>(rest, base)) return std::to_string(*n);
        }
    }
    if (!unsigned_part.empty() && unsigned_part[0] != '+' && unsigned_part[0] != '-' && !digits_but_not_number(v)) {
        if (auto n = whole_number<std::uint64_t>(unsigned_part, 10)) return std::to_string(*n);
    }
    for (const auto& [prefix, base] : prefixes) {
        if (v.size() > 3 && v[0] == '-' && v.substr(1, 2) == prefix) {
            // The prefix is cut out and the sign put back, so "-0x1F" is read as "-1F" in base 16
            // and gives -31. Converting with the sign on lets the smallest int64 through.
            const std::string negative = "-" + std::string(v.substr(3));
            if (auto n = whole_number<std::int64_t>(negative, base)) return std::to_string(*n);
        }
    }
    if (digits_but_not_number(v)) return std::nullopt;
    if (auto n = whole_number<std::int64_t>(v, 10)) return std::to_string(*n);
    return std::nullopt;
}

// The shortest round-trip digits written out without an exponent, with at least one digit
// after the point (1e15f gives 1000000000000000.0, not the exact 999999986991104.0).
template <typename T>
std::string fixed_text(T v) {
    // Needs a finite value, since inf and NaN have no exponent to split on; both callers deal with
    // those first.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    std::string_view s(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    if (!s.empty() && s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    std::string digits;
    // Collects the digits without the point, so that the exponent alone says where the point goes:
    // 12.5 comes as "1.25e+01" and leaves "125".
    for (char c : s.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = s.substr(e + 1);
    // from_chars takes a minus sign but no plus.
    if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (exponent < 0) {
        // An exponent of -1 needs no zeros after the point, -2 needs one: "2.5e-01" gives 0.25 and
        // "2.5e-02" gives 0.025.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    // The number of digits before the point. "1.2e+03" has digits "12" and whole 4, so two zeros
    // are added and the result is 1200.0; "1.25e+01" has whole 2 and is split into 12.5.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return out;
}

std::optional<std::string> float_text(std::string_view v) {
    std::string_view unsigned_part = v;
    if (!unsigned_part.empty() && unsigned_part[0] == '+') {
        unsigned_part.remove_prefix(1);
        // from_chars would accept the minus in "+-5", so a second sign is turned away here.
        if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) return std::nullopt;
    }
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return "inf";
    if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return "-inf";
    if (v == ".nan" || v == ".NaN" || v == ".NAN") return "NaN";
    if (unsigned_part.empty()) return std::nullopt;
    double d = 0;
    const auto [end, ec] =
        std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), d, std::chars_format::general);
    // from_chars also reads the words "inf" and "nan"; the isfinite test turns them down, because
    // YAML writes them with a leading dot. Without it they would be described as numbers.
    if (ec != std::errc() || end != unsigned_part.data() + unsigned_part.size() || !std::isfinite(d)) {
        return std::nullopt;
    }
    return fixed_text(d);
}

std::string quoted(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", u);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Expects the start event of a node with any alias already followed.
std::string describe(const Event& e) {
    switch (e.kind) {
        case Kind::sequence_start: return "sequence";
        case Kind::mapping_start: return "map";
        default: break;
    }
    // Only a plain scalar not tagged as a string can be more than text, so "5" in quotes and !!str
    // 5 are both strings. The tests run from narrow to wide: null, boolean, integer, then float,
    // which would otherwise claim integers too.
    if (e.plain && e.tag != kStrTag) {
        if (is_null_text(e.value)) return "unit value";
        if (e.value == "true" || e.value == "True" || e.value == "TRUE") return "boolean `true`";
        if (e.value == "false" || e.value == "False" || e.value == "FALSE") return "boolean `false`";
        // Integers beyond 64 bits fall through to the float test: 18446744073709551616 is
        // described as 18446744073709552000.0.
        if (auto n = integer_text(e.value)) return "integer `" + *n + "`";
        if (!digits_but_not_number(e.value)) {
            if (auto f = float_text(e.value)) return "floating point `" + *f + "`";
        }
    }
    return "string " + quoted(e.value);
}

// ---------------------------------------------------------------------------------------------
// Mapping the document onto the records.

std::string child_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Reads typed values off the event list. The methods take a cursor by reference and on success
// leave it just after the node they read; after a fault its place means nothing and the walk must
// stop. The object holds only a reference, so the Document must outlive it.
class Mapper {
public:
    explicit Mapper(const Document& doc) : doc_(doc) {}

    // Reads a field's value; `pos` is at the value's first event and must end after it.
    using FieldReader = std::function<std::optional<Fault>(std::size_t field, std::size_t& pos, const std::string& path)>;

    // A record: a mapping whose known keys are read once each and whose other keys are skipped.
    std::optional<Fault> record(std::size_t& pos, const std::string& path, std::string_view expected,
                                std::span<const std::string_view> fields, const FieldReader& read) const {
        const Event* e = at(pos);
        if (e == nullptr) return end_fault();
        if (e->kind == Kind::alias) {
            // The anchored node is read with a cursor of its own, while the caller's moves past
            // the one alias event. Targets are scalars or collection starts, so this recursion
            // goes one level deep.
            std::size_t replay = e->target;
            auto fault = record(replay, path, expected, fields, read);
            if (!fault) ++pos;
            return fault;
        }
        const Mark start = e->mark;
        std::vector<bool> seen(fields.size(), false);
        // Null counts as a mapping without keys, so the loop at the end reports the first field as
        // missing instead of a type error.
        if (e->kind == Kind::scalar && is_null_scalar(*e)) {
            ++pos;
        } else if (e->kind != Kind::mapping_start) {
            return Fault{"invalid type: " + describe(*e) + ", expected " + std::string(expected), path, start};
        } else {
            ++pos;
            for (;;) {
                const Event* key = at(pos);
                // The list ran out inside an open mapping, so the syntax fault that cut it short
                // is what gets reported.
                if (key == nullptr) return end_fault();
                if (key->kind == Kind::mapping_end) {
                    ++pos;
                    break;
                }
                const Event* resolved = key->kind == Kind::alias ? at(key->target) : key;
                const Mark key_mark = key->mark;
                std::optional<std::size_t> field;
                // A key that is a collection matches no field, and it is skipped whole together
                // with its value.
                if (resolved != nullptr && resolved->kind == Kind::scalar) {
                    for (std::size_t i = 0; i < fields.size(); ++i) {
                        if (fields[i] == resolved->value) field = i;
                    }
                }
                // Moves past the key, which may span many events; the cursor is then at the value.
                if (auto fault = skip(pos)) return fault;
                if (!field) {
                    if (auto fault = skip(pos)) return fault;
                    continue;
                }
                // Checked before the value is read, so the first value is not overwritten. Unknown
                // keys may repeat, as they are not tracked.
                if (seen[*field]) {
                    return Fault{"duplicate field `" + std::string(fields[*field]) + "`", path, key_mark};
                }
                seen[*field] = true;
                if (auto fault = read(*field, pos, child_path(path, fields[*field]))) return fault;
            }
        }
        // Reports the first gap in the order of fields, not of the text, and points at the start
        // of the mapping, as a missing key has no place of its own.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i]) return Fault{"missing field `" + std::string(fields[i]) + "`", path, start};
        }
        return std::nullopt;
    }

    // A text value: any scalar, followed through an alias.
    std::optional<Fault> text(std::size_t& pos, const std::string& path, std::string_view expected, std::string& out,
                              Mark& mark) const {
        const Event* e = at(pos);
        if (e == nullptr) return end_fault();
        // For an alias the value and the mark are those of the anchored scalar, so a later fault
        // points at the text itself and not at the alias.
        const Event* node = e->kind == Kind::alias ? at(e->target) : e;
        if (node == nullptr) return end_fault();
        if (node->kind != Kind::scalar) {
            return Fault{"invalid type: " + describe(*node) + ", expected " + std::string(expected), path, node->mark};
        }
        out = node->value;
        mark = node->mark;
        // One step is enough, because a scalar and an alias are one event each.
        ++pos;
        return std::nullopt;
    }

    // Used when the events run out: the recorded syntax fault if there is one, otherwise the plain
    // end of input message.
    Fault end_fault() const { return doc_.error ? *doc_.error : Fault{std::string(kEndOfStream), {}, std::nullopt}; }

private:
    const Event* at(std::size_t pos) const { return pos < doc_.events.size() ? &doc_.events[pos] : nullptr; }

    // Steps over one whole node without following aliases.
    std::optional<Fault> skip(std::size_t& pos) const {
        std::size_t depth = 0;
        // Runs at least once, so a scalar or alias is passed in one step. A collection start
        // raises depth, and the loop goes on until the matching end brings it back to 0.
        do {
            const Event* e = at(pos);
            if (e == nullptr) return end_fault();
            ++pos;
            if (e->kind == Kind::sequence_start || e->kind == Kind::mapping_start) {
                ++depth;
            } else if ((e->kind == Kind::sequence_end || e->kind == Kind::mapping_end) && depth > 0) {
                --depth;
            }
        } while (depth > 0);
        return std::nullopt;
    }

    const Document& doc_;
};

constexpr std::array<std::string_view, 1> kConfigFields{"auth"};
// The position in this array is the field number passed to read_auth, so the order must match its
// switch. A field added here needs its own case there, or it would be read into vexor_psk by the
// default branch.
constexpr std::array<std::string_view, 3> kAuthFields{"idle_timeout", "absolute_timeout", "vexor_psk"};
constexpr std::string_view kDurationExpected = "an iso8601 duration format";

// Fills config field by field, so after a fault it may be half filled and must not be used. The
// readers hold references to locals and run only within this call.
std::optional<Fault> map_config(const Document& doc, Config& config) {
    const Mapper mapper(doc);
    Auth& auth = config.auth;

    const auto read_duration = [&](std::size_t& pos, const std::string& path, IsoDuration& out) -> std::optional<Fault> {
        std::string text;
        Mark mark;
        if (auto fault = mapper.text(pos, path, kDurationExpected, text, mark)) return fault;
        auto parsed = parse_iso_duration(text);
        // The duration parser knows nothing of the file, so path and mark are added here, and the
        // message points at the start of the scalar.
        if (const auto* error = std::get_if<DurationParseError>(&parsed)) return Fault{to_message(*error), path, mark};
        out = std::get<IsoDuration>(parsed);
        return std::nullopt;
    };
    const Mapper::FieldReader read_auth = [&](std::size_t field, std::size_t& pos,
                                              const std::string& path) -> std::optional<Fault> {
        switch (field) {
            case 0: return read_duration(pos, path, auth.idle_timeout);
            case 1: return read_duration(pos, path, auth.absolute_timeout);
            default: {
                Mark mark;
                return mapper.text(pos, path, "a string", auth.vexor_psk, mark);
            }
        }
    };
    const Mapper::FieldReader read_config = [&](std::size_t, std::size_t& pos,
                                                const std::string& path) -> std::optional<Fault> {
        return mapper.record(pos, path, "struct Auth", kAuthFields, read_auth);
    };

    std::size_t pos = 0;
    return mapper.record(pos, "", "struct Config", kConfigFields, read_config);
}

// ---------------------------------------------------------------------------------------------
// The printed form.

// Shortest text that reads back as the same float; exponent form for tiny and huge magnitudes.
std::string component_text(float v) {
    // These come first because neither form below can write them; NaN is printed without a sign.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[64];
    const float magnitude = std::fabs(v);
    // Zero is kept out of the exponent form and prints as 0.0. For other values the fixed form
    // covers magnitudes from 1e-4 up to but not including 1e16.
    if ((magnitude != 0.0f && magnitude < 1e-4f) || magnitude >= 1e16f) {
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
        const std::string_view s(buffer, static_cast<std::size_t>(written.ptr - buffer));
        const std::size_t e = s.find('e');
        std::string out(s.substr(0, e));
        std::string_view exponent = s.substr(e + 1);
        out += 'e';
        // Drops the plus sign and the padding zeros of to_chars: "5e-05" becomes 5e-5, and "1e+16"
        // becomes 1e16.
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

// Expects the field name to be written already, so the first line gets no indent, and indent
// serves the inner lines and the closing brace. No comma or newline follows the brace; the caller
// adds them.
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

}  // namespace

std::variant<Config, std::string> load_config(const std::string& path) {
    auto file = read_file(path);
    // Compared by index, since both alternatives have the same type and std::get by type would not
    // compile.
    if (file.index() == 1) return std::get<1>(file);
    return config_from_text(std::get<0>(file));
}

std::variant<Config, std::string> config_from_text(const std::string& text) {
    Parser parser(text);
    if (!parser.ready()) return std::string("out of memory");
    FirstDocument first = read_first_document(parser.get());
    // An empty file, or one with comments alone, ends the stream without a document. An explicit
    // but empty document gets past this and is reported as a missing field.
    if (!first.found && first.stream_ended && first.document.events.empty() && !first.document.error) {
        return std::string(kEndOfStream);
    }

    Config config;
    if (auto fault = map_config(first.document, config)) return render(*fault);
    // Reached when the fields were all read but the text broke off later in the document; a config
    // from such a text is still refused.
    if (first.document.error) return render(*first.document.error);

    if (!first.stream_ended) {
        // The same parser goes on after the first document. A syntax error there fails the load
        // too, and any event but the end of the stream means another document has begun.
        EventHolder next;
        if (!next.parse(parser.get())) return syntax_message(parser.get());
        if (next.get().type != YAML_STREAM_END_EVENT) return std::string(kMoreThanOneDocument);
    }
    return config;
}

// The result has no newline at its end. The mask has a fixed width, so it does not give away the
// length of the key.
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
    // stdout is usually buffered in blocks when it is not a terminal; the flush makes the text
    // appear at once instead of when the buffer fills or the program ends.
    std::fflush(stdout);
}

}  // namespace vellgard
