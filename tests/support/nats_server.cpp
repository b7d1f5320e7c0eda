/*
 * Runs a nats-server child process and tracks it through pid_, which is above zero while a child
 * is held and -1 otherwise. The constructor fixes the port and the directory, so a start() after a
 * stop() serves the same storage at the same address. Stopping, pausing and resuming are signals
 * to the child, and do nothing when none is held. The destructor ends the child before it deletes
 * the directory.
 */
#include "nats_server.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellgard::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A completed TCP connect is the whole test; nothing is sent, so it tells that the port listens
// and no more.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Port 0 lets the kernel pick a free port; getsockname() then overwrites addr with the one it
    // picked.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

NatsServer::NatsServer() : port_(free_port()) {
    // mkdtemp() replaces the X's in place, so afterwards pattern holds the path of the directory
    // it made.
    std::string pattern = (std::filesystem::temp_directory_path() / "vellgard-nats.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
}

NatsServer::~NatsServer() {
    stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool NatsServer::start() {
    if (pid_ > 0) return true;
    const std::string port = std::to_string(port_);
    const std::string store = dir_ + "/js";
    const std::string log_file = dir_ + "/server.log";
    const char* argv[] = {"nats-server", "-js", "-a", "127.0.0.1", "-p", port.c_str(), "-sd", store.c_str(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND keeps the log of earlier runs when the server is started again.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so stdout is already the log when stderr is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = posix_spawnp(&pid_, "nats-server", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp() returns its error number, and pid_ is unspecified after a failure, hence the
    // reset.
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(port_)) return true;
        int status = 0;
        // The child ended before it listened, for instance on a bad option. This call has reaped
        // it, so its pid must not be kept: stop() would signal a number that may belong to another
        // process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// SIGKILL leaves the server no orderly shutdown, so a later start() meets the storage as a crash
// leaves it. The blocking waitpid() reaps the child before pid_ is given up.
void NatsServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// True when every thread of the process has stopped (state "T" in /proc).
static bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');  // the name in parentheses may hold spaces
        // The state letter stands two past the parenthesis: in "42 (a b) T 1" the last ')' is at
        // index 7 and the 'T' at 9.
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T') return false;
    }
    // If the task directory cannot be opened the loop has no turns, and only ec keeps that from
    // counting as stopped.
    return !ec;
}

// Looks up to 200 times, 5 ms apart, so it waits about a second at most and then returns either
// way.
void NatsServer::pause() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    // The stop reaches the server's threads a little after kill() returns.
    for (int i = 0; i < 200 && !all_threads_stopped(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void NatsServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::log() const {
    std::ifstream in(dir_ + "/server.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace vellgard::test
