#pragma once
// The answer a route gives, and its bytes on the wire.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace vellgard {

// One header field of an answer; the name is a constant of the route.
struct HttpField {
    std::string_view name;
    std::string value;
};

// An answer: its status, its header fields in order, and its body. Connection and
// Content-Length are the connection's to write.
struct HttpResponse {
    // The most a route gives: the auth route's Content-Type, Authorization and the two user fields.
    static constexpr std::size_t kMaxFields = 4;

    unsigned status = 500;
    std::array<HttpField, kMaxFields> fields{};
    std::size_t field_count = 0;
    std::string body;

    HttpResponse& add(std::string_view name, std::string value) {
        fields[field_count++] = HttpField{name, std::move(value)};
        return *this;
    }
};

// How an answer goes out: the request's version, whether the connection stays open, and
// whether the body is left out (HEAD).
struct Framing {
    unsigned version = 11;
    bool keep_alive = true;
    bool head = false;
};

// The bytes of an answer as buffers: the text between the values is written into `scratch`,
// whose size stays a few hundred bytes; field values and the body are referred to where they
// are, however long (a field value is not limited to the 64 KiB a header library would take).
// The buffers are valid while `response` and `scratch` are unchanged.
class AnswerBuffers {
public:
    static constexpr std::size_t kMaxBuffers = 2 * HttpResponse::kMaxFields + 2;

    AnswerBuffers(const HttpResponse& response, const Framing& framing, std::string& scratch);

    const boost::asio::const_buffer* begin() const { return buffers_.data(); }
    const boost::asio::const_buffer* end() const { return buffers_.data() + count_; }

private:
    std::array<boost::asio::const_buffer, kMaxBuffers> buffers_{};
    std::size_t count_ = 0;
};

// All of an answer's bytes in one string (for tests and the fuzzer).
std::string answer_text(const HttpResponse& response, const Framing& framing);

}  // namespace vellgard
