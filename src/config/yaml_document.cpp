/*
 * Flattens one document of a libyaml event stream into a list of owned events, and turns faults
 * into message text. The reader pulls events one at a time, copies out what it needs and resolves
 * each alias to the list index of its anchored node. A syntax failure or an unknown anchor stops
 * the reading and lands in the document's error, with the events gathered so far kept. The place
 * in a syntax fault is already part of its message, while other faults carry a mark that is added
 * when they are rendered.
 */
#include "config/yaml_document.hpp"

#include <map>

namespace vellgard::config_yaml {

namespace {

std::string mark_text(const yaml_mark_t& mark) {
    if (mark.line != 0 || mark.column != 0) {
        return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
    }
    return "position " + std::to_string(mark.index);
}

Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.line, mark.column}; }

std::string c_text(const yaml_char_t* text) {
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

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

std::string syntax_message(const yaml_parser_t& parser) {
    std::string out = parser.problem != nullptr ? parser.problem : "libyaml parser failed but there is no error";
    const yaml_mark_t& problem = parser.problem_mark;
    if (problem.line != 0 || problem.column != 0) {
        out += " at " + mark_text(problem);
    } else if (parser.problem_offset != 0) {
        // With no line or column set, a nonzero offset is the only place left to report.
        out += " at position " + std::to_string(parser.problem_offset);
    }
    if (parser.context != nullptr) {
        out += ", ";
        out += parser.context;
        const yaml_mark_t& context = parser.context_mark;
        // The context's place is left out when it equals the problem's, so the same position is
        // not printed twice.
        if ((context.line != 0 || context.column != 0) &&
            (context.line != problem.line || context.column != problem.column)) {
            out += " at " + mark_text(context);
        }
    }
    return out;
}

// Stops at the document's end without looking further, so stream_ended is set only when the stream
// ends before a document starts.
FirstDocument read_first_document(yaml_parser_t& parser) {
    FirstDocument result;
    Document& doc = result.document;
    std::map<std::string, std::size_t> anchors;
    const auto remember = [&](const yaml_char_t* anchor) {
        // The size before the push is the index the event is about to get. In "{a: &x 1, b: *x}"
        // the scalar 1 is event 2, and the alias, event 4, targets 2. A repeated anchor name
        // overwrites the earlier index.
        if (anchor != nullptr) anchors[c_text(anchor)] = doc.events.size();
    };
    for (;;) {
        EventHolder holder;
        if (!holder.parse(parser)) {
            // No mark here, or render would add a second place.
            doc.error = Fault{syntax_message(parser), {}, std::nullopt};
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
                if (it == anchors.end()) {
                    doc.error = Fault{"unknown anchor", {}, out.mark};
                    return result;
                }
                out.kind = Kind::alias;
                // Anchors are recorded at a node's start, so a target may be a collection that
                // still encloses the alias.
                out.target = it->second;
                break;
            }
            case YAML_SCALAR_EVENT:
                remember(ev.data.scalar.anchor);
                out.kind = Kind::scalar;
                // Copied by length, since a scalar may hold NUL characters.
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

}  // namespace vellgard::config_yaml
