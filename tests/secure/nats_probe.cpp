// nats-probe SUBJECT [PAYLOAD]: one request with the NATS settings of the environment (read as
// the service reads them). Prints the reply and exits 0, or prints "error: ..." (with the
// server's permission error when it refused the publish) and exits 1. Lets the tests try what a
// user may and may not do without a client of another language.
// nats-probe --connects N: N connects in a row as the service makes them; prints how many were
// retried and exits 1 when one failed.
// nats-probe --reconnects N: one connection, restored by nats.c as the service's is; prints a line
// per reconnection and exits 0 after the Nth, 1 when none comes for 30 s.
// PROBE_INBOX_PREFIX: the prefix of the reply subject (default "_INBOX").
// nats-probe --subscribe SUBJECT: whether the server lets this user subscribe to SUBJECT; exits 0
// when it does, else prints "error: ..." and exits 1.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <string>
#include <variant>

#include <nats/nats.h>

#include "nats/client_options.hpp"
#include "nats/connect.hpp"
#include "nats/settings.hpp"

namespace {

std::mutex refused_mutex;
std::string refused;

void on_error(natsConnection* nc, natsSubscription*, natsStatus status, void*) {
    if (status != NATS_NOT_PERMITTED) return;
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::lock_guard lock(refused_mutex);
    refused = text != nullptr ? text : "Permissions Violation";
}

int fail(const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
}

}  // namespace

int connects(const vellgard::NatsSettings& settings, int count) {
    int retried = 0;
    for (int i = 0; i < count; ++i) {
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        if (auto error = vellgard::apply_nats_settings(settings, options)) return fail(error->text);
        natsConnection* nc = nullptr;
        int retries = 0;
        const natsStatus status = vellgard::open_nats_connection(&nc, options, settings, &retries);
        natsOptions_Destroy(options);
        retried += retries > 0 ? 1 : 0;
        if (status != NATS_OK) {
            return fail("connect " + std::to_string(i + 1) + " of " + std::to_string(count) + " failed after " +
                        std::to_string(retries + 1) + " attempts: " + natsStatus_GetText(status));
        }
        natsConnection_Destroy(nc);
    }
    std::printf("%d connects, %d retried\n", count, retried);
    return 0;
}

std::mutex reconnect_mutex;
std::condition_variable reconnect_seen;
int reconnections = 0;

void on_reconnected(natsConnection*, void*) {
    std::lock_guard lock(reconnect_mutex);
    ++reconnections;
    reconnect_seen.notify_all();
}

int reconnects(const vellgard::NatsSettings& settings, int count) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    if (auto error = vellgard::apply_nats_settings(settings, options)) return fail(error->text);
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 10);
    natsOptions_SetReconnectedCB(options, on_reconnected, nullptr);
    natsConnection* nc = nullptr;
    const natsStatus status = vellgard::open_nats_connection(&nc, options, settings);
    natsOptions_Destroy(options);
    if (status != NATS_OK) return fail(std::string("cannot connect: ") + natsStatus_GetText(status));
    std::puts("connected");
    std::fflush(stdout);
    int rc = 0;
    std::unique_lock lock(reconnect_mutex);
    for (int seen = 0; seen < count;) {
        if (!reconnect_seen.wait_for(lock, std::chrono::seconds(30), [&] { return reconnections > seen; })) {
            rc = fail("no reconnection after " + std::to_string(seen));
            break;
        }
        for (; seen < reconnections; ++seen) std::printf("reconnected %d\n", seen + 1);
        std::fflush(stdout);
    }
    lock.unlock();
    natsConnection_Destroy(nc);
    return rc;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return fail("usage: nats-probe SUBJECT [PAYLOAD] | --connects N | --subscribe SUBJECT");
    const auto settings = vellgard::read_nats_settings(vellgard::process_environment, "nats://127.0.0.1:4222");
    if (const auto* error = std::get_if<vellgard::StartupError>(&settings)) return fail(error->text);
    if (argc == 3 && std::string(argv[1]) == "--connects") {
        return connects(std::get<vellgard::NatsSettings>(settings), std::atoi(argv[2]));
    }
    if (argc == 3 && std::string(argv[1]) == "--reconnects") {
        return reconnects(std::get<vellgard::NatsSettings>(settings), std::atoi(argv[2]));
    }
    const bool subscribe_only = argc == 3 && std::string(argv[1]) == "--subscribe";
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    if (auto error = vellgard::apply_nats_settings(std::get<vellgard::NatsSettings>(settings), options))
        return fail(error->text);
    natsOptions_SetErrorHandler(options, on_error, nullptr);
    natsConnection* nc = nullptr;
    natsStatus status = natsConnection_Connect(&nc, options);
    natsOptions_Destroy(options);
    if (status != NATS_OK) return fail(std::string("cannot connect: ") + natsStatus_GetText(status));
    if (subscribe_only) {
        // The server's refusal comes before the answer to the flush's ping, and reaches the error
        // handler on a thread of its own soon after.
        natsSubscription* sub = nullptr;
        status = natsConnection_SubscribeSync(&sub, nc, argv[2]);
        if (status == NATS_OK) status = natsConnection_FlushTimeout(nc, 5000);
        std::string refusal;
        for (int i = 0; i < 20 && status == NATS_OK && refusal.empty(); ++i) {
            {
                std::lock_guard lock(refused_mutex);
                refusal = refused;
            }
            if (refusal.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
        if (status != NATS_OK) return fail(natsStatus_GetText(status));
        if (!refusal.empty()) return fail(refusal);
        std::puts("subscribed");
        return 0;
    }
    // The reply, or the server's refusal, whichever comes first (at most 5 s).
    natsSubscription* sub = nullptr;
    natsInbox* name = nullptr;
    natsInbox_Create(&name);
    // "_INBOX.<nuid>", or under PROBE_INBOX_PREFIX for a user that may read only its own prefix.
    std::string inbox = name;
    natsInbox_Destroy(name);
    if (const char* prefix = std::getenv("PROBE_INBOX_PREFIX"); prefix != nullptr && *prefix != '\0') {
        inbox = std::string(prefix) + inbox.substr(inbox.find('.'));
    }
    status = natsConnection_SubscribeSync(&sub, nc, inbox.c_str());
    if (status == NATS_OK) {
        const char* payload = argc == 3 ? argv[2] : "";
        status = natsConnection_PublishRequestString(nc, argv[1], inbox.c_str(), payload);
    }
    natsMsg* reply = nullptr;
    for (int i = 0; i < 50 && status == NATS_OK; ++i) {
        status = natsSubscription_NextMsg(&reply, sub, 100);
        if (status == NATS_TIMEOUT) {
            std::lock_guard lock(refused_mutex);
            if (refused.empty()) status = NATS_OK;
        } else {
            break;
        }
    }
    int rc = 0;
    if (status == NATS_OK && reply != nullptr) {
        std::fwrite(natsMsg_GetData(reply), 1, static_cast<std::size_t>(natsMsg_GetDataLength(reply)), stdout);
        std::fputc('\n', stdout);
        natsMsg_Destroy(reply);
    } else {
        std::lock_guard lock(refused_mutex);
        rc = fail(refused.empty() ? natsStatus_GetText(status == NATS_OK ? NATS_TIMEOUT : status) : refused);
    }
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    return rc;
}
