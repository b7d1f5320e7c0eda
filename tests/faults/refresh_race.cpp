// vellgard-refresh-race URL_A URL_B ROUNDS: two plain nats.c clients race on one key, without the
// service. Per round, on a fresh key holding one record (revision R): client B stores a record
// unconditionally (an invalidation) while client A stores one only over revision R (a refresh
// of the revision it read). A correct store never keeps both with A's after B's: once B's record
// is there, R is not the key's latest revision. Runs on a bucket with 3 replicas, then on one
// with a single replica, and prints one line of counts per bucket.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <nats/nats.h>

namespace {

struct Client {
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
};

[[noreturn]] void die(const std::string& what, natsStatus s) {
    std::fprintf(stderr, "error: %s: %s\n", what.c_str(), natsStatus_GetText(s));
    std::exit(1);
}

Client connect(const char* url) {
    Client c;
    natsStatus s = natsConnection_ConnectTo(&c.connection, url);
    if (s != NATS_OK) die(std::string("connect to ") + url, s);
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = 10000;
    if ((s = natsConnection_JetStream(&c.js, c.connection, &options)) != NATS_OK) die("JetStream context", s);
    return c;
}

void open_bucket(Client& c, const std::string& name) {
    if (c.kv != nullptr) kvStore_Destroy(c.kv);
    c.kv = nullptr;
    natsStatus s = NATS_OK;
    for (int i = 0; i < 50; ++i) {  // a new stream may take a moment to be known cluster-wide
        if ((s = js_KeyValue(&c.kv, c.js, name.c_str())) == NATS_OK) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    die("open bucket " + name, s);
}

struct Outcome {
    bool ok = false;
    std::uint64_t revision = 0;
};

// One thread per client, released together for each round.
class Racer {
public:
    template <class Work>
    explicit Racer(Work work) : thread_([this, work] {
          for (int seen = 0;;) {
              round_.wait(seen);
              seen = round_.load();
              if (seen < 0) return;
              result_ = work();
              done_.store(seen);
              done_.notify_one();
          }
      }) {}
    ~Racer() {
        round_.store(-1);
        round_.notify_one();
        thread_.join();
    }
    void go(int round) {
        round_.store(round);
        round_.notify_one();
    }
    Outcome wait(int round) {
        for (int done = done_.load(); done != round; done = done_.load()) done_.wait(done);
        return result_;
    }

private:
    std::atomic<int> round_{0};
    std::atomic<int> done_{0};
    Outcome result_;
    std::thread thread_;
};

void run(Client& a, Client& b, int replicas, int rounds) {
    const std::string bucket = "race_r" + std::to_string(replicas);
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.History = 1;
    config.StorageType = js_FileStorage;
    config.Replicas = replicas;
    kvStore* created = nullptr;
    natsStatus s = js_CreateKeyValue(&created, a.js, &config);
    if (s != NATS_OK) die("create bucket " + bucket, s);
    kvStore_Destroy(created);
    open_bucket(a, bucket);
    open_bucket(b, bucket);

    std::string key;
    std::uint64_t read = 0;
    std::mt19937 random(42);
    int delay_us = 0;
    Racer refresh([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        Outcome o;
        o.ok = kvStore_UpdateString(&o.revision, a.kv, key.c_str(), "refreshed", read) == NATS_OK;
        return o;
    });
    Racer invalidate([&] {
        Outcome o;
        o.ok = kvStore_PutString(&o.revision, b.kv, key.c_str(), "invalidated") == NATS_OK;
        return o;
    });
    int revived = 0, refused = 0, refresh_first = 0, failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        key = std::string("k").append(std::to_string(round));
        if ((s = kvStore_PutString(&read, a.kv, key.c_str(), "live")) != NATS_OK) die("put", s);
        delay_us = static_cast<int>(random() % 1000);  // the refresh leaves up to 1 ms later
        refresh.go(round);
        invalidate.go(round);
        const Outcome r = refresh.wait(round);
        const Outcome i = invalidate.wait(round);
        if (!i.ok) {
            ++failed;
        } else if (!r.ok) {
            ++refused;
        } else if (r.revision > i.revision) {
            ++revived;  // the refresh was stored over R after the invalidation: the session is back
        } else {
            ++refresh_first;
        }
    }
    std::printf("replicas %d: rounds %d, refresh stored after the invalidation %d, refresh refused %d, "
                "refresh stored first %d, invalidation failed %d\n",
                replicas, rounds, revived, refused, refresh_first, failed);
    std::fflush(stdout);
    kvStore_Destroy(a.kv);
    kvStore_Destroy(b.kv);
    a.kv = b.kv = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vellgard-refresh-race URL_A URL_B ROUNDS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[3]);
    Client a = connect(argv[1]);
    Client b = connect(argv[2]);
    run(a, b, 3, rounds);
    run(a, b, 1, rounds);
    jsCtx_Destroy(a.js);
    jsCtx_Destroy(b.js);
    natsConnection_Destroy(a.connection);
    natsConnection_Destroy(b.connection);
    return 0;
}
