/*
 * Provides OpenSSL-based cryptography: a one-block AES-ECB cipher (AesBlock) and two ways to give
 * it a key. RSAOaep, a single process-wide instance, runs RSAKeyGenThread to generate an RSA key
 * in the background and hands out its public exponent and modulus. It then decrypts an
 * OAEP-wrapped session key and installs the key's last SessionKeySize bytes into its AesBlock.
 * DiffieHellman instead draws a private exponent over a small modulus, publishes a 16-byte public
 * value, and turns the value it shares with the peer into the AES key. Each class guards its state
 * with its own lock, and blocks are only decrypted once calculateSharedKey or computeKey has
 * installed a key.
 */
#include "device/WCrypt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>

#include "QXJCShared/lprintf.h"
#include "quorb/RandomSource.h"

namespace WCrypt {

namespace {

using Clock = std::chrono::steady_clock;

unsigned long msSince(Clock::time_point start) {
    return static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// These deleters let unique_ptr free OpenSSL objects on every return path.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Bytes that held a secret, wiped before they are freed.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t size) : m_bytes(size, 0) {}
    ~SecretBytes() { wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // Callable early to drop a secret at once; the second wipe in the destructor is harmless.
    void wipe() {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    uint8_t* data() { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// The saved key's pass phrase: 32 bytes, none of them zero.
const std::string kSavePassphrase = "Qk7#vR2m!Lp9zW4x@Tb6nH1c$Jd8fY3s";

// Entropy handed to OpenSSL's pool before a key is generated.
constexpr int kSeedBytes = 1023;
// Room for the key generator's error text.
constexpr std::size_t kKeyGenErrorText = 4000;

// A fresh private exponent is drawn until the public key fills 16 bytes;
// pathological pad parameters must not keep that going for ever.
constexpr int kMaxKeyAttempts = 1000;
constexpr int kMinPublicKeyBits = 121;
constexpr int kMaxPublicKeyBits = 128;

// Hands the oldest queued OpenSSL error back and empties the queue.
void takeError(unsigned long& errorCode, char* errorText) {
    // errorCode is 0 when nothing was queued. When errorText is given, it must hold ErrorTextSize
    // bytes.
    errorCode = ERR_get_error();
    if (errorText != nullptr)
        ERR_error_string_n(errorCode, errorText, ErrorTextSize);
    ERR_clear_error();
}

// Chooses the AES variant by key length in bytes. Any other length gives null, which makes setKey
// fail.
const EVP_CIPHER* aesEcbFor(std::size_t keyLength) {
    switch (keyLength) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

// Runs exactly one BlockSize block through a context prepared by AesBlock::setKey; a null context,
// meaning no key is set, fails. No final call is ever made, so the same context serves each
// following block.
bool oneBlock(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out) {
    if (ctx == nullptr || in == nullptr || out == nullptr)
        return false;
    // A failed update may have written part of a block: keep out untouched.
    uint8_t block[BlockSize];
    int produced = 0;
    const bool ok = EVP_CipherUpdate(ctx, block, &produced, in, static_cast<int>(BlockSize)) == 1 &&
                    produced == static_cast<int>(BlockSize);
    if (ok)
        std::memcpy(out, block, BlockSize);
    OPENSSL_cleanse(block, sizeof(block));
    return ok;
}

// Constructed before main, so that OpenSSL's own exit handler is registered
// before this object's destructor and thus runs after it.
RSAOaep g_rsaOaep;

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

void BignumClearFree::operator()(BIGNUM* number) const {
    BN_clear_free(number);
}

// ---------------------------------------------------------------- AesBlock

AesBlock::AesBlock() = default;
AesBlock::~AesBlock() = default;

// Clears first, so a failed call leaves no key, and encrypt and decrypt then fail.
bool AesBlock::setKey(const uint8_t* key, std::size_t length) {
    clear();
    const EVP_CIPHER* cipher = aesEcbFor(length);
    if (key == nullptr || cipher == nullptr)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> encrypt(EVP_CIPHER_CTX_new());
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> decrypt(EVP_CIPHER_CTX_new());
    if (!encrypt || !decrypt)
        return false;
    // Padding is turned off because, with padding on, a decryption context holds the last block
    // back for EVP_CipherFinal. oneBlock would then get no output.
    if (EVP_CipherInit_ex(encrypt.get(), cipher, nullptr, key, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_set_padding(encrypt.get(), 0) != 1 ||
        EVP_CipherInit_ex(decrypt.get(), cipher, nullptr, key, nullptr, 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(decrypt.get(), 0) != 1)
        return false;
    // The contexts are installed only after both have been fully set up.
    m_encrypt = std::move(encrypt);
    m_decrypt = std::move(decrypt);
    return true;
}

void AesBlock::clear() {
    // Freeing a context wipes its key schedule.
    m_encrypt.reset();
    m_decrypt.reset();
}

bool AesBlock::encrypt(const uint8_t* in, uint8_t* out) {
    return oneBlock(m_encrypt.get(), in, out);
}

bool AesBlock::decrypt(const uint8_t* in, uint8_t* out) {
    return oneBlock(m_decrypt.get(), in, out);
}

// --------------------------------------------------------- RSAKeyGenThread

RSAKeyGenThread::RSAKeyGenThread() = default;

RSAKeyGenThread::~RSAKeyGenThread() {
    // run() must not outlive the object it works on.
    join();
}

// A missing setting keeps the current value; any nonzero number turns the setting on.
void RSAKeyGenThread::setConfig(const PadConfig& config) {
    int value = 0;
    if (config.getValue("RSAKeyEphemeral", value) == 0)
        m_ephemeral = value != 0;
    if (config.getValue("PrintStatusInfo", value) == 0)
        m_printStatus = value != 0;
}

bool RSAKeyGenThread::isEphemeral() const {
    return m_ephemeral;
}

bool RSAKeyGenThread::printsStatusInfo() const {
    return m_printStatus;
}

// Moves the key out, so a second call returns null.
KeyPtr RSAKeyGenThread::getKey() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_key);
}

bool RSAKeyGenThread::hasFailed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

// 0xFFFFFFFF waits without limit. Any other value waits at most that many milliseconds and returns
// whether the thread finished by then.
bool RSAKeyGenThread::waitFinished(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms == 0xFFFFFFFFu) {
        m_finishedChanged.wait(lock, [this] { return m_finished; });
        return true;
    }
    return m_finishedChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_finished; });
}

// Stores the result and m_finished under the mutex, then wakes every waitFinished caller.
void RSAKeyGenThread::finish(bool failed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failed = failed;
    m_finished = true;
    m_finishedChanged.notify_all();
}

// Every path ends in finish, including early returns and caught exceptions, so waiters are always
// released. failed stays true unless a key was generated.
void RSAKeyGenThread::run() {
    static const char* const fn = "run";
    bool failed = true;
    try {
        lprintf(5, "%s()\n", fn);
        quorb::RandomSource random;
        if (!random.open()) {
            lprintf(2, "%s(): initializing random generator failed\n", fn);
            finish(true);
            return;
        }
        const Clock::time_point start = Clock::now();
        SecretBytes seed(kSeedBytes);
        if (!random.read(seed.data(), seed.size())) {
            lprintf(2, "%s(): seeding OpenSSL failed\n", fn);
            finish(true);
            return;
        }
        // Credits all seed bytes as entropy and wipes them as soon as OpenSSL has taken them.
        RAND_add(seed.data(), kSeedBytes, static_cast<double>(kSeedBytes));
        seed.wipe();

        unsigned int bits = KeyBits;
        unsigned int exponent = PublicExponent;
        // The parameters point to bits and exponent, so both must stay alive until
        // EVP_PKEY_CTX_set_params has run.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
            OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
            OSSL_PARAM_construct_end(),
        };
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* generated = nullptr;
        // If any step fails, generated stays null, which is reported below like a failed
        // generation.
        if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_params(ctx.get(), params) == 1)
            EVP_PKEY_generate(ctx.get(), &generated);
        KeyPtr key(generated);
        lprintf(5, "%s(): private key generation took %lu ms\n", fn, msSince(start));

        // Only the oldest queued error is logged; the queue is then emptied.
        if (!key) {
            const unsigned long code = ERR_get_error();
            char text[kKeyGenErrorText];
            ERR_error_string_n(code, text, sizeof(text));
            ERR_clear_error();
            lprintf(2, "%s(): SSL/TLS operation failed with error code %lu (%s)\n", fn, code, text);
        } else {
            {
                // The mutex is released before saveKey, which locks it again; std::mutex is not
                // recursive.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_key = std::move(key);
            }
            if (!m_ephemeral)
                saveKey();
            failed = false;
        }
    } catch (const std::exception& e) {
        lprintf(1, "%s(): caught exception: %s\n", fn, e.what());
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", fn);
    }
    finish(failed);
}

// Holds the mutex for the whole serialization, so getKey cannot move m_key out in the meantime.
bool RSAKeyGenThread::saveKey() {
    static const char* const fn = "saveKey";
    std::lock_guard<std::mutex> lock(m_mutex);
    lprintf(5, "%s(): Serializing key\n", fn);
    if (!writeEncryptedPem(m_key.get(), kSavePassphrase, nullptr)) {
        lprintf(2, "%s(): error serializing private key\n", fn);
        return false;
    }
    lprintf(5, "%s(): done Serializing key\n", fn);
    lprintf(5, "%s(): key saved\n", fn);
    return true;
}

bool RSAKeyGenThread::writeEncryptedPem(EVP_PKEY* key, const std::string& passphrase, std::string* pem) {
    // The PEM call takes the pass phrase length as an int, hence the INT_MAX bound.
    if (key == nullptr || passphrase.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return false;
    const bool written =
        PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cfb128(),
                                 reinterpret_cast<const unsigned char*>(passphrase.data()),
                                 static_cast<int>(passphrase.size()), nullptr, nullptr) == 1;
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);
    // pem, when given, receives the text only if the write succeeded.
    if (written && pem != nullptr && memory != nullptr)
        pem->assign(memory->data, memory->length);
    // The text goes with the memory BIO; nothing of it is kept.
    if (memory != nullptr && memory->data != nullptr)
        OPENSSL_cleanse(memory->data, memory->max);
    return written;
}

// ----------------------------------------------------------------- RSAOaep

RSAOaep::RSAOaep() {
    // Also registers OpenSSL's exit handler, which must run after this
    // object's destructor when the object has static storage.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
}

// Waits for the key thread before taking m_lock, because waitForKeyGeneration takes m_lock itself.
// The thread must also end before m_thread is destroyed.
RSAOaep::~RSAOaep() {
    waitForKeyGeneration();
    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    m_key.reset();
    m_thread.reset();
    m_aes.clear();
}

// The single process-wide instance, built before main.
RSAOaep& RSAOaep::instance() {
    return g_rsaOaep;
}

void RSAOaep::setConfig(const PadConfig& config) {
    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    if (&config != &m_config)
        m_config = config;
}

// Starts at most one generation thread per object. With wait set, it blocks until that thread ends
// and then takes its key. Without wait it returns before any key exists, so hasKey tells whether
// one is present.
bool RSAOaep::ensureKeyReady(bool wait) {
    static const char* const fn = "ensureKeyReady";
    bool startedNow = false;
    {
        std::lock_guard<quorb::CriticalSection> lock(m_lock);
        if (m_key)
            return true;
        if (!m_thread) {
            lprintf(5, "%s(%p): generating keys\n", fn, static_cast<void*>(this));
            auto thread = std::make_unique<RSAKeyGenThread>();
            thread->setConfig(m_config);
            if (!thread->start())
                lprintf(2, "%s(): cannot start the key generation thread\n", fn);
            m_thread = std::move(thread);
            startedNow = true;
        }
    }
    if (!wait)
        return true;

    const Clock::time_point start = Clock::now();
    if (startedNow)
        lprintf(5, "%s(): waiting for key generation to finish\n", fn);
    // Waiting happens outside m_lock, so hasKey, getKey and the other locked methods are not held
    // up for the length of a generation.
    waitForKeyGeneration();
    if (startedNow) {
        lprintf(5, "%s(): key generation finished\n", fn);
    } else {
        const unsigned long waited = msSince(start);
        // A wait is logged at level 3 only when it joined a generation started by another call and
        // took longer than 200 ms.
        if (waited > 200)
            lprintf(3, "%s(): waited %lu ms for key generation to finish\n", fn, waited);
    }

    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    // Another waiter may have taken the key already: never replace it by null.
    if (!m_key)
        m_key = m_thread->getKey();
    return true;
}

bool RSAOaep::hasKey() const {
    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    return m_key != nullptr;
}

KeyPtr RSAOaep::getKey() const {
    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    // Takes an extra reference, so the returned pointer frees only that one and stays valid if
    // m_key is reset later. Returns null when there is no key or the reference cannot be taken.
    if (!m_key || EVP_PKEY_up_ref(m_key.get()) != 1)
        return nullptr;
    return KeyPtr(m_key.get());
}

// Writes e and n as minimal big-endian bytes; an exponent of 65537, for example, gives the three
// bytes 01 00 01.
bool RSAOaep::getPublicKey(std::vector<uint8_t>& e, std::vector<uint8_t>& n) const {
    const KeyPtr key = getKey();
    if (!key)
        return false;
    BIGNUM* rawE = nullptr;
    BIGNUM* rawN = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &rawE) == 1 &&
                     EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &rawN) == 1;
    // Wrapped before the check so that a half-successful fetch is still freed.
    const BignumPtr numberE(rawE);
    const BignumPtr numberN(rawN);
    if (!got)
        return false;
    e.assign(static_cast<std::size_t>(BN_num_bytes(numberE.get())), 0);
    n.assign(static_cast<std::size_t>(BN_num_bytes(numberN.get())), 0);
    BN_bn2bin(numberE.get(), e.data());
    BN_bn2bin(numberN.get(), n.data());
    return true;
}

int RSAOaep::calculateSharedKey(const std::string& cipherText) {
    static const char* const fn = "calculateSharedKey";
    // Clears old errors so that any printed below come from this call.
    ERR_clear_error();

    // Every failure drops the session key, so decryptBlock refuses blocks until a new key has been
    // installed.
    auto fail = [this] {
        std::lock_guard<quorb::CriticalSection> lock(m_lock);
        m_sessionKeyReady = false;
        m_aes.clear();
        return -1;
    };

    const KeyPtr key = getKey();
    if (!key) {
        lprintf(1, "%s(): no RSA key\n", fn);
        return fail();
    }

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(cipherText.data());
    // The first EVP_PKEY_decrypt, with a null output, only reports the largest possible length.
    // The second call decrypts and sets length to the real plain-text length.
    bool decrypted = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                     EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, cipherText.size()) == 1;
    SecretBytes plain(decrypted ? length : 0);
    if (decrypted)
        decrypted = EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, in, cipherText.size()) == 1;
    if (!decrypted) {
        lprintf(1, "%s(): decryption failed\n", fn);
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio) {
            ERR_print_errors(bio.get());
            char* text = nullptr;
            long textLength = BIO_get_mem_data(bio.get(), &text);
            if (text == nullptr || textLength < 0)
                textLength = 0;
            while (textLength > 0 && text[textLength - 1] == '\n')
                --textLength;
            // The BIO's text is not NUL-terminated.
            lprintf(3, "%s(): decryption errors: %.*s\n", fn, static_cast<int>(textLength), text ? text : "");
        }
        ERR_clear_error();
        return fail();
    }
    // The plain text is the session key: only its length goes to the log.
    lprintf(5, "%s(): plaintext - %lu bytes\n", fn, static_cast<unsigned long>(length));
    // A plain text shorter than SessionKeySize cannot supply the key and is rejected.
    if (length < SessionKeySize) {
        lprintf(1, "%s(): session key too short (%lu < %lu bytes)\n", fn, static_cast<unsigned long>(length),
                static_cast<unsigned long>(SessionKeySize));
        return fail();
    }

    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    // The session key is the last SessionKeySize bytes; a 20-byte plain text with a 16-byte key
    // size uses bytes 4 to 19. setKey clears m_aes first, so a failure here leaves no key.
    if (!m_aes.setKey(plain.data() + (length - SessionKeySize), SessionKeySize)) {
        lprintf(1, "%s(): cannot install the session key\n", fn);
        m_sessionKeyReady = false;
        ERR_clear_error();
        return -1;
    }
    m_sessionKeyReady = true;
    return 0;
}

bool RSAOaep::isSessionKeyReady() const {
    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    return m_sessionKeyReady;
}

// Copies the pointer under m_lock and joins without holding it, so other methods stay usable
// during the join. m_joinLock lets only one caller join at a time.
void RSAOaep::waitForKeyGeneration() {
    RSAKeyGenThread* thread = nullptr;
    {
        std::lock_guard<quorb::CriticalSection> lock(m_lock);
        thread = m_thread.get();
    }
    // The thread object lives until this object's destructor.
    if (thread != nullptr) {
        std::lock_guard<std::mutex> join(m_joinLock);
        thread->join();
    }
}

bool RSAOaep::decryptBlock(const uint8_t* in, uint8_t* out) {
    std::lock_guard<quorb::CriticalSection> lock(m_lock);
    // Refuses blocks until calculateSharedKey has succeeded.
    return m_sessionKeyReady && m_aes.decrypt(in, out);
}

bool RSAOaep::encryptBlock(const uint8_t*, uint8_t*) {
    return false;
}

bool RSAOaep::reset() {
    return true;
}

// ----------------------------------------------------------- DiffieHellman

const uint8_t DiffieHellman::DefaultModulus[BlockSize] = {0x7f, 0xb2, 0xcb, 0x9b, 0x50, 0x19, 0x19, 0x7b,
                                                          0xc5, 0x98, 0x26, 0xc2, 0xbb, 0x87, 0x69, 0xcd};
const uint8_t DiffieHellman::DefaultGenerator[BlockSize] = {0x07, 0x00};

// Starts with the default parameters and no private key.
DiffieHellman::DiffieHellman() {
    std::lock_guard<std::mutex> lock(m_mutex);
    initLocked();
}

DiffieHellman::~DiffieHellman() {
    std::lock_guard<std::mutex> lock(m_mutex);
    cleanupLocked();
}

bool DiffieHellman::init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return initLocked();
}

void DiffieHellman::cleanup() {
    std::lock_guard<std::mutex> lock(m_mutex);
    cleanupLocked();
}

// Drops the private key and the AES key and restores the default parameters.
bool DiffieHellman::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    cleanupLocked();
    return initLocked();
}

bool DiffieHellman::setParams(const uint8_t* modulus, const uint8_t* generator) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return setParamsLocked(modulus, generator);
}

// The caller holds m_mutex. Cleaning up first ensures that no private key or AES key from earlier
// parameters survives.
bool DiffieHellman::initLocked() {
    cleanupLocked();
    return setParamsLocked(DefaultModulus, DefaultGenerator);
}

void DiffieHellman::cleanupLocked() {
    m_prime.reset();
    m_generator.reset();
    m_privateKey.reset();
    m_aes.clear();
}

// Reads BlockSize bytes of modulus but only the first two bytes of generator, both big-endian. On
// failure the parameters held before stay in place.
bool DiffieHellman::setParamsLocked(const uint8_t* modulus, const uint8_t* generator) {
    if (modulus == nullptr || generator == nullptr)
        return false;
    BignumPtr prime(BN_bin2bn(modulus, static_cast<int>(BlockSize), nullptr));
    BignumPtr base(BN_bin2bn(generator, 2, nullptr));
    if (!prime || !base)
        return false;
    m_prime = std::move(prime);
    m_generator = std::move(base);
    return true;
}

// Drops any earlier private key first, so a failed call leaves none and computeKey then refuses.
// Errors are raised on OpenSSL's queue and handed back by takeError; the queue is cleared at the
// start, so only this call's errors are reported.
bool DiffieHellman::generateKey(uint8_t* publicKey, unsigned long& errorCode, char* errorText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ERR_clear_error();
    m_privateKey.reset();

    bool ok = false;
    if (publicKey == nullptr) {
        ERR_raise(ERR_LIB_DH, ERR_R_PASSED_NULL_PARAMETER);
    } else if (!m_prime || !m_generator) {
        ERR_raise(ERR_LIB_DH, DH_R_NO_PARAMETERS_SET);
    } else if (BN_num_bits(m_prime.get()) < kMinPublicKeyBits) {
        // No public key could fill 16 bytes.
        ERR_raise(ERR_LIB_DH, DH_R_MODULUS_TOO_SMALL);
    } else if (BN_is_zero(m_generator.get()) || BN_is_one(m_generator.get())) {
        ERR_raise(ERR_LIB_DH, DH_R_BAD_GENERATOR);
    } else {
        BnCtxPtr ctx(BN_CTX_new());
        BignumPtr exponent(BN_new());
        BignumPtr pub(BN_new());
        if (ctx && exponent && pub) {
            int attempt = 0;
            for (; attempt < kMaxKeyAttempts; ++attempt) {
                // Each draw has exactly PrivateKeyBits bits, with the top bit set, and is odd.
                if (BN_rand(exponent.get(), PrivateKeyBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) != 1)
                    break;
                // Keeps the secret exponent on the constant-time path.
                BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
                if (BN_mod_exp(pub.get(), m_generator.get(), exponent.get(), m_prime.get(), ctx.get()) != 1)
                    break;
                const int bits = BN_num_bits(pub.get());
                // 121 to 128 bits is exactly the range that needs 16 bytes; a 120-bit value fits
                // in 15 bytes and is redrawn.
                if (bits >= kMinPublicKeyBits && bits <= kMaxPublicKeyBits) {
                    // Left-pads with zeros to BlockSize big-endian bytes.
                    ok = BN_bn2binpad(pub.get(), publicKey, static_cast<int>(BlockSize)) ==
                         static_cast<int>(BlockSize);
                    break;
                }
            }
            // Reached only when every attempt gave a public key of the wrong size. A failing BN
            // call breaks out earlier and leaves its own error.
            if (attempt == kMaxKeyAttempts)
                ERR_raise_data(ERR_LIB_DH, DH_R_BAD_GENERATOR, "no 16-byte public key in %d attempts",
                               kMaxKeyAttempts);
            // The exponent is kept only together with a public key that was handed out.
            if (ok)
                m_privateKey = std::move(exponent);
        }
    }
    takeError(errorCode, errorText);
    return ok;
}

bool DiffieHellman::computeKey(const uint8_t* peerPublicKey, unsigned long& errorCode, char* errorText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ERR_clear_error();

    bool ok = false;
    if (peerPublicKey == nullptr) {
        ERR_raise(ERR_LIB_DH, ERR_R_PASSED_NULL_PARAMETER);
    } else if (!m_prime || !m_generator) {
        ERR_raise(ERR_LIB_DH, DH_R_NO_PARAMETERS_SET);
    } else if (!m_privateKey) {
        ERR_raise(ERR_LIB_DH, DH_R_NO_PRIVATE_VALUE);
    } else {
        BnCtxPtr ctx(BN_CTX_new());
        BignumPtr peer(BN_bin2bn(peerPublicKey, static_cast<int>(BlockSize), nullptr));
        BignumPtr upper(BN_dup(m_prime.get()));
        BignumPtr shared(BN_new());
        // upper is the modulus minus 1, the upper bound for the range check below.
        if (ctx && peer && upper && shared && BN_sub_word(upper.get(), 1) == 1) {
            // 0, 1 and modulus - 1 (or above) would force a known shared value.
            if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), upper.get()) >= 0) {
                ERR_raise(ERR_LIB_DH, DH_R_INVALID_PUBKEY);
            } else if (BN_mod_exp(shared.get(), peer.get(), m_privateKey.get(), m_prime.get(), ctx.get()) == 1) {
                // The pad takes the shared value's minimal bytes from the start
                // of the key and leaves the rest zero.
                uint8_t secret[BlockSize] = {};
                // Unlike the public key, the shared value is not left-padded. A 15-byte value
                // fills secret[0..14], and secret[15] stays 0.
                if (BN_num_bytes(shared.get()) <= static_cast<int>(BlockSize)) {
                    BN_bn2bin(shared.get(), secret);
                    // ok becomes true only once an AES key of BlockSize bytes is installed;
                    // aesEcbFor accepts only 16, 24 or 32.
                    ok = m_aes.setKey(secret, BlockSize);
                }
                OPENSSL_cleanse(secret, sizeof(secret));
            }
        }
    }
    takeError(errorCode, errorText);
    return ok;
}

// Both methods fail until computeKey has installed a key, since AesBlock holds no context before
// then.
bool DiffieHellman::decryptBlock(const uint8_t* in, uint8_t* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aes.decrypt(in, out);
}

bool DiffieHellman::encryptBlock(const uint8_t* in, uint8_t* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aes.encrypt(in, out);
}

}  // namespace WCrypt
