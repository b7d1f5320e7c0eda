#include "session_store/store_health.hpp"

namespace vellgard {

bool tells_of_the_store(StoreFailure failure) {
    switch (failure) {
        case StoreFailure::None:
        case StoreFailure::InvalidKey:
        case StoreFailure::ConnectionClosed:
        case StoreFailure::Conflict:
        // A lookup lost with the connection is asked again; the connection's state tells the rest.
        case StoreFailure::ConnectionLost:
            return false;
        case StoreFailure::TimedOut:
        case StoreFailure::NoResponders:
        case StoreFailure::ApiError:
        case StoreFailure::ServerStatus:
        case StoreFailure::BadReply:
        case StoreFailure::PublishFailed:
        case StoreFailure::ServerAway:
        case StoreFailure::StoreSilent:
            return true;
    }
    return true;
}

}  // namespace vellgard
