#include "signing/signing_key.hpp"

#include <cerrno>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include "key_material.hpp"
#include "signing/signature.hpp"

namespace vellgard {
namespace {

using namespace testing;

// RFC 8037, appendix A: an Ed25519 key, its thumbprint and a signature made with it.
constexpr std::string_view kRfcPrivate = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kRfcPublic = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr std::string_view kRfcThumbprint = "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k";
constexpr std::string_view kRfcInput = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
constexpr std::string_view kRfcSignature =
    "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

std::string rfc_pem() {
    const std::string d = base64url_decode(kRfcPrivate);
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(d.data()), d.size()),
                EVP_PKEY_free);
    return private_pem(key.get());
}

SigningKey parsed(const std::string& pem) {
    auto key = parse_signing_key(pem);
    EXPECT_TRUE(std::holds_alternative<SigningKey>(key));
    return std::get<SigningKey>(std::move(key));
}

// base64url through OpenSSL's padded encoder, apart from the code under test.
std::string b64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string sign_b64(const SigningKey& key, std::string_view input) {
    unsigned char signature[kAsymmetricSignatureSize];
    if (!sign_jws(key, input, signature)) return "<failed>";
    return b64url(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
}

TEST(SigningKey, Ed25519KnownAnswersOfRfc8037) {
    const SigningKey key = parsed(rfc_pem());
    EXPECT_EQ(key.algorithm, KeyAlgorithm::EdDSA);
    EXPECT_EQ(key.kid, kRfcThumbprint);
    EXPECT_EQ(canonical_jwk(key), R"({"crv":"Ed25519","kty":"OKP","x":")" + std::string(kRfcPublic) + "\"}");
    EXPECT_EQ(key.jwk, R"({"kty":"OKP","crv":"Ed25519","x":")" + std::string(kRfcPublic) + R"(","kid":")" +
                           std::string(kRfcThumbprint) + R"(","alg":"EdDSA","use":"sig"})");
    // Ed25519 is deterministic: the appendix's signature, byte for byte.
    EXPECT_EQ(sign_b64(key, kRfcInput), kRfcSignature);
}

TEST(SigningKey, P256JwkAndThumbprintFromTheEncodedPoint) {
    const PkeyPtr generated = generate("EC", "P-256");
    const SigningKey key = parsed(private_pem(generated.get()));
    EXPECT_EQ(key.algorithm, KeyAlgorithm::ES256);
    // The uncompressed point 04 || X || Y, read apart from the coordinates the code asks for.
    unsigned char point[65];
    std::size_t size = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(generated.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof point, &size), 1);
    ASSERT_EQ(size, 65u);
    const std::string x = b64url(std::string_view(reinterpret_cast<char*>(point + 1), 32));
    const std::string y = b64url(std::string_view(reinterpret_cast<char*>(point + 33), 32));
    const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + "\"}";
    unsigned char digest[32];
    ASSERT_EQ(EVP_Q_digest(nullptr, "SHA256", nullptr, canonical.data(), canonical.size(), digest, nullptr), 1);
    EXPECT_EQ(key.kid, b64url(std::string_view(reinterpret_cast<char*>(digest), 32)));
    EXPECT_EQ(key.jwk, R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"(","kid":")" + key.kid +
                           R"(","alg":"ES256","use":"sig"})");
}

TEST(SigningKey, SignaturesVerifyUnderTheirKeyOnly) {
    for (const bool es256 : {false, true}) {
        SCOPED_TRACE(es256 ? "ES256" : "EdDSA");
        const PkeyPtr mine = es256 ? generate("EC", "P-256") : generate("ED25519");
        const PkeyPtr other = es256 ? generate("EC", "P-256") : generate("ED25519");
        const SigningKey key = parsed(private_pem(mine.get()));
        const std::string input = "eyJhIjoxfQ.eyJzdWIiOiJhbGljZSJ9";
        const std::string signature = sign_b64(key, input);
        EXPECT_TRUE(verify_jws(mine.get(), es256, input, signature));
        EXPECT_FALSE(verify_jws(other.get(), es256, input, signature));
        EXPECT_FALSE(verify_jws(mine.get(), es256, input + "x", signature));
    }
}

class SigningKeyFiles : public TempDir {};

TEST_F(SigningKeyFiles, FilesThatCannotServe) {
    const PkeyPtr ed = generate("ED25519");
    const std::string fifo = dir + "/fifo.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        KeyFault fault;
        std::string type;
        int os_error = 0;
    } cases[] = {
        {dir + "/missing.pem", KeyFault::Unreadable, "", ENOENT},
        {dir, KeyFault::Unreadable, "", EISDIR},
        {file("empty.pem", ""), KeyFault::NotPrivateKey, ""},
        {file("garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"),
         KeyFault::NotPrivateKey, ""},
        {file("public.pem", public_pem(ed.get())), KeyFault::NotPrivateKey, ""},
        {file("encrypted.pem", private_pem(ed.get(), "passphrase")), KeyFault::NotPrivateKey, ""},
        {file("rsa.pem", private_pem(generate("RSA").get())), KeyFault::OtherType, "RSA"},
        {file("p384.pem", private_pem(generate("EC", "P-384").get())), KeyFault::OtherType, "EC secp384r1"},
        {file("ed448.pem", private_pem(generate("ED448").get())), KeyFault::OtherType, "ED448"},
        {file("huge.pem", std::string(100 * 1024, 'A')), KeyFault::TooLarge, ""},
        // Which of two keys signs would be a guess.
        {file("two.pem", private_pem(ed.get()) + private_pem(generate("EC", "P-256").get())), KeyFault::SeveralKeys, ""},
        {file("two-same.pem", private_pem(ed.get()) + private_pem(ed.get())), KeyFault::SeveralKeys, ""},
        {file("and-encrypted.pem", private_pem(ed.get()) + private_pem(ed.get(), "passphrase")), KeyFault::SeveralKeys,
         ""},
        // Never read, never waited for.
        {fifo, KeyFault::NotRegular, ""},
        {"/dev/zero", KeyFault::NotRegular, ""},
        // A key that others can replace, however it is written.
        {file("group-writable.pem", private_pem(ed.get()), 0620), KeyFault::Writable, ""},
        {file("world-writable.pem", private_pem(ed.get()), 0666), KeyFault::Writable, ""},
        {file("others-write.pem", private_pem(ed.get()), 0602), KeyFault::Writable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto loaded = load_signing_key(c.path);
        ASSERT_TRUE(std::holds_alternative<KeyError>(loaded));
        const KeyError& error = std::get<KeyError>(loaded);
        EXPECT_EQ(error.fault, c.fault);
        EXPECT_EQ(error.type, c.type);
        EXPECT_EQ(error.os_error, c.os_error);
    }
}

// Keys that only the owner and group can write load; others reading one is noted.
TEST_F(SigningKeyFiles, ModesThatLoad) {
    const std::string pem = private_pem(generate("ED25519").get());
    const struct {
        mode_t mode;
        bool others_can_read;
    } cases[] = {{0600, false}, {0400, false}, {0640, false}, {0700, false}, {0644, true}, {0604, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto loaded = load_signing_key(file("key.pem", pem, c.mode));
        ASSERT_TRUE(std::holds_alternative<LoadedKey>(loaded)) << static_cast<int>(std::get<KeyError>(loaded).fault);
        EXPECT_EQ(std::get<LoadedKey>(loaded).others_can_read, c.others_can_read);
    }
    // Other PEM blocks beside the one key do not count as keys (`openssl ecparam -genkey` writes this).
    const std::string with_params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
                                    private_pem(generate("EC", "P-256").get());
    ASSERT_TRUE(std::holds_alternative<LoadedKey>(load_signing_key(file("params.pem", with_params))));
    const std::string readable = file("readable.pem", pem, 0644);
    auto listed = load_signing_keys(file("private.pem", private_pem(generate("EC", "P-256").get())) + "," + readable, "LIST");
    ASSERT_TRUE(std::holds_alternative<std::vector<SigningKey>>(listed));
    const auto& keys = std::get<std::vector<SigningKey>>(listed);
    EXPECT_EQ(keys[0].warning, "");
    EXPECT_EQ(keys[1].warning,
              "LIST file " + readable + " can be read by every user; allow reading to its owner and group only");
}

TEST_F(SigningKeyFiles, ListsInOrderAndTheirReports) {
    const std::string a = file("a.pem", rfc_pem());
    const std::string b = file("b.pem", private_pem(generate("EC", "P-256").get()));
    const std::string rsa = file("rsa.pem", private_pem(generate("RSA").get()));
    const std::string copy = file("copy.pem", rfc_pem());

    auto loaded = load_signing_keys(" " + a + " ,\t" + b, "LIST");
    ASSERT_TRUE(std::holds_alternative<std::vector<SigningKey>>(loaded));
    const auto& keys = std::get<std::vector<SigningKey>>(loaded);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].kid, kRfcThumbprint);
    EXPECT_EQ(keys[1].algorithm, KeyAlgorithm::ES256);
    EXPECT_EQ(jwks_json(keys), "{\"keys\":[" + keys[0].jwk + "," + keys[1].jwk + "]}");

    const struct {
        std::string list;
        std::string text;
        std::vector<std::string> causes;
    } faults[] = {
        {a + ",," + b, "invalid LIST", {"an empty entry in the list"}},
        {a + ",", "invalid LIST", {"an empty entry in the list"}},
        {dir + "/nope.pem", "cannot read LIST file " + dir + "/nope.pem", {"No such file or directory (os error 2)"}},
        {b + "," + rsa, "LIST file " + rsa + " holds a key of type RSA, not Ed25519 or ECDSA P-256", {}},
        {a + "," + copy, "LIST names one key twice: " + a + " and " + copy, {}},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.list);
        auto result = load_signing_keys(f.list, "LIST");
        ASSERT_TRUE(std::holds_alternative<StartupError>(result));
        EXPECT_EQ(std::get<StartupError>(result).text, f.text);
        EXPECT_EQ(std::get<StartupError>(result).causes, f.causes);
    }
    EXPECT_EQ(key_file_error(KeyError{KeyFault::NotPrivateKey, 0, {}}, "LIST", "/k").text,
              "LIST file /k holds no unencrypted PEM private key");
    EXPECT_EQ(key_file_error(KeyError{KeyFault::TooLarge, 0, {}}, "LIST", "/k").text,
              "LIST file /k is too large for a key file");
    EXPECT_EQ(key_file_error(KeyError{KeyFault::NotRegular, 0, {}}, "LIST", "/k").text, "LIST file /k is not a regular file");
    EXPECT_EQ(key_file_error(KeyError{KeyFault::Writable, 0, {}, 0664}, "LIST", "/k").text,
              "LIST file /k can be written by users other than its owner (mode 0664); allow writing to the owner only");
    EXPECT_EQ(key_file_error(KeyError{KeyFault::SeveralKeys, 0, {}}, "LIST", "/k").text,
              "LIST file /k holds more than one private key");
}

}  // namespace
}  // namespace vellgard
