/*
 * Turns the text of a YAML rule file into an ordered rule list, and decides requests against such
 * a list. Parsing goes from the reader's flat event list through a tree of nodes, where aliases
 * are resolved, to read_rule, which checks one rule at a time; the first fault ends it with a
 * message and no rules. Paths in rules and paths of requests go through the same normalise_path,
 * so they can be compared segment by segment. Deciding walks the rules in file order, stops at the
 * first match and keeps no state between requests.
 */
#include "site_access/access_rules.hpp"

#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "config/yaml_document.hpp"

namespace vellgard {

namespace {

// A rule without a port matches the host at every port; one that names a port needs the same port,
// so a request host without a port does not match it.
bool host_matches(const AccessRule& rule, const HostField& host) {
    if (rule.host.port && rule.host.port != host.port) return false;
    if (!rule.wildcard) return host.name == rule.host.name;
    return is_below(host, rule.host.name);
}

// Compares whole segments, so {admin} covers {admin, users} but not {administrator}. The prefix of
// "/" is an empty list and covers every path; the size test keeps std::equal from reading past a
// shorter path.
bool path_matches(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool allows(const AccessRule& rule, std::string_view user, std::span<const std::string> groups) {
    if (rule.deny) return false;
    if (std::find(rule.users.begin(), rule.users.end(), user) != rule.users.end()) return true;
    for (const std::string& group : groups) {
        if (std::find(rule.groups.begin(), rule.groups.end(), group) != rule.groups.end()) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The file: a YAML document read into a small tree first, then checked rule by rule.

struct Node {
    enum class Type { scalar, sequence, mapping } type = Type::scalar;
    std::string text;  // scalar
    bool plain = false;
    std::vector<std::pair<std::string, std::shared_ptr<const Node>>> members;  // mapping (scalar keys)
    std::vector<std::shared_ptr<const Node>> items;                             // sequence

    // Linear search in file order: if a key occurs twice, the first one is returned. The pointer
    // is valid as long as the tree lives.
    const Node* member(std::string_view name) const {
        for (const auto& [key, value] : members) {
            if (key == name) return value.get();
        }
        return nullptr;
    }
};

// Aliases are followed; the count of nodes built bounds what an alias chain can make of a small file,
// and the depth what nesting (or an alias inside its own anchor) can make of the stack.
constexpr std::size_t kMaxNodes = 100000;
constexpr std::size_t kMaxDepth = 64;

class TreeBuilder {
public:
    explicit TreeBuilder(const config_yaml::Document& doc) : doc_(doc) {}

    // Builds the value that starts at event `pos` and leaves `pos` on the event after it, which is
    // how the loops below find the next item or key. Recurses once per nesting level; an error
    // text from a deeper call is passed up unchanged.
    std::variant<std::shared_ptr<const Node>, std::string> build(std::size_t& pos, std::size_t depth = 0) {
        using config_yaml::Kind;
        if (pos >= doc_.events.size()) return std::string("unexpected end of the document");
        if (++built_ > kMaxNodes) return std::string("too many values (aliases expand beyond the limit)");
        if (depth > kMaxDepth) return std::string("values nested deeper than 64 levels");
        const config_yaml::Event& event = doc_.events[pos];
        auto node = std::make_shared<Node>();
        switch (event.kind) {
            case Kind::alias: {
                // Builds a fresh copy from the anchor's events through a separate index, while
                // `pos` steps over just the alias event. The copy counts toward the node limit
                // again, and the added depth ends an alias that lies inside its own anchor.
                std::size_t replay = event.target;
                ++pos;
                return build(replay, depth + 1);
            }
            case Kind::scalar:
                node->text = event.value;
                node->plain = event.plain;
                ++pos;
                return node;
            case Kind::sequence_start:
                node->type = Node::Type::sequence;
                ++pos;
                while (pos < doc_.events.size() && doc_.events[pos].kind != Kind::sequence_end) {
                    auto item = build(pos, depth + 1);
                    if (auto* error = std::get_if<std::string>(&item)) return *error;
                    node->items.push_back(std::get<std::shared_ptr<const Node>>(std::move(item)));
                }
                ++pos;
                return node;
            case Kind::mapping_start:
                node->type = Node::Type::mapping;
                ++pos;
                while (pos < doc_.events.size() && doc_.events[pos].kind != Kind::mapping_end) {
                    auto key = build(pos, depth + 1);
                    if (auto* error = std::get_if<std::string>(&key)) return *error;
                    const auto& key_node = std::get<std::shared_ptr<const Node>>(key);
                    if (key_node->type != Node::Type::scalar) return std::string("a key that is not a plain text");
                    auto value = build(pos, depth + 1);
                    if (auto* error = std::get_if<std::string>(&value)) return *error;
                    node->members.emplace_back(key_node->text, std::get<std::shared_ptr<const Node>>(std::move(value)));
                }
                ++pos;
                return node;
            default:
                return std::string("unexpected end of a collection");
        }
    }

private:
    // Held by reference, so the document must outlive the builder.
    const config_yaml::Document& doc_;
    // Not reset between calls, so repeated aliases add up: each alias to a list of 1000 scalars
    // adds 1002, one for the alias, one for the list and 1000 for its items.
    std::size_t built_ = 0;
};

// Just the unquoted word counts: a quoted "true", True or yes is refused.
bool is_true(const Node& node) { return node.type == Node::Type::scalar && node.plain && node.text == "true"; }

// A list of texts; a single text counts as a list of one.
std::optional<std::vector<std::string>> texts(const Node& node) {
    if (node.type == Node::Type::scalar) {
        if (node.text.empty()) return std::nullopt;
        return std::vector<std::string>{node.text};
    }
    if (node.type != Node::Type::sequence) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : node.items) {
        if (item->type != Node::Type::scalar || item->text.empty()) return std::nullopt;
        out.push_back(item->text);
    }
    return out;
}

std::variant<AccessRule, std::string> read_rule(const Node& node, std::size_t number) {
    AccessRule rule;
    rule.number = number;
    if (node.type != Node::Type::mapping) return std::string("a rule must be a mapping");
    const Node* host = node.member("host");
    if (host == nullptr || host->type != Node::Type::scalar) return std::string("\"host\" is missing or not a text");
    std::string_view host_text = host->text;
    if (host_text.starts_with("*.")) {
        rule.wildcard = true;
        host_text.remove_prefix(2);
    }
    auto parsed_host = parse_host_field(host_text);
    if (!parsed_host || (rule.wildcard && parsed_host->ip)) {
        return "\"" + host->text + "\" is not a host name, address or \"*.\" and a domain";
    }
    rule.host = std::move(*parsed_host);
    if (const Node* paths = node.member("paths")) {
        const auto list = texts(*paths);
        // An empty list is refused because an AccessRule without paths covers the whole host.
        if (!list || list->empty()) return std::string("\"paths\" must be a non-empty list of paths");
        for (const std::string& path : *list) {
            auto normalised = normalise_path(path);
            if (!normalised) return "\"" + path + "\" is not a path starting with \"/\"";
            rule.paths.push_back(std::move(*normalised));
        }
    }
    const Node* allow = node.member("allow");
    const Node* deny = node.member("deny");
    if ((allow == nullptr) == (deny == nullptr)) return std::string("a rule needs exactly one policy: allow or deny");
    if (deny != nullptr) {
        if (!is_true(*deny)) return std::string("\"deny\" must be true");
        rule.deny = true;
        return rule;
    }
    if (allow->type != Node::Type::mapping) return std::string("\"allow\" must name users and/or groups");
    // Walks the members rather than looking up two names, so a misspelt key is reported instead of
    // ignored. An empty users list passes as long as groups names someone.
    for (const auto& [key, value] : allow->members) {
        if (key != "users" && key != "groups") return "unknown key \"" + key + "\" in \"allow\": expected users or groups";
        auto list = texts(*value);
        if (!list) return "\"" + key + "\" must be a list of names";
        auto& into = key == "users" ? rule.users : rule.groups;
        into.insert(into.end(), list->begin(), list->end());
    }
    if (rule.users.empty() && rule.groups.empty()) return std::string("\"allow\" names no user and no group: the rule would match nobody");
    return rule;
}

}  // namespace

std::optional<std::vector<std::string>> normalise_path(std::string_view target) {
    // Cut before decoding, so an encoded question mark stays in the path: "/a%3Fb" gives the one
    // segment "a?b".
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') return std::nullopt;
    std::vector<std::string> segments;
    std::string segment;
    const auto end_segment = [&] {
        if (segment == "..") {
            // A ".." with nothing before it is dropped, so "/../admin" gives {admin}.
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        segment.clear();
    };
    for (std::size_t i = 0; i < target.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(target[i]);
        if (byte == '%') {
            const int high = i + 2 < target.size() ? hex_value(target[i + 1]) : -1;
            const int low = i + 2 < target.size() ? hex_value(target[i + 2]) : -1;
            if (high < 0 || low < 0) return std::nullopt;
            // For "%61" this is 6 * 16 + 1 = 97, an "a". The result is not decoded again: "%2561"
            // stays as the text "%61".
            byte = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        }
        // Runs on the decoded byte, so an encoded control character is refused like a raw one, and
        // "%2F" splits segments just as "/" does.
        if (byte < 0x20 || byte == 0x7F || byte == '\\') return std::nullopt;
        if (byte == '/') {
            end_segment();
        } else {
            segment += static_cast<char>(byte);
        }
    }
    // The last segment has no slash after it. After a trailing slash it is empty and dropped, so
    // "/admin/" equals "/admin".
    end_segment();
    return segments;
}

SiteRequest site_request(const std::optional<OriginalRequest>& original) {
    if (!original) return {};
    return SiteRequest{original->host, normalise_path(original->target)};
}

Access decide_access(const AccessRules& rules, const SiteRequest& request, std::string_view user,
                     std::span<const std::string> groups) {
    for (const AccessRule& rule : rules.rules) {
        // Sits inside the loop, so with no rules at all the default decides even when the host is
        // unknown.
        if (!request.host) return Access::Denied;
        if (!host_matches(rule, *request.host)) continue;
        if (!rule.paths.empty()) {
            // Checked after the host, so an unreadable path does not refuse on account of a rule
            // for another host.
            if (!request.path) return Access::Denied;
            const bool any = std::any_of(rule.paths.begin(), rule.paths.end(),
                                         [&](const auto& prefix) { return path_matches(prefix, *request.path); });
            if (!any) continue;
        }
        // A match is final: a user missing from this rule's lists is denied even if a later rule
        // would allow them. Narrow rules therefore have to come before broad ones.
        return allows(rule, user, groups) ? Access::Allowed : Access::Denied;
    }
    return rules.default_allow ? Access::Allowed : Access::Denied;
}

std::variant<AccessRules, std::string> parse_access_rules(const std::string& text) {
    config_yaml::Parser parser(text);
    if (!parser.ready()) return std::string("the YAML reader could not start");
    config_yaml::FirstDocument first = config_yaml::read_first_document(parser.get());
    if (first.document.error) return config_yaml::render(*first.document.error);
    if (!first.found || first.document.events.empty()) return std::string("the file is empty: \"default\" is required");
    // One more event is read from the same parser: it has to be the end of the stream, otherwise a
    // second document follows and would go unread.
    if (!first.stream_ended) {
        config_yaml::EventHolder next;
        if (!next.parse(parser.get())) return config_yaml::syntax_message(parser.get());
        if (next.get().type != YAML_STREAM_END_EVENT) return std::string(config_yaml::kMoreThanOneDocument);
    }
    std::size_t pos = 0;
    TreeBuilder builder(first.document);
    auto built = builder.build(pos);
    if (auto* error = std::get_if<std::string>(&built)) return *error;
    const Node& root = *std::get<std::shared_ptr<const Node>>(built);
    if (root.type != Node::Type::mapping) return std::string("the file must be a mapping with \"default\" and \"rules\"");

    AccessRules rules;
    const Node* fallback = root.member("default");
    if (fallback == nullptr || fallback->type != Node::Type::scalar || (fallback->text != "allow" && fallback->text != "deny")) {
        return std::string("\"default\" is required: allow or deny");
    }
    rules.default_allow = fallback->text == "allow";
    if (const Node* list = root.member("rules")) {
        // A bare "rules:", null or ~ means no rules. A quoted "" is not plain and goes on to the
        // list check, which refuses it.
        if (list->type == Node::Type::scalar && list->plain && (list->text.empty() || list->text == "null" || list->text == "~")) {
            return rules;
        }
        if (list->type != Node::Type::sequence) return std::string("\"rules\" must be a list");
        for (std::size_t i = 0; i < list->items.size(); ++i) {
            auto rule = read_rule(*list->items[i], i + 1);
            if (auto* error = std::get_if<std::string>(&rule)) return "rule " + std::to_string(i + 1) + ": " + *error;
            rules.rules.push_back(std::get<AccessRule>(std::move(rule)));
        }
    }
    return rules;
}

}  // namespace vellgard
