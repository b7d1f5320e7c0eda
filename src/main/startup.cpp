#include "main/startup.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "args/opts.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "main/app_state.hpp"
#include "main/auth_handler.hpp"
#include "main/http_server.hpp"
#include "session_store/session_bucket.hpp"

#ifndef VELLGARD_NATS_HOST
#define VELLGARD_NATS_HOST "localhost"
#endif

namespace vellgard {
namespace asio = boost::asio;

namespace {

constexpr const char* kNatsUrl = "nats://" VELLGARD_NATS_HOST ":4222";
constexpr std::string_view kBucket = "sessions";
constexpr unsigned short kListenPort = 3000;
constexpr std::string_view kListenAddress = "0.0.0.0:3000";

int report(const StartupError& error) {
    std::string text = "Error: " + error.text + "\n";
    if (!error.causes.empty()) {
        text += "\nCaused by:\n";
        if (error.causes.size() == 1) {
            text += "    " + error.causes.front() + "\n";
        } else {
            for (std::size_t i = 0; i < error.causes.size(); ++i)
                text += "    " + std::to_string(i) + ": " + error.causes[i] + "\n";
        }
    }
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    return 1;
}

[[noreturn]] void fatal(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

int run_service(std::span<const std::string_view> args) {
    // A peer that goes away early only fails the write on its connection.
    std::signal(SIGPIPE, SIG_IGN);

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<asio::io_context> io;
    try {
        io = std::make_unique<asio::io_context>(static_cast<int>(workers));
    } catch (const std::exception& e) {
        fatal(std::string("Failed building the Runtime: ") + e.what());
    }

    OptsOutcome parsed = parse_opts(args);
    if (!parsed.opts) {
        std::fputs(parsed.out_text.c_str(), stdout);
        std::fputs(parsed.err_text.c_str(), stderr);
        std::fflush(stdout);
        return parsed.exit_code;
    }

    auto loaded = load_config(parsed.opts->config_file);
    parsed.opts.reset();
    if (auto* message = std::get_if<std::string>(&loaded)) return report(StartupError{*message, {}});
    Config& config = std::get<Config>(loaded);
    print_config(config);

    if (!logging::set_logger()) fatal("Logger should configure properly");
    logging::set_max_level(logging::Level::Info);

    logging::info("Connecting to NATS");
    auto connected = connect_nats(kNatsUrl);
    if (auto* error = std::get_if<StartupError>(&connected)) return report(*error);

    logging::info("Acquiring session bucket");
    auto acquired = SessionBucket::acquire(std::get<std::shared_ptr<NatsConnection>>(std::move(connected)), kBucket);
    if (auto* error = std::get_if<StartupError>(&acquired)) return report(*error);

    // The settings live, unchanged, until the process ends; held by a static so that a start-up
    // that fails after this point is not reported as a leak.
    static const Auth* auth = nullptr;
    auth = new Auth(std::move(config.auth));
    const AppState state{std::get<SessionBucket>(std::move(acquired)), auth};

    HttpServer server(*io, [state](std::span<const std::string_view> cookies,
                                   const asio::any_io_executor& executor, AnswerDone done) {
        handle_auth_request(state, cookies, executor, std::move(done));
    });
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), kListenPort);
    if (auto ec = server.bind(endpoint)) {
        return report(StartupError{ec.message() + " (os error " + std::to_string(ec.value()) + ")", {}});
    }
    logging::info("Listening for Forward auth request on " + std::string(kListenAddress));

    server.start();
    // A handler that throws must not take the process with it: log it and keep serving.
    auto serve = [&io] {
        for (;;) {
            try {
                io->run();
                return;
            } catch (const std::exception& e) {
                logging::error(std::string("request task failed: ") + e.what());
            } catch (...) {
                logging::error("request task failed");
            }
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back(serve);
    } catch (const std::exception& e) {
        fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    serve();
    for (auto& thread : threads) thread.join();
    return 0;
}

}  // namespace vellgard
