// User NKey seeds and their public keys.
#include <string>

#include <gtest/gtest.h>

#include "nats/nkey.hpp"

namespace vellgard {
namespace {

TEST(NKey, PublicKeyOfUserSeeds) {
    // A pair made with the NATS project's nkeys library.
    EXPECT_EQ(nkey_public_key("SUAPBHRASN6DDOETYRZGNK6UEHTJXYCRPYKQNKVFNPYNCDDEJ4LNFVRU5E"),
              "UBJZD4OOYFY7W3LQMUPBUR4BWUREZ2TOZDS3PGYJBZ3GNG3PYO7IZKV4");
    // One character changed: the checksum fails.
    EXPECT_EQ(nkey_public_key("SUAPBHRASN6DDOETYRZGNK6UEHTJXYCRPYKQNKVFNPYNCDDEJ4LNFVRV5E"), std::nullopt);
    // An account seed is not a user's.
    EXPECT_EQ(nkey_public_key("SAAJVAVXAJX654VTUGQWHBQALYXAH4VNUJMJEXWEJH5YZ3CPA66DQPGHDQ"), std::nullopt);
    EXPECT_EQ(nkey_public_key("UBJZD4OOYFY7W3LQMUPBUR4BWUREZ2TOZDS3PGYJBZ3GNG3PYO7IZKV4"), std::nullopt);
    EXPECT_EQ(nkey_public_key("SU"), std::nullopt);
    EXPECT_EQ(nkey_public_key("su!"), std::nullopt);
}

}  // namespace
}  // namespace vellgard
