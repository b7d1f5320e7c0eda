// Listeners on Unix socket files and on sockets the process was given, beside the TCP one of the
// fixture: they serve the same route, and a socket file is made fresh and removed again.
#include "listener_fixture.hpp"

#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using namespace vellgard::test;
namespace fs = std::filesystem;
using unix_socket = asio::local::stream_protocol;

class ListenSocketTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        dir_ = fs::temp_directory_path() / ("vellgard-listen-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        HttpServerTest::TearDown();
        fs::remove_all(dir_);
    }
    std::shared_ptr<vellgard::HttpListener> make() {
        return vellgard::HttpListener::make(io_, std::make_shared<Route>(*this), limits(), cap_);
    }
    // One request over the Unix socket at `path`; the whole answer.
    static std::string ask_unix(const std::string& path) {
        asio::io_context client;
        unix_socket::socket socket(client);
        socket.connect(unix_socket::endpoint(path));
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string out;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(out), ec);
        return out;
    }
    static fs::perms mode(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

    fs::path dir_;
};

TEST_F(ListenSocketTest, ServesOnAFreshSocketFileAndRemovesIt) {
    const std::string path = (dir_ / "auth.sock").string();
    // What an ended process left behind is replaced.
    {
        asio::io_context other;
        unix_socket::acceptor stale(other, unix_socket::endpoint(path));
    }
    ASSERT_TRUE(fs::is_socket(path));
    const auto listener = make();
    ASSERT_FALSE(listener->bind_unix(path));
    listener->start();
    EXPECT_EQ(listener->address_text(), "unix:" + path);
    EXPECT_EQ(listener->local_endpoint(), tcp::endpoint());
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
    const std::string out = ask_unix(path);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK") << out;
    EXPECT_NE(out.find("Authorization: Vexor abc.def.ghi\r\n"), std::string::npos) << out;

    listener->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(ListenSocketTest, LeavesAFileThatIsNotItsOwn) {
    // A file that is no socket is refused and kept.
    const std::string plain = (dir_ / "plain").string();
    std::ofstream(plain) << "data";
    EXPECT_EQ(make()->bind_unix(plain), boost::system::error_code(EEXIST, boost::system::system_category()));
    EXPECT_TRUE(fs::is_regular_file(plain));
    EXPECT_EQ(make()->bind_unix((dir_ / "missing" / "a.sock").string()),
              boost::system::error_code(ENOENT, boost::system::system_category()));

    // A newer process put its own socket at the path: stopping leaves that one.
    const std::string path = (dir_ / "shared.sock").string();
    const auto older = make();
    ASSERT_FALSE(older->bind_unix(path));
    const auto newer = make();
    ASSERT_FALSE(newer->bind_unix(path));
    older->stop();
    EXPECT_TRUE(fs::is_socket(path));
    newer->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    // At the end of the process, every file still its own goes.
    const auto last = make();
    ASSERT_FALSE(last->bind_unix(path));
    vellgard::remove_socket_files();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(ListenSocketTest, ServesOnSocketsItWasGiven) {
    // As a service manager passes them: listening, bound elsewhere.
    const int tcp_fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(tcp_fd, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(tcp_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(tcp_fd, 16), 0);
    const auto tcp_listener = make();
    ASSERT_FALSE(tcp_listener->adopt(tcp_fd));
    tcp_listener->start();
    const unsigned short port = tcp_listener->local_endpoint().port();
    EXPECT_EQ(tcp_listener->address_text(), "[::1]:" + std::to_string(port));
    {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::address_v6::loopback(), port));
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=expired\r\nConnection: close\r\n\r\n")));
        std::string out;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(out), ec);
        EXPECT_NE(out.find("\r\n\r\nExpired session"), std::string::npos) << out;
    }

    const std::string path = (dir_ / "given.sock").string();
    const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    path.copy(unix_address.sun_path, path.size());
    ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);
    ASSERT_EQ(::listen(unix_fd, 16), 0);
    const auto unix_listener = make();
    ASSERT_FALSE(unix_listener->adopt(unix_fd));
    unix_listener->start();
    EXPECT_EQ(unix_listener->address_text(), "unix:" + path);
    EXPECT_NE(ask_unix(path).find("200 OK"), std::string::npos);
    // Not its own file: stopping leaves it to whoever made it.
    unix_listener->stop();
    EXPECT_TRUE(fs::is_socket(path));
}

}  // namespace
