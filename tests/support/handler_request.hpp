#pragma once
// One request through handle_auth_request, as a connection would make it: its answer as a future.
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "main/auth_handler.hpp"

namespace vellgard::test {

// `cookie_header` is the request's one Cookie field value; the handler runs on `executor`.
inline std::future<Answer> ask_handler(const std::shared_ptr<const RequestContext>& context,
                                       const std::string& cookie_header,
                                       const boost::asio::any_io_executor& executor) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    const std::string_view headers[] = {cookie_header};
    handle_auth_request(context, headers, executor, [promise](Answer a) {
        promise->set_value(std::move(a));
        return true;
    });
    return answer;
}

}  // namespace vellgard::test
