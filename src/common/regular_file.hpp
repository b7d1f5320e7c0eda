#pragma once
// Files that the service reads whole (the configuration, key files): opened without blocking,
// so that a FIFO or a device never holds start-up or a reload, accepted only when regular, and
// read up to a bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace vellgard {

struct FileFault {
    enum class Kind {
        Os,          // the operating system's error `os_error` (a directory: EISDIR)
        NotRegular,  // a FIFO, a device or a socket
        TooLarge,    // more bytes than the reader's bound
    };
    Kind kind = Kind::Os;
    int os_error = 0;
};

class RegularFile {
public:
    static std::variant<RegularFile, FileFault> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return FileFault{FileFault::Kind::Os, errno};
        RegularFile file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return FileFault{FileFault::Kind::Os, errno};
        // A directory opens; reading it fails as reading always has.
        if (S_ISDIR(st.st_mode)) return FileFault{FileFault::Kind::Os, EISDIR};
        if (!S_ISREG(st.st_mode)) return FileFault{FileFault::Kind::NotRegular, 0};
        file.mode_ = st.st_mode;
        file.size_ = static_cast<std::size_t>(st.st_size);
        return file;
    }

    RegularFile(RegularFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_), size_(other.size_) {}
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The file's permission bits and type, as found when it was opened.
    mode_t mode() const { return mode_; }

    // The whole content when it has at most `max` bytes (also when the file grows meanwhile).
    // `out` holds what was read even on failure, so that a caller can wipe it.
    std::variant<std::monostate, FileFault> read_all(std::size_t max, std::string& out) const {
        out.clear();
        if (size_ > max) return FileFault{FileFault::Kind::TooLarge, 0};
        // One byte more than expected, to see the end without a second buffer.
        std::size_t capacity = size_ + 1;
        out.assign(capacity, '\0');
        std::size_t size = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, out.data() + size, capacity - size);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                out.resize(size);
                return FileFault{FileFault::Kind::Os, code};
            }
            if (n == 0) break;
            size += static_cast<std::size_t>(n);
            if (size > max) {
                out.resize(size);
                return FileFault{FileFault::Kind::TooLarge, 0};
            }
            if (size == capacity) {
                capacity = std::min(capacity * 2, max + 1);
                out.resize(capacity);
            }
        }
        out.resize(size);
        return std::monostate{};
    }

private:
    explicit RegularFile(int fd) : fd_(fd) {}

    int fd_ = -1;
    mode_t mode_ = 0;
    std::size_t size_ = 0;  // at the time it was opened
};

}  // namespace vellgard
