#include "backup.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "session_store/nats_reply.hpp"
#include "session_store/session_key.hpp"
#include "session_store/session_record.hpp"

namespace vellgard::tool {
namespace {

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct ImportLine {
    std::string key;
    std::string value;
};

ImportLine read_line(const std::string& text, int number) {
    const std::string where = "line " + std::to_string(number);
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("key") || !json["key"].is_string())
        throw Failure{"cannot import " + where + ": not an object with a \"key\""};
    ImportLine line{json["key"].get<std::string>(), {}};
    if (!is_valid_key(line.key)) throw Failure{"cannot import " + where + ": invalid session id"};
    if (json.contains("value") && json["value"].is_string()) {
        line.value = json["value"].get<std::string>();
    } else if (json.contains("value_base64") && json["value_base64"].is_string()) {
        auto value = nats_reply::decode_base64(json["value_base64"].get<std::string>());
        if (!value) throw Failure{"cannot import " + where + ": bad \"value_base64\""};
        line.value = std::move(*value);
    } else {
        throw Failure{"cannot import " + where + ": no \"value\""};
    }
    return line;
}

}  // namespace

std::string value_member(const std::string& value) {
    std::string text = R"("value":)";
    append_json_string(text, value);
    // A JSON reader takes only UTF-8 text; other bytes travel in base64.
    if (nlohmann::json::accept("{" + text + "}")) return text;
    return R"("value_base64":")" + base64(value) + "\"";
}

void export_sessions(ToolNats& nats) {
    // The stream is walked one message at a time, so the export holds one entry whatever the
    // bucket's size. A bucket that keeps one entry per key (vellgard-session init makes it so)
    // holds only latest entries; with more history, an entry is written only if it is the latest.
    jsStreamInfo* info = nats.stream_info();
    const bool latest_only = info->Config != nullptr && info->Config->MaxMsgsPerSubject == 1;
    jsStreamInfo_Destroy(info);
    for (std::uint64_t sequence = 1;;) {
        const auto next = nats.entry_from(sequence);
        if (!next) break;
        sequence = next->latest.entry.revision + 1;
        if (!holds_value(next->latest)) continue;
        if (!latest_only && nats.read_through_leader(next->key).entry.revision != next->latest.entry.revision) continue;
        std::string line = R"({"key":)";
        append_json_string(line, next->key);
        std::cout << line << ',' << value_member(next->latest.entry.value) << "}\n";
        if (!std::cout) break;
    }
    std::cout.flush();
    if (!std::cout) throw Failure{"cannot write the export"};
}

void import_sessions(ToolNats& nats, const std::string& path, bool force) {
    // Read twice: every line is checked before the first is stored, so a bad file stores nothing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (!std::filesystem::exists(path, ec)) throw Failure{"cannot open " + path};
        throw Failure{"cannot import " + path + ": not a regular file"};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot open " + path};
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (!text.empty()) read_line(text, number);
    }
    if (in.bad()) throw Failure{"cannot read " + path};
    in.clear();
    in.seekg(0);
    if (!in) throw Failure{"cannot read " + path};

    int written = 0;
    int kept = 0;
    try {
        for (int number = 1; std::getline(in, text); ++number) {
            if (text.empty()) continue;
            const ImportLine line = read_line(text, number);  // the file may have changed since
            const auto* data = line.value.data();
            const int size = static_cast<int>(line.value.size());
            std::uint64_t revision = 0;
            if (force) {
                nats.check(kvStore_Put(&revision, nats.bucket(), line.key.c_str(), data, size),
                           "cannot import line " + std::to_string(number));
                ++written;
            } else if (const natsStatus s = kvStore_Create(&revision, nats.bucket(), line.key.c_str(), data, size);
                       s == NATS_OK) {
                ++written;
            } else if (nats.value(line.key)) {
                ++kept;  // the key exists
            } else {
                nats.fail(s, "cannot import line " + std::to_string(number));
            }
        }
        if (in.bad()) throw Failure{"cannot read " + path};
    } catch (Failure& failure) {
        // Some lines may be stored already: say how far it came.
        failure.message += " (before it: imported " + std::to_string(written) + " kept " + std::to_string(kept) + ")";
        throw;
    }
    std::cout << "imported " << written << " kept " << kept << '\n';
}

}  // namespace vellgard::tool
