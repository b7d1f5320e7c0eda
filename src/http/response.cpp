/*
 * Builds an answer's bytes in two passes: the first writes the fixed text into one string and
 * notes where each stretch ends, the second cuts the string there and puts the field values
 * between the stretches, with the body last.
 */
#include "http/response.hpp"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace vellgard {

// Written here rather than by Beast's serializer, whose fields refuse values over 64 KiB: the
// bytes are those Beast writes (status line, Connection, the fields in order, Content-Length).
AnswerBuffers::AnswerBuffers(const HttpResponse& response, const Framing& framing, std::string& scratch) {
    scratch.clear();
    std::array<std::size_t, HttpResponse::kMaxFields + 1> text_end{};
    const auto digit = [](unsigned n) { return static_cast<char>('0' + n % 10); };

    scratch += "HTTP/";
    // Version 11 gives "1.1"; status 404 gives 4, then 40 % 10 = 0, then 4.
    scratch += digit(framing.version / 10);
    scratch += '.';
    scratch += digit(framing.version);
    scratch += ' ';
    scratch += digit(response.status / 100);
    scratch += digit(response.status / 10);
    scratch += digit(response.status);
    scratch += ' ';
    scratch += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
    scratch += "\r\n";
    // HTTP/1.1 stays open by default and 1.0 closes, so only a departure from the default is
    // written.
    if (framing.version < 11 && framing.keep_alive) scratch += "Connection: keep-alive\r\n";
    if (framing.version >= 11 && !framing.keep_alive) scratch += "Connection: close\r\n";
    for (std::size_t i = 0; i < response.field_count; ++i) {
        if (i > 0) scratch += "\r\n";
        scratch += response.fields[i].name;
        scratch += ": ";
        // The value follows here; its line end opens the next stretch.
        text_end[i] = scratch.size();
    }
    if (response.field_count > 0) scratch += "\r\n";
    // Counts the body for HEAD too, though its bytes are then left out.
    scratch += "Content-Length: ";
    char length[24];
    const auto written = std::to_chars(length, length + sizeof length, response.body.size());
    scratch.append(length, written.ptr);
    scratch += "\r\n\r\n";
    text_end[response.field_count] = scratch.size();

    // Only now, as appending may move the string's storage and leave earlier buffers dangling.
    // Four fields fill all ten buffers: five stretches, four values, the body.
    std::size_t from = 0;
    for (std::size_t i = 0; i <= response.field_count; ++i) {
        buffers_[count_++] = boost::asio::buffer(scratch.data() + from, text_end[i] - from);
        from = text_end[i];
        if (i < response.field_count) buffers_[count_++] = boost::asio::buffer(response.fields[i].value);
    }
    if (!framing.head && !response.body.empty()) buffers_[count_++] = boost::asio::buffer(response.body);
}

std::string answer_text(const HttpResponse& response, const Framing& framing) {
    std::string scratch;
    const AnswerBuffers buffers(response, framing, scratch);
    std::string text;
    for (const auto& buffer : buffers) text.append(static_cast<const char*>(buffer.data()), buffer.size());
    return text;
}

}  // namespace vellgard
