#pragma once
// A nats-server with JetStream on a free loopback port and a storage directory of its own,
// for tests that need a real server: start, stop, restart on the same storage, pause.
#include <string>

#include <sys/types.h>

namespace vellgard::test {

// A loopback port that nothing listens on at the moment of the call.
int free_port();

class NatsServer {
public:
    NatsServer();
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // Starts the server (again, on the same port and storage) and waits until it accepts
    // connections; false when it does not within 10 seconds.
    bool start();
    // Kills the server and waits for it to end.
    void stop();
    void pause();   // SIGSTOP
    void resume();  // SIGCONT

    std::string url() const;
    int port() const { return port_; }
    // The server's own log, for failure messages.
    std::string log() const;

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vellgard::test
