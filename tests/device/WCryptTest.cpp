#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigSandbox.h"
#include "device/PadConfig.h"
#include "device/WCrypt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using WCrypt::BlockSize;

Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes block(const uint8_t* data) {
    return Bytes(data, data + BlockSize);
}

// FIPS-197 appendix C: one plain text under keys of each length.
const Bytes kFipsPlain = hex("00112233445566778899aabbccddeeff");
const Bytes kFipsKey256 = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kFipsCipher256 = hex("8ea2b7ca516745bfeafc49904b496089");

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// ------------------------------------------------------------------- AES

TEST(AesBlockTest, MatchesTheFips197Vectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        WCrypt::AesBlock aes;
        ASSERT_TRUE(aes.setKey(key.data(), key.size()));
        uint8_t out[BlockSize];
        ASSERT_TRUE(aes.encrypt(plain.data(), out));
        EXPECT_EQ(cipher, block(out));
        ASSERT_TRUE(aes.decrypt(cipher.data(), out));
        EXPECT_EQ(plain, block(out));
        // Blocks are independent (no chaining): the same block twice gives the
        // same result, also in place.
        Bytes inPlace = plain;
        ASSERT_TRUE(aes.encrypt(inPlace.data(), inPlace.data()));
        EXPECT_EQ(cipher, inPlace);
    }
}

TEST(AesBlockTest, RefusesBadKeysAndBlocksWithoutAKey) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
    WCrypt::AesBlock aes;
    uint8_t out[BlockSize];
    std::memset(out, 0x5a, sizeof(out));
    const Bytes untouched(BlockSize, 0x5a);

    EXPECT_FALSE(aes.encrypt(kFipsPlain.data(), out));
    EXPECT_FALSE(aes.decrypt(kFipsPlain.data(), out));
    EXPECT_EQ(untouched, block(out));

    for (std::size_t length : {0u, 1u, 15u, 17u, 31u, 33u, 34u}) {
        ASSERT_TRUE(aes.setKey(key.data(), 16));
        EXPECT_FALSE(aes.setKey(key.data(), length)) << length;
        // A refused key also drops the previous one.
        EXPECT_FALSE(aes.hasKey()) << length;
        EXPECT_FALSE(aes.encrypt(kFipsPlain.data(), out)) << length;
    }
    EXPECT_FALSE(aes.setKey(nullptr, 16));

    ASSERT_TRUE(aes.setKey(key.data(), 16));
    EXPECT_FALSE(aes.encrypt(nullptr, out));
    EXPECT_FALSE(aes.decrypt(kFipsPlain.data(), nullptr));
    EXPECT_EQ(untouched, block(out));
}

// --------------------------------------------------------- Diffie-Hellman

struct DhParams {
    const char* name;
    Bytes modulus;
    Bytes generator;  // 16 bytes, the first two count
};

Bytes generator16(uint8_t high, uint8_t low) {
    Bytes g(BlockSize, 0);
    g[0] = high;
    g[1] = low;
    return g;
}

std::vector<DhParams> goodParams() {
    return {
        {"default", Bytes(WCrypt::DiffieHellman::DefaultModulus, WCrypt::DiffieHellman::DefaultModulus + BlockSize),
         Bytes(WCrypt::DiffieHellman::DefaultGenerator, WCrypt::DiffieHellman::DefaultGenerator + BlockSize)},
        // 2^127 - 1 and 2^128 - 159 are prime.
        {"mersenne127", hex("7fffffffffffffffffffffffffffffff"), generator16(0x00, 0x05)},
        {"largest128", hex("ffffffffffffffffffffffffffffff61"), generator16(0x00, 0x02)},
    };
}

TEST(DiffieHellmanTest, TwoSidesAgreeOnOneSessionKey) {
    for (const DhParams& params : goodParams()) {
        SCOPED_TRACE(params.name);
        WCrypt::DiffieHellman a, b;
        ASSERT_TRUE(a.setParams(params.modulus.data(), params.generator.data()));
        ASSERT_TRUE(b.setParams(params.modulus.data(), params.generator.data()));
        uint8_t pubA[BlockSize], pubB[BlockSize];
        unsigned long code = 1;
        char text[WCrypt::ErrorTextSize];
        ASSERT_TRUE(a.generateKey(pubA, code, text));
        EXPECT_EQ(0u, code);
        ASSERT_TRUE(b.generateKey(pubB, code, nullptr));
        for (const uint8_t* pub : {pubA, pubB}) {
            EXPECT_NE(0, pub[0]);
            EXPECT_LT(std::memcmp(pub, params.modulus.data(), BlockSize), 0);
        }
        EXPECT_NE(block(pubA), block(pubB));

        ASSERT_TRUE(a.computeKey(pubB, code, text));
        ASSERT_TRUE(b.computeKey(pubA, code, text));
        uint8_t cipherA[BlockSize], cipherB[BlockSize], plain[BlockSize];
        ASSERT_TRUE(a.encryptBlock(kFipsPlain.data(), cipherA));
        ASSERT_TRUE(b.encryptBlock(kFipsPlain.data(), cipherB));
        EXPECT_EQ(block(cipherA), block(cipherB));
        EXPECT_NE(kFipsPlain, block(cipherA));
        ASSERT_TRUE(b.decryptBlock(cipherA, plain));
        EXPECT_EQ(kFipsPlain, block(plain));
    }
}

// Plays the pad: its own exponent, the shared value computed here, and the
// key laid out as the pad expects (minimal bytes first, zeros behind).
TEST(DiffieHellmanTest, SessionKeyMatchesThePadSideIncludingShortSharedValues) {
    const DhParams params = goodParams()[0];
    Bn p(BN_bin2bn(params.modulus.data(), BlockSize, nullptr));
    Bn g(BN_bin2bn(params.generator.data(), 2, nullptr));
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);

    WCrypt::DiffieHellman host;
    uint8_t hostPub[BlockSize];
    unsigned long code = 0;
    ASSERT_TRUE(host.generateKey(hostPub, code, nullptr));
    Bn hostPubBn(BN_bin2bn(hostPub, BlockSize, nullptr));

    bool sawFull = false, sawShort = false;
    for (int round = 0; round < 20000 && !(sawFull && sawShort); ++round) {
        Bn y(BN_new()), padPub(BN_new()), shared(BN_new());
        ASSERT_TRUE(BN_rand(y.get(), 72, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
        ASSERT_TRUE(BN_mod_exp(padPub.get(), g.get(), y.get(), p.get(), ctx.get()));
        ASSERT_TRUE(BN_mod_exp(shared.get(), hostPubBn.get(), y.get(), p.get(), ctx.get()));
        if (BN_cmp(padPub.get(), BN_value_one()) <= 0)
            continue;
        const int sharedBytes = BN_num_bytes(shared.get());
        if (sharedBytes == 16 ? sawFull : sawShort)
            continue;
        (sharedBytes == 16 ? sawFull : sawShort) = true;

        uint8_t key[BlockSize] = {};
        BN_bn2bin(shared.get(), key);
        WCrypt::AesBlock expected;
        ASSERT_TRUE(expected.setKey(key, BlockSize));
        uint8_t want[BlockSize], got[BlockSize], padPubBytes[BlockSize];
        ASSERT_TRUE(expected.encrypt(kFipsPlain.data(), want));

        ASSERT_EQ(BlockSize, static_cast<std::size_t>(BN_bn2binpad(padPub.get(), padPubBytes, BlockSize)));
        ASSERT_TRUE(host.computeKey(padPubBytes, code, nullptr)) << sharedBytes;
        ASSERT_TRUE(host.encryptBlock(kFipsPlain.data(), got));
        EXPECT_EQ(block(want), block(got)) << "shared value of " << sharedBytes << " bytes";
    }
    EXPECT_TRUE(sawFull);
    EXPECT_TRUE(sawShort);
}

TEST(DiffieHellmanTest, BlocksNeedAnAgreedKey) {
    WCrypt::DiffieHellman dh;
    uint8_t out[BlockSize];
    std::memset(out, 0x5a, sizeof(out));
    EXPECT_FALSE(dh.decryptBlock(kFipsPlain.data(), out));
    EXPECT_FALSE(dh.encryptBlock(kFipsPlain.data(), out));
    uint8_t pub[BlockSize];
    unsigned long code = 0;
    ASSERT_TRUE(dh.generateKey(pub, code, nullptr));
    EXPECT_FALSE(dh.decryptBlock(kFipsPlain.data(), out));
    EXPECT_EQ(Bytes(BlockSize, 0x5a), block(out));

    WCrypt::DiffieHellman peer;
    uint8_t peerPub[BlockSize];
    ASSERT_TRUE(peer.generateKey(peerPub, code, nullptr));
    ASSERT_TRUE(dh.computeKey(peerPub, code, nullptr));
    EXPECT_TRUE(dh.decryptBlock(kFipsPlain.data(), out));
    EXPECT_FALSE(dh.decryptBlock(nullptr, out));
    EXPECT_FALSE(dh.encryptBlock(kFipsPlain.data(), nullptr));

    // reset returns to the constructed state: no session key.
    EXPECT_TRUE(dh.reset());
    EXPECT_FALSE(dh.decryptBlock(kFipsPlain.data(), out));
}

TEST(DiffieHellmanTest, ParametersThatCannotGiveAUsableKeyFailWithAnOpenSslError) {
    const Bytes defaultModulus(WCrypt::DiffieHellman::DefaultModulus,
                               WCrypt::DiffieHellman::DefaultModulus + BlockSize);
    Bytes evenModulus = defaultModulus;
    evenModulus[15] &= 0xfe;
    const std::vector<DhParams> cases = {
        {"zero modulus", Bytes(BlockSize, 0), generator16(0x07, 0x00)},
        {"modulus 1", hex("00000000000000000000000000000001"), generator16(0x07, 0x00)},
        {"120-bit modulus", hex("00ffffffffffffffffffffffffffffff"), generator16(0x07, 0x00)},
        {"even modulus", evenModulus, generator16(0x07, 0x00)},
        {"generator 0", defaultModulus, generator16(0x00, 0x00)},
        {"generator 1", defaultModulus, generator16(0x00, 0x01)},
        // 2 has order 240 modulo 2^120 + 1: no odd exponent reaches 121 bits.
        {"no 16-byte key", hex("01000000000000000000000000000001"), generator16(0x00, 0x02)},
    };
    for (const DhParams& c : cases) {
        SCOPED_TRACE(c.name);
        WCrypt::DiffieHellman dh;
        ASSERT_TRUE(dh.setParams(c.modulus.data(), c.generator.data()));
        uint8_t pub[BlockSize];
        unsigned long code = 0;
        char text[WCrypt::ErrorTextSize] = "";
        EXPECT_FALSE(dh.generateKey(pub, code, text));
        EXPECT_NE(0u, code);
        EXPECT_EQ(0, std::strncmp(text, "error:", 6)) << text;
        EXPECT_FALSE(dh.generateKey(pub, code, nullptr));
        // Nothing to agree with afterwards.
        EXPECT_FALSE(dh.computeKey(pub, code, nullptr));
    }

    WCrypt::DiffieHellman dh;
    const Bytes g = generator16(0x07, 0x00);
    EXPECT_FALSE(dh.setParams(nullptr, g.data()));
    EXPECT_FALSE(dh.setParams(defaultModulus.data(), nullptr));
    unsigned long code = 0;
    EXPECT_FALSE(dh.generateKey(nullptr, code, nullptr));
    EXPECT_NE(0u, code);
}

TEST(DiffieHellmanTest, ComputeKeyRefusesDegeneratePeerKeysAndMissingState) {
    const Bytes p(WCrypt::DiffieHellman::DefaultModulus, WCrypt::DiffieHellman::DefaultModulus + BlockSize);
    Bytes pMinus1 = p;
    pMinus1[15] -= 1;  // the default modulus ends in 0xcd
    uint8_t peerPub[BlockSize];
    unsigned long code = 0;
    WCrypt::DiffieHellman peer;
    ASSERT_TRUE(peer.generateKey(peerPub, code, nullptr));

    WCrypt::DiffieHellman fresh;
    EXPECT_FALSE(fresh.computeKey(peerPub, code, nullptr));  // no private key yet
    EXPECT_NE(0u, code);

    WCrypt::DiffieHellman dh;
    uint8_t pub[BlockSize];
    ASSERT_TRUE(dh.generateKey(pub, code, nullptr));
    for (const Bytes& bad : {Bytes(BlockSize, 0), hex("00000000000000000000000000000001"), pMinus1, p,
                             Bytes(BlockSize, 0xff)}) {
        code = 0;
        char text[WCrypt::ErrorTextSize] = "";
        EXPECT_FALSE(dh.computeKey(bad.data(), code, text));
        EXPECT_NE(0u, code);
        EXPECT_NE(std::string::npos, std::string(text).find("invalid public key")) << text;
    }
    EXPECT_FALSE(dh.computeKey(nullptr, code, nullptr));
    uint8_t out[BlockSize];
    EXPECT_FALSE(dh.encryptBlock(kFipsPlain.data(), out));

    // The refusals kept the private key: a good peer key still agrees.
    ASSERT_TRUE(dh.computeKey(peerPub, code, nullptr));
    ASSERT_TRUE(peer.computeKey(pub, code, nullptr));

    dh.cleanup();
    EXPECT_FALSE(dh.computeKey(peerPub, code, nullptr));
    EXPECT_FALSE(dh.generateKey(pub, code, nullptr));
    EXPECT_FALSE(dh.decryptBlock(kFipsPlain.data(), out));
    EXPECT_TRUE(dh.init());
    EXPECT_TRUE(dh.generateKey(pub, code, nullptr));
}

TEST(DiffieHellmanTest, ResetReturnsToTheDefaultParameters) {
    const DhParams other = goodParams()[1];
    WCrypt::DiffieHellman a, b;
    ASSERT_TRUE(a.setParams(other.modulus.data(), other.generator.data()));
    ASSERT_TRUE(a.reset());

    uint8_t pubA[BlockSize], pubB[BlockSize], cipherA[BlockSize], cipherB[BlockSize];
    unsigned long code = 0;
    ASSERT_TRUE(a.generateKey(pubA, code, nullptr));
    ASSERT_TRUE(b.generateKey(pubB, code, nullptr));
    ASSERT_TRUE(a.computeKey(pubB, code, nullptr));
    ASSERT_TRUE(b.computeKey(pubA, code, nullptr));
    ASSERT_TRUE(a.encryptBlock(kFipsPlain.data(), cipherA));
    ASSERT_TRUE(b.encryptBlock(kFipsPlain.data(), cipherB));
    EXPECT_EQ(block(cipherA), block(cipherB));
}

// -------------------------------------------------------------------- RSA

std::string oaepEncrypt(EVP_PKEY* key, const Bytes& message) {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        return {};
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &length, message.data(),
                         message.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

// One key pair for the whole suite: generating one takes a while.
class RsaOaepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_rsa = new WCrypt::RSAOaep;
        s_rsa->ensureKeyReady(true);
    }
    static void TearDownTestSuite() {
        delete s_rsa;
        s_rsa = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_rsa->hasKey()); }

    // A session key message: anything in front, the AES-256 key at the end.
    static Bytes sessionMessage(std::size_t prefix) {
        Bytes message;
        message.reserve(prefix + kFipsKey256.size());
        message.resize(prefix, 0xa5);
        message.insert(message.end(), kFipsKey256.begin(), kFipsKey256.end());
        return message;
    }
    static void expectFipsSessionKey() {
        uint8_t out[BlockSize];
        ASSERT_TRUE(s_rsa->isSessionKeyReady());
        ASSERT_TRUE(s_rsa->decryptBlock(kFipsCipher256.data(), out));
        EXPECT_EQ(kFipsPlain, block(out));
    }

    static WCrypt::RSAOaep* s_rsa;
};
WCrypt::RSAOaep* RsaOaepTest::s_rsa = nullptr;

TEST_F(RsaOaepTest, KeyPairIsRsa2048WithExponent65537AndItsPemIsEncrypted) {
    Bytes e, n;
    ASSERT_TRUE(s_rsa->getPublicKey(e, n));
    EXPECT_EQ(hex("010001"), e);
    ASSERT_EQ(256u, n.size());
    EXPECT_NE(0, n[0] & 0x80);
    WCrypt::KeyPtr key = s_rsa->getKey();
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key.get()));
    // Asking again keeps the key.
    EXPECT_TRUE(s_rsa->ensureKeyReady(true));
    EXPECT_EQ(key.get(), s_rsa->getKey().get());

    const std::string passphrase = "a pass phrase of thirty-two byte";
    std::string pem;
    ASSERT_TRUE(WCrypt::RSAKeyGenThread::writeEncryptedPem(key.get(), passphrase, &pem));
    const std::string begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";
    const std::string end = "-----END ENCRYPTED PRIVATE KEY-----\n";
    ASSERT_GT(pem.size(), begin.size() + end.size());
    EXPECT_EQ(begin, pem.substr(0, begin.size()));
    EXPECT_EQ(end, pem.substr(pem.size() - end.size()));

    // PKCS#8 with the cipher's object identifier (aes-256-cfb, 2.16.840.1.101.3.4.1.44).
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    char *name = nullptr, *header = nullptr;
    unsigned char* der = nullptr;
    long derLength = 0;
    ASSERT_EQ(1, PEM_read_bio(bio.get(), &name, &header, &der, &derLength));
    const std::string derText(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derLength));
    const Bytes oid = hex("060960864801650304012c");
    EXPECT_NE(std::string::npos, derText.find(std::string(oid.begin(), oid.end())));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);

    auto readBack = [&](const std::string& with) {
        std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        return WCrypt::KeyPtr(
            PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>(with.c_str())));
    };
    WCrypt::KeyPtr back = readBack(passphrase);
    ASSERT_TRUE(back);
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), back.get()));
    EXPECT_FALSE(readBack("a wrong pass phrase"));
    ERR_clear_error();

    EXPECT_FALSE(WCrypt::RSAKeyGenThread::writeEncryptedPem(nullptr, passphrase, &pem));
}

TEST_F(RsaOaepTest, SessionKeyIsTheLastThirtyTwoBytesOfThePlainText) {
    WCrypt::KeyPtr key = s_rsa->getKey();
    for (std::size_t prefix : {0u, 16u, 100u}) {
        SCOPED_TRACE(prefix);
        const std::string cipher = oaepEncrypt(key.get(), sessionMessage(prefix));
        ASSERT_EQ(256u, cipher.size());
        ASSERT_EQ(0, s_rsa->calculateSharedKey(cipher));
        expectFipsSessionKey();
    }

    // The host never encrypts, and reset leaves the session key alone.
    uint8_t out[BlockSize];
    EXPECT_FALSE(s_rsa->encryptBlock(kFipsPlain.data(), out));
    EXPECT_TRUE(s_rsa->reset());
    expectFipsSessionKey();
    EXPECT_FALSE(s_rsa->decryptBlock(nullptr, out));
}

TEST_F(RsaOaepTest, CipherTextThatDoesNotDecryptLeavesNoSessionKey) {
    WCrypt::KeyPtr key = s_rsa->getKey();
    const std::string good = oaepEncrypt(key.get(), sessionMessage(8));
    ASSERT_EQ(256u, good.size());
    std::string flipped = good;
    flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
    const std::string allOnes(256, '\xff');  // above the modulus

    struct Case {
        const char* name;
        std::string cipher;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"one byte short", good.substr(0, 255)},
        {"one byte long", good + '\0'},
        {"flipped bit", flipped},
        {"above the modulus", allOnes},
        {"not OAEP", std::string(256, '\x01')},
        {"session key of 31 bytes", oaepEncrypt(key.get(), Bytes(31, 0x42))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, s_rsa->calculateSharedKey(good));
        EXPECT_EQ(-1, s_rsa->calculateSharedKey(c.cipher));
        EXPECT_FALSE(s_rsa->isSessionKeyReady());
        uint8_t out[BlockSize];
        std::memset(out, 0x5a, sizeof(out));
        EXPECT_FALSE(s_rsa->decryptBlock(kFipsCipher256.data(), out));
        EXPECT_EQ(Bytes(BlockSize, 0x5a), block(out));
    }
    // A good one afterwards installs the key again.
    ASSERT_EQ(0, s_rsa->calculateSharedKey(good));
    expectFipsSessionKey();
}

TEST(RsaOaepLifecycleTest, OnlyAWaitTakesTheKeyAndConcurrentWaitersShareOne) {
    WCrypt::RSAOaep rsa;
    uint8_t out[BlockSize];
    Bytes e, n;
    EXPECT_FALSE(rsa.hasKey());
    EXPECT_FALSE(rsa.getPublicKey(e, n));
    EXPECT_EQ(-1, rsa.calculateSharedKey(std::string(256, '\x01')));
    EXPECT_FALSE(rsa.decryptBlock(kFipsPlain.data(), out));

    // Without wait the key stays unset, however far the generation has got.
    EXPECT_TRUE(rsa.ensureKeyReady(false));
    EXPECT_TRUE(rsa.ensureKeyReady(false));
    EXPECT_FALSE(rsa.hasKey());
    EXPECT_FALSE(rsa.getKey());

    std::vector<EVP_PKEY*> seen(4, nullptr);
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        waiters.emplace_back([&rsa, &seen, i] {
            rsa.ensureKeyReady(true);
            seen[i] = rsa.getKey().get();
        });
    }
    for (std::thread& t : waiters)
        t.join();
    ASSERT_TRUE(rsa.hasKey());
    const WCrypt::KeyPtr key = rsa.getKey();
    for (EVP_PKEY* k : seen)
        EXPECT_EQ(key.get(), k);
    EXPECT_TRUE(rsa.getPublicKey(e, n));
    EXPECT_EQ(256u, n.size());
}

TEST(RsaKeyGenThreadTest, GeneratesOneKeyThatIsHandedOverOnce) {
    WCrypt::RSAKeyGenThread thread;
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.waitFinished(120000));
    EXPECT_FALSE(thread.hasFailed());
    WCrypt::KeyPtr key = thread.getKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key.get()));
    EXPECT_FALSE(thread.getKey());
    // Nothing left to save once the key is taken.
    EXPECT_FALSE(thread.saveKey());
    thread.join();
}

TEST(RsaKeyGenThreadTest, ReadsItsTwoFlagsFromTheConfiguration) {
    ConfigSandbox sandbox;
    struct Case {
        const char* text;
        bool ephemeral;
        bool printStatus;
    } cases[] = {
        {"Other = 1\n", false, false},
        {"RSAKeyEphemeral = 1\n", true, false},
        {"RSAKeyEphemeral = 0\nPrintStatusInfo = 2 * 3\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WCrypt::RSAKeyGenThread thread;
        thread.setConfig(PadConfig(c.text, nullptr, nullptr));
        EXPECT_EQ(c.ephemeral, thread.isEphemeral());
        EXPECT_EQ(c.printStatus, thread.printsStatusInfo());
        // Never started: nothing to wait for, and destruction is safe.
        EXPECT_FALSE(thread.waitFinished(0));
    }

    // A missing or unreadable key leaves the flag as it was.
    WCrypt::RSAKeyGenThread thread;
    thread.setConfig(PadConfig("RSAKeyEphemeral = 1\nPrintStatusInfo = 1\n", nullptr, nullptr));
    thread.setConfig(PadConfig("RSAKeyEphemeral = yes\n", nullptr, nullptr));
    EXPECT_TRUE(thread.isEphemeral());
    EXPECT_TRUE(thread.printsStatusInfo());
}

}  // namespace
