#pragma once
// The first YAML document of a text as a list of events (aliases point back at their anchor),
// read with libyaml, and the faults found while reading or mapping it.
#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellgard::config_yaml {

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

// "path: message at line L column C".
std::string render(const Fault& fault);

enum class Kind { scalar, alias, sequence_start, sequence_end, mapping_start, mapping_end };

struct Event {
    Kind kind = Kind::scalar;
    Mark mark;
    std::string value;        // scalar text
    bool plain = false;       // plain scalar style
    std::string tag;          // resolved tag, empty when none
    std::size_t target = 0;   // alias: index of the anchored node's first event
};

struct Document {
    std::vector<Event> events;
    std::optional<Fault> error;  // a syntax fault that cut the document short
};

constexpr std::string_view kEndOfStream = "EOF while parsing a value";
constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// The YAML reader's own message with the place of the problem and of its context.
std::string syntax_message(const yaml_parser_t& parser);

// libyaml's parser over a text, released with it.
class Parser {
public:
    explicit Parser(const std::string& text) {
        ready_ = yaml_parser_initialize(&parser_) != 0;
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

// One parsed event, released with its holder.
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

// The events of the first document, and whether the stream ended with it.
struct FirstDocument {
    Document document;
    bool found = false;       // a document was present at all
    bool stream_ended = false;
};

FirstDocument read_first_document(yaml_parser_t& parser);

}  // namespace vellgard::config_yaml
