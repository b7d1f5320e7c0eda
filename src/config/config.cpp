/*
 * Turns a configuration file, or text already in memory, into a Config or into one message about
 * the first fault met. A file is read whole under a size bound, its text is parsed into a flat
 * list of YAML events, and a mapper walks that list with a position that each reader moves past
 * the node it has consumed. Structure is judged before content: a syntax error or a second
 * document is reported even when the first document would not map. Mapping faults carry a dotted
 * path and a mark where one is known, and are rendered to text as the last step.
 */
#include "config/config.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "config/value_description.hpp"
#include "config/yaml_document.hpp"

namespace vellgard {

namespace {

using namespace config_yaml;

// ---------------------------------------------------------------------------------------------
// Reading the file.

// A configuration is a few hundred bytes; this bounds what a wrong path (a device, a log) costs.
constexpr std::size_t kMaxConfigFile = 1024 * 1024;

// The whole file, or the operating system's message (a directory opens but fails to read:
// EISDIR). Only a regular file is read, and a FIFO or device never makes the open wait.
std::variant<std::string, std::string> read_file(const std::string& path) {
    using Result = std::variant<std::string, std::string>;
    // The path goes to open() as a C string, which would end at the NUL and name a different file.
    if (path.find('\0') != std::string::npos) {
        // Both alternatives are std::string, so only the index tells them apart: 0 is the content,
        // 1 the message.
        return Result{std::in_place_index<1>, "file name contained an unexpected NUL byte"};
    }
    const auto fault_text = [](const FileFault& fault) -> std::string {
        switch (fault.kind) {
            case FileFault::Kind::NotRegular: return "the configuration file is not a regular file";
            // The size in this text repeats kMaxConfigFile; change both together.
            case FileFault::Kind::TooLarge: return "the configuration file is larger than 1 MiB";
            case FileFault::Kind::Os: break;
        }
        return os_error_text(fault.os_error);
    };
    auto opened = RegularFile::open(path);
    if (const auto* fault = std::get_if<FileFault>(&opened)) return Result{std::in_place_index<1>, fault_text(*fault)};
    std::string data;
    const auto read = std::get<RegularFile>(opened).read_all(kMaxConfigFile, data);
    if (const auto* fault = std::get_if<FileFault>(&read)) return Result{std::in_place_index<1>, fault_text(*fault)};
    return Result{std::in_place_index<0>, std::move(data)};
}

// Builds the dotted path shown with a fault. The root's path is empty, so its field is "auth", and
// a field below that is "auth.idle_timeout".
std::string child_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Walks the document's events by index and keeps no position of its own: the caller owns `pos`,
// and a method that succeeds leaves it just after the node it read. After a fault `pos` may be
// anywhere in the node, so the caller must stop. The Document is held by reference and must
// outlive the mapper.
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
            // An alias is read by replaying the anchored node with a separate position. The
            // caller's position then moves past the single alias event, not past the node it
            // refers to.
            std::size_t replay = e->target;
            auto fault = record(replay, path, expected, fields, read);
            if (!fault) ++pos;
            return fault;
        }
        const Mark start = e->mark;
        std::vector<bool> seen(fields.size(), false);
        // A null counts as a mapping without entries, so an `auth:` left empty is reported below
        // as a missing `idle_timeout`, not as a wrong type.
        if (e->kind == Kind::scalar && is_null_scalar(*e)) {
            ++pos;
        } else if (e->kind != Kind::mapping_start) {
            return Fault{"invalid type: " + describe(*e) + ", expected " + std::string(expected), path, start};
        } else {
            ++pos;
            for (;;) {
                const Event* key = at(pos);
                if (key == nullptr) return end_fault();
                if (key->kind == Kind::mapping_end) {
                    ++pos;
                    break;
                }
                // A key may itself be an alias: its anchored scalar is compared, while key_mark
                // stays where the key stands in this mapping. A sequence or mapping used as a key
                // matches no field.
                const Event* resolved = key->kind == Kind::alias ? at(key->target) : key;
                const Mark key_mark = key->mark;
                std::optional<std::size_t> field;
                if (resolved != nullptr && resolved->kind == Kind::scalar) {
                    for (std::size_t i = 0; i < fields.size(); ++i) {
                        if (fields[i] == resolved->value) field = i;
                    }
                }
                // Steps over the key, which may be a whole nested node, so that `pos` is at the
                // value.
                if (auto fault = skip(pos)) return fault;
                if (!field) {
                    // The value of an unknown key is passed over unread, so neither its content
                    // nor a repeat of that key is a fault.
                    if (auto fault = skip(pos)) return fault;
                    continue;
                }
                // Tested before the value is read, so a second `auth` fails however its value
                // looks and cannot replace the first.
                if (seen[*field]) {
                    return Fault{"duplicate field `" + std::string(fields[*field]) + "`", path, key_mark};
                }
                seen[*field] = true;
                if (auto fault = read(*field, pos, child_path(path, fields[*field]))) return fault;
            }
        }
        // There are no defaults: every listed field is required. When several are missing, the
        // first in the order of `fields` is named, at the mark where the record starts.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i]) return Fault{"missing field `" + std::string(fields[i]) + "`", path, start};
        }
        return std::nullopt;
    }

    // A text value: any scalar, followed through an alias.
    std::optional<Fault> text(std::size_t& pos, const std::string& path, std::string_view expected, std::string& out,
                              Mark& mark) const {
        // Neither quoting nor tag is looked at: an unquoted 12345 as vexor_psk is taken as the
        // text "12345".
        const Event* e = at(pos);
        if (e == nullptr) return end_fault();
        const Event* node = e->kind == Kind::alias ? at(e->target) : e;
        if (node == nullptr) return end_fault();
        if (node->kind != Kind::scalar) {
            return Fault{"invalid type: " + describe(*node) + ", expected " + std::string(expected), path, node->mark};
        }
        out = node->value;
        // Through an alias this is the mark of the anchored scalar, so a bad duration is reported
        // where it is written.
        mark = node->mark;
        ++pos;
        return std::nullopt;
    }

    Fault end_fault() const { return doc_.error ? *doc_.error : Fault{std::string(kEndOfStream), {}, std::nullopt}; }

private:
    const Event* at(std::size_t pos) const { return pos < doc_.events.size() ? &doc_.events[pos] : nullptr; }

    // Steps over one whole node without following aliases.
    std::optional<Fault> skip(std::size_t& pos) const {
        // Counts the open collections. For `{a: [1]}` it goes 1, 2, 1, 0 and the loop ends after
        // the closing event; a scalar or an alias leaves it at 0 and takes one step.
        std::size_t depth = 0;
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
// The index in this array is the field number that read_auth switches on, so a new or moved name
// must change both.
constexpr std::array<std::string_view, 3> kAuthFields{"idle_timeout", "absolute_timeout", "vexor_psk"};
constexpr std::string_view kDurationExpected = "an iso8601 duration format";

// Fills `config` as it goes, so after a fault some fields may already be set; config_from_text
// then drops the whole object.
std::optional<Fault> map_config(const Document& doc, Config& config) {
    const Mapper mapper(doc);
    Auth& auth = config.auth;

    const auto read_duration = [&](std::size_t& pos, const std::string& path, IsoDuration& out) -> std::optional<Fault> {
        std::string text;
        Mark mark;
        if (auto fault = mapper.text(pos, path, kDurationExpected, text, mark)) return fault;
        auto parsed = parse_iso_duration(text);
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
    // With a single root field the number is ignored; a second one would need a switch as in
    // read_auth.
    const Mapper::FieldReader read_config = [&](std::size_t, std::size_t& pos,
                                                const std::string& path) -> std::optional<Fault> {
        return mapper.record(pos, path, "struct Auth", kAuthFields, read_auth);
    };

    std::size_t pos = 0;
    return mapper.record(pos, "", "struct Config", kConfigFields, read_config);
}

}  // namespace

std::variant<Config, std::string> load_config(const std::string& path) {
    auto file = read_file(path);
    if (file.index() == 1) return std::get<1>(file);
    return config_from_text(std::get<0>(file));
}

std::variant<Config, std::string> config_from_text(const std::string& text) {
    Parser parser(text);
    if (!parser.ready()) return std::string("out of memory");
    FirstDocument first = read_first_document(parser.get());
    if (!first.found && first.stream_ended && first.document.events.empty() && !first.document.error) {
        return std::string(kEndOfStream);
    }

    // The file's structure (its syntax, one document) is judged before the document is mapped.
    if (first.document.error) return render(*first.document.error);
    // One more event is enough to tell the end of the stream from the start of another document. A
    // syntax error met here is reported too, although the first document was complete.
    if (!first.stream_ended) {
        EventHolder next;
        if (!next.parse(parser.get())) return syntax_message(parser.get());
        if (next.get().type != YAML_STREAM_END_EVENT) return std::string(kMoreThanOneDocument);
    }

    Config config;
    if (auto fault = map_config(first.document, config)) return render(*fault);
    return config;
}

}  // namespace vellgard
