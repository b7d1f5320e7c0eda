#include "nats/client_options.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "common/text.hpp"
#include "nats/error_text.hpp"
#include "nats/nkey.hpp"

namespace vellgard {

namespace {

StartupError file_error(const char* variable, const std::string& path, std::string cause) {
    return StartupError{std::string("cannot read ") + variable + " file " + path, {std::move(cause)}};
}

// The whole file, or in `error` why it cannot be read (a directory included).
struct FileContent {
    std::string data;
    std::string error;
};

FileContent read_file(const std::string& path) {
    FileContent result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = os_error_text(errno);
        return result;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = os_error_text(errno);
            OPENSSL_cleanse(result.data.data(), result.data.size());
            result.data.clear();
            break;
        }
        if (n == 0) break;
        result.data.append(buffer, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    return result;
}

// Checks that the file exists and can be read: nats.c's own texts for these cases do not say
// which variable named the file. A private key under a passphrase is refused here: OpenSSL would
// ask for the passphrase on the terminal.
std::optional<StartupError> require_readable(const char* variable, const std::string& path) {
    FileContent content = read_file(path);
    if (!content.error.empty()) return file_error(variable, path, std::move(content.error));
    const bool encrypted = holds_encrypted_key(content.data);
    OPENSSL_cleanse(content.data.data(), content.data.size());
    if (encrypted) {
        return StartupError{std::string(variable) + " file " + path + " holds an encrypted private key",
                            {"encrypted private keys are not supported"}};
    }
    return std::nullopt;
}

}  // namespace

bool holds_encrypted_key(std::string_view pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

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
        std::optional<std::string> seed = find_user_seed(text);
        OPENSSL_cleanse(text.data(), text.size());
        std::optional<std::string> public_key = seed ? nkey_public_key(*seed) : std::nullopt;
        if (seed) OPENSSL_cleanse(seed->data(), seed->size());
        if (!public_key)
            return StartupError{"NATS_NKEY file " + settings.nkey_file + " holds no valid user NKey seed", {}};
        status = natsOptions_SetNKeyFromSeed(options, public_key->c_str(), settings.nkey_file.c_str());
        if (status != NATS_OK) return failed("cannot use NATS_NKEY file " + settings.nkey_file, status);
    }
    if (!settings.password.empty()) {
        status = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
    } else if (!settings.token.empty()) {
        status = natsOptions_SetToken(options, settings.token.c_str());
    }
    if (status != NATS_OK) return failed("cannot set the NATS credentials", status);
    return std::nullopt;
}

}  // namespace vellgard
