/*
 * Without keys the answer is 404 for every method, since that check precedes the 405.
 */
#include "main/jwks_route.hpp"

namespace vellgard {

JwksAnswer jwks_answer(const TokenSettings& settings, bool get, bool head) {
    if (settings.keys.empty()) return {404, {}};
    if (!get && !head) return {405, {}};
    return {200, settings.jwks};
}

}  // namespace vellgard
