/*
 * Reads the NATS settings through an environment lookup and later applies them to nats.c options.
 * read_nats_settings judges only the texts, meaning the URLs and which variables may stand
 * together, and opens no file. apply_nats_settings then reads the named files itself before nats.c
 * gets their paths, so that an error can name the variable. split_url is the common base for
 * checking a URL and for showing it. For an NKey, the public key that nats.c asks for is derived
 * here from the seed in the file. Both steps stop at the first error.
 */
#include "session_store/nats_settings.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vellgard {

namespace {

// Of fixed length, so it does not show how long the hidden text is.
constexpr std::string_view kMask = "********";

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// Lets a server list be written with blanks around its commas. The result is a view into `text`.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The parts of a server URL: [scheme://][userinfo@]host[:port][/]
struct UrlParts {
    // The views point into the text given to split_url, so the parts must not outlive it.
    std::string_view scheme;
    // Tells an absent scheme from an empty one: "host" passes url_fault, "://host" does not.
    // has_userinfo does the same for "@host".
    bool has_scheme = false;
    std::string_view userinfo;
    bool has_userinfo = false;
    std::string_view hostport;
    std::string_view rest;  // from the first '/' after the authority
};

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    if (const auto colon = url.find("://"); colon != std::string_view::npos) {
        parts.scheme = url.substr(0, colon);
        parts.has_scheme = true;
        url.remove_prefix(colon + 3);
    }
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    if (slash != std::string_view::npos) parts.rest = url.substr(slash);
    // The last '@' counts, so one inside a password stays there: "u:a@b@db" gives userinfo "u:a@b"
    // and host "db".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = authority.substr(0, at);
        parts.has_userinfo = true;
        authority.remove_prefix(at + 1);
    }
    parts.hostport = authority;
    return parts;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Why the URL does not parse, or nothing when it does.
std::optional<std::string> url_fault(const UrlParts& parts) {
    // A URL without a scheme is accepted.
    if (parts.has_scheme) {
        const std::string scheme = lower(parts.scheme);
        if (scheme != "nats" && scheme != "tls") return "the scheme must be nats:// or tls://";
    }
    if (!parts.rest.empty() && parts.rest != "/") return "a server URL has no path";
    std::string_view host = parts.hostport;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is looked for only behind the bracket:
    // "[::1]:4222" gives host "::1" and port "4222".
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return "unclosed '[' in the host";
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return "unexpected text after the host";
        if (!after.empty()) port = after.substr(1);
        host = host.substr(1, close - 1);
        if (host.empty()) return "no host";
        // Checks the characters, not the form of the address. The cast is needed because isxdigit
        // is undefined for negative values.
        for (char c : host) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return "invalid IPv6 address";
        }
    } else {
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            // An IPv6 address without brackets ends here: "::1" leaves ":1" as its port.
            if (port.find(':') != std::string_view::npos) return "more than one ':' after the host";
        }
        if (host.empty()) return "no host";
        for (char c : host) {
            if (!host_char(c)) return "invalid character in the host";
        }
    }
    // An empty port alone does not tell "db" from "db:"; the colon in hostport does. Bracketed
    // hosts are left out because the colons of their address would match.
    if (parts.hostport.find(':') != std::string_view::npos && !parts.hostport.starts_with('[') && port.empty())
        return "no port after ':'";
    if (!port.empty()) {
        // Five digits keep the sum below at 99999 or less, so it cannot overflow. Leading zeros
        // count too: "00080" passes as 80, "000080" is refused.
        if (port.size() > 5) return "port out of range";
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return "the port must be a number";
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return "port out of range";
    }
    if (parts.has_userinfo && parts.userinfo.empty()) return "empty user information before '@'";
    return std::nullopt;
}

// For a missing file on Linux this reads "No such file or directory (os error 2)".
std::string os_error(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// Keeps what failed apart from why: the message names the variable and the path, the system's
// reason goes into the list of causes.
StartupError file_error(const char* variable, const std::string& path, std::string cause) {
    return StartupError{std::string("cannot read ") + variable + " file " + path, {std::move(cause)}};
}

// The whole file, or in `error` why it cannot be read (a directory included).
struct FileContent {
    // Empty whenever `error` is set. An empty file leaves both empty, so success must be judged by
    // `error`.
    std::string data;
    std::string error;
};

// Opening a directory for reading succeeds, and it is the first read that fails, so this case is
// reported from the loop.
FileContent read_file(const std::string& path) {
    FileContent result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = os_error(errno);
        return result;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is taken first, before another call can change it.
            result.error = os_error(errno);
            OPENSSL_cleanse(result.data.data(), result.data.size());
            result.data.clear();
            break;
        }
        if (n == 0) break;
        result.data.append(buffer, static_cast<std::size_t>(n));
    }
    // The stack buffer still holds the last part read, which may belong to a key or seed.
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    return result;
}

// Checks that the file exists and can be read: nats.c's own texts for these cases do not say
// which variable named the file.
std::optional<StartupError> require_readable(const char* variable, const std::string& path) {
    // Reads the whole file rather than just opening it, as a directory fails only on reading. The
    // content is then dropped: nats.c gets the path and opens the file again.
    FileContent content = read_file(path);
    if (!content.error.empty()) return file_error(variable, path, std::move(content.error));
    OPENSSL_cleanse(content.data.data(), content.data.size());
    return std::nullopt;
}

// NKey text encoding: RFC 4648 base32 without padding, and a CRC-16/XMODEM checksum. OpenSSL
// has neither, and nats.c keeps its own private.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Collects five bits per character and gives out a byte once eight are there. Fewer than eight
// bits left at the end are dropped: 58 characters hold 290 bits, which make 36 bytes and 2 spare
// bits. Lower-case letters and '=' are not in the alphabet and give nullopt.
std::optional<std::vector<unsigned char>> base32_decode(std::string_view text) {
    std::vector<unsigned char> bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto index = kBase32.find(c);
        if (index == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(index);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>(buffer >> bits));
            // Keeps only the bits not yet given out, so the buffer never holds more than 12.
            buffer &= (1u << bits) - 1;
        }
    }
    return bytes;
}

std::string base32_encode(const std::vector<unsigned char>& bytes) {
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(kBase32[(buffer >> bits) & 31]);
        }
        buffer &= (1u << bits) - 1;
    }
    // Fills the last character with zero bits on the right. The 35 bytes of a public key are 280
    // bits, exactly 56 characters, and need no filling.
    if (bits > 0) text.push_back(kBase32[(buffer << (5 - bits)) & 31]);
    return text;
}

// Works from the highest bit down, starting at zero and with no final inversion. Both the check of
// a seed and the making of a public key depend on this same variant.
std::uint16_t crc16(const unsigned char* data, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit is tested before the shift drops it; the polynomial is applied only when
            // that bit was set.
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// The shift puts the five-bit index of the letter in kBase32 into the top of the byte, so that the
// encoded text begins with that letter: 'S' has index 18, 'U' has 20.
constexpr unsigned char kSeedPrefix = 18 << 3;  // 'S'
constexpr unsigned char kUserPrefix = 20 << 3;  // 'U'

// The first word of the file that looks like a user seed.
std::optional<std::string> find_seed(const std::string& content) {
    std::size_t i = 0;
    while (i < content.size()) {
        while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
        std::size_t end = i;
        while (end < content.size() && !std::isspace(static_cast<unsigned char>(content[end]))) ++end;
        // Only the first two letters are compared, and the first match is final; nkey_public_key
        // decides whether it is valid. The result is a copy, which the caller has to wipe apart
        // from the content. At the end of the content the comparison is with an empty text and
        // fails.
        if (content.compare(i, 2, "SU") == 0) return content.substr(i, end - i);
        i = end;
    }
    return std::nullopt;
}

}  // namespace

// A variable set to nothing counts as unset. The result is a copy, so later changes to the
// environment do not touch it.
std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string redact_url(std::string_view url) {
    const UrlParts parts = split_url(url);
    if (!parts.has_userinfo) return std::string(url);
    std::string result;
    if (const auto colon = url.find("://"); colon != std::string_view::npos) result.append(url.substr(0, colon + 3));
    if (const auto colon = parts.userinfo.find(':'); colon != std::string_view::npos) {
        result.append(parts.userinfo.substr(0, colon)).append(":");
    }
    result.append(kMask).append("@").append(parts.hostport).append(parts.rest);
    return result;
}

std::variant<NatsSettings, StartupError> read_nats_settings(const Environment& env, const std::string& default_url) {
    NatsSettings settings;
    // From here on an empty text means "not set", which all the checks below rely on.
    const auto get = [&env](const char* name) { return env(name).value_or(std::string()); };

    const std::string url = get("NATS_URL");
    if (url.empty()) {
        // The default is taken as one URL, without splitting or url_fault, so the caller must pass
        // a valid one.
        settings.servers.push_back(default_url);
    } else {
        std::string_view rest = url;
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view entry = trim(rest.substr(0, comma));
            // A comma at the end is refused as well: "a," leaves an empty text for the second
            // round.
            if (entry.empty()) return StartupError{"invalid NATS_URL", {"an empty entry in the list"}};
            const UrlParts parts = split_url(entry);
            if (auto fault = url_fault(parts)) return StartupError{"invalid NATS_URL " + redact_url(entry), {*fault}};
            if (lower(parts.scheme) == "tls") settings.secure = true;
            settings.servers.emplace_back(entry);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (const auto& server : settings.servers) {
        if (!settings.shown.empty()) settings.shown += ", ";
        settings.shown += redact_url(server);
    }

    const std::string user = get("NATS_USER");
    const std::string password = get("NATS_PASSWORD");
    if (!password.empty() && user.empty()) return StartupError{"NATS_PASSWORD is set but NATS_USER is not", {}};
    // A user without a password is taken as a token and leaves settings.user empty.
    // apply_nats_settings chooses between the two by the password alone.
    if (password.empty()) {
        settings.token = user;
    } else {
        settings.user = user;
        settings.password = password;
    }

    settings.creds_file = get("NATS_CREDS");
    settings.nkey_file = get("NATS_NKEY");
    if (!settings.creds_file.empty() && !settings.nkey_file.empty())
        return StartupError{"NATS_CREDS and NATS_NKEY cannot both be set", {}};

    settings.ca_file = get("NATS_CA");
    settings.cert_file = get("NATS_CERT");
    settings.key_file = get("NATS_KEY");
    if (!settings.cert_file.empty() && settings.key_file.empty())
        return StartupError{"NATS_CERT is set but NATS_KEY is not", {}};
    if (settings.cert_file.empty() && !settings.key_file.empty())
        return StartupError{"NATS_KEY is set but NATS_CERT is not", {}};
    if (!settings.ca_file.empty() || !settings.cert_file.empty()) settings.secure = true;
    return settings;
}

// A seed decodes to 36 bytes: two that carry the prefixes, the 32 of the Ed25519 private key, and
// a checksum over the 34 before it. nullopt stands for a text that is no user seed and also for a
// failure in OpenSSL.
std::optional<std::string> nkey_public_key(std::string_view seed) {
    auto raw = base32_decode(seed);
    if (!raw || raw->size() != 36) {
        // A text of the wrong length may still be a damaged seed, so its bytes are wiped too.
        if (raw) OPENSSL_cleanse(raw->data(), raw->size());
        return std::nullopt;
    }
    std::vector<unsigned char>& bytes = *raw;
    // The checksum is stored low byte first.
    const std::uint16_t stored = static_cast<std::uint16_t>(bytes[34] | (bytes[35] << 8));
    // The two prefixes lie across the byte border, five bits each. "SU" begins with the byte 149:
    // its top five bits give 144, which is 18 << 3, and its low three bits, 5, moved up by five
    // give 160, which is 20 << 3. The top five bits of the second byte must then be zero.
    const bool valid = crc16(bytes.data(), 34) == stored && (bytes[0] & 0xF8) == kSeedPrefix &&
                       static_cast<unsigned char>(((bytes[0] & 7) << 5) | ((bytes[1] & 0xF8) >> 3)) == kUserPrefix;
    std::optional<std::string> result;
    if (valid) {
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data() + 2, 32);
        // One prefix byte, 32 key bytes and two for the checksum.
        std::vector<unsigned char> public_key(35);
        // Tells OpenSSL the room behind the prefix byte and receives the number of bytes written.
        std::size_t length = 32;
        if (key != nullptr && EVP_PKEY_get_raw_public_key(key, public_key.data() + 1, &length) == 1 && length == 32) {
            public_key[0] = kUserPrefix;
            const std::uint16_t crc = crc16(public_key.data(), 33);
            public_key[33] = static_cast<unsigned char>(crc & 0xFF);
            public_key[34] = static_cast<unsigned char>(crc >> 8);
            result = base32_encode(public_key);
        }
        // Also reached with a null key, which EVP_PKEY_free accepts.
        EVP_PKEY_free(key);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return result;
}

// After an error the options may be partly set and should not be used to connect. Expects at least
// one server, which read_nats_settings provides.
std::optional<StartupError> apply_nats_settings(const NatsSettings& settings, natsOptions* options) {
    const auto failed = [](const std::string& what, natsStatus status) {
        return StartupError{what, {nats_error_text(status)}};
    };
    natsStatus status = NATS_OK;
    if (settings.servers.size() == 1) {
        status = natsOptions_SetURL(options, settings.servers.front().c_str());
    } else {
        std::vector<const char*> servers;
        for (const auto& server : settings.servers) servers.push_back(server.c_str());
        status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    }
    // The text of nats.c would not mask the credentials of a URL.
    if (status != NATS_OK) return StartupError{"invalid NATS_URL " + settings.shown, {natsStatus_GetText(status)}};

    if (settings.secure) {
        status = natsOptions_SetSecure(options, true);
        if (status != NATS_OK) return failed("cannot enable TLS", status);
    }
    if (!settings.ca_file.empty()) {
        if (auto error = require_readable("NATS_CA", settings.ca_file)) return error;
        status = natsOptions_LoadCATrustedCertificates(options, settings.ca_file.c_str());
        if (status != NATS_OK) return failed("cannot load the CA certificates of NATS_CA file " + settings.ca_file, status);
    }
    if (!settings.cert_file.empty()) {
        if (auto error = require_readable("NATS_CERT", settings.cert_file)) return error;
        if (auto error = require_readable("NATS_KEY", settings.key_file)) return error;
        status = natsOptions_LoadCertificatesChain(options, settings.cert_file.c_str(), settings.key_file.c_str());
        if (status != NATS_OK) {
            return failed("cannot load the client certificate of NATS_CERT file " + settings.cert_file +
                              " with NATS_KEY file " + settings.key_file,
                          status);
        }
    }
    if (!settings.creds_file.empty()) {
        if (auto error = require_readable("NATS_CREDS", settings.creds_file)) return error;
        status = natsOptions_SetUserCredentialsFromFiles(options, settings.creds_file.c_str(), nullptr);
        if (status != NATS_OK) return failed("cannot use NATS_CREDS file " + settings.creds_file, status);
    }
    if (!settings.nkey_file.empty()) {
        FileContent content = read_file(settings.nkey_file);
        if (!content.error.empty()) return file_error("NATS_NKEY", settings.nkey_file, std::move(content.error));
        std::string& text = content.data;
        std::optional<std::string> seed = find_seed(text);
        // find_seed made a copy, so the file's text can go before the key is derived. The seed
        // itself is wiped right after that, ahead of the check that may return.
        OPENSSL_cleanse(text.data(), text.size());
        std::optional<std::string> public_key = seed ? nkey_public_key(*seed) : std::nullopt;
        if (seed) OPENSSL_cleanse(seed->data(), seed->size());
        if (!public_key)
            return StartupError{"NATS_NKEY file " + settings.nkey_file + " holds no valid user NKey seed", {}};
        // nats.c gets the public key and the path, not the seed.
        status = natsOptions_SetNKeyFromSeed(options, public_key->c_str(), settings.nkey_file.c_str());
        if (status != NATS_OK) return failed("cannot use NATS_NKEY file " + settings.nkey_file, status);
    }
    // With neither password nor token, `status` still holds NATS_OK, because every earlier failure
    // has returned, and the check below passes.
    if (!settings.password.empty()) {
        status = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
    } else if (!settings.token.empty()) {
        status = natsOptions_SetToken(options, settings.token.c_str());
    }
    if (status != NATS_OK) return failed("cannot set the NATS credentials", status);
    return std::nullopt;
}

// Must run on the thread of the failed call and before another nats.c call there, since the last
// error is kept per thread. `status` serves only when there is no such text.
std::string nats_error_text(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    std::string result = (text != nullptr && *text != '\0') ? text : natsStatus_GetText(status);
    // Cuts a leading part in parentheses: "(abc): Timeout" becomes "Timeout". A text without "): "
    // stays whole.
    if (result.starts_with('(')) {
        if (const auto end = result.find("): "); end != std::string::npos) result.erase(0, end + 3);
    }
    return result;
}

}  // namespace vellgard
