// Crypto objects behind the pad's encrypted pen data: the session key shared
// with the pad and the AES block cipher that decrypts each 16-byte block.
//
// RSAOaep: one process-wide RSA-2048 key pair (exponent 65537), generated once
// on a background RSAKeyGenThread; the pad sends a session key encrypted to
// it with OAEP, whose last 32 bytes become the AES-256 key. DiffieHellman: one
// object per device, agreement over the pad's 128-bit modulus with a 72-bit
// private exponent; the 16-byte shared value is the AES-128 key. Pen data is
// decrypted one block at a time with no chaining (ECB, no padding).
//
// All cryptography is OpenSSL libcrypto's. The key material owned here is
// wiped when it is dropped.
#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/PadConfig.h"
#include "quorb/CriticalSection.h"
#include "quorb/Thread.h"

namespace WCrypt {

// Every block, pen data and Diffie-Hellman value is this long.
constexpr std::size_t BlockSize = 16;
// Room for an OpenSSL error text, its NUL included.
constexpr std::size_t ErrorTextSize = 256;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const;
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
};
// Wipes the number before it frees it.
struct BignumClearFree {
    void operator()(BIGNUM* number) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;

// What the device decodes encrypted pen data with. Blocks are BlockSize bytes;
// in and out may be the same buffer but must not overlap otherwise.
class Algo {
public:
    Algo() = default;
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;
    virtual ~Algo() = default;

    // False, out untouched, while no session key is installed or for null.
    virtual bool decryptBlock(const uint8_t* in, uint8_t* out) = 0;
    virtual bool encryptBlock(const uint8_t* in, uint8_t* out) = 0;
    // Back to the state after construction.
    virtual bool reset() = 0;
};

// AES on single blocks with one key for both directions (ECB, no padding).
// Not locked: its owner serialises the calls.
class AesBlock {
public:
    AesBlock();
    ~AesBlock();
    AesBlock(const AesBlock&) = delete;
    AesBlock& operator=(const AesBlock&) = delete;

    // A key of 16, 24 or 32 bytes; anything else (or null) leaves no key.
    bool setKey(const uint8_t* key, std::size_t length);
    // Drops the key and its schedules.
    void clear();
    bool hasKey() const { return m_encrypt != nullptr; }

    // False, out untouched, without a key or for null.
    bool encrypt(const uint8_t* in, uint8_t* out);
    bool decrypt(const uint8_t* in, uint8_t* out);

private:
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> m_encrypt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> m_decrypt;
};

// Generates the host's RSA key pair on its own thread. The owner starts it,
// joins it (or waits for it) and takes the key with getKey; the destructor
// joins a thread still running and frees a key nobody took.
class RSAKeyGenThread : public quorb::Thread {
public:
    static constexpr unsigned KeyBits = 2048;
    static constexpr unsigned PublicExponent = 65537;

    RSAKeyGenThread();
    ~RSAKeyGenThread() override;

    // Reads "RSAKeyEphemeral" and "PrintStatusInfo"; a key that is missing
    // leaves its flag as it was. Call before start.
    void setConfig(const PadConfig& config);

    // Serialises the generated key as encrypted PEM into memory that is wiped
    // and freed again; false when there is no key or OpenSSL fails.
    bool saveKey();

    // The generated key, handed over once; null before the thread has ended,
    // after a failure, or when it was taken already.
    KeyPtr getKey();
    // True once run has ended (after start), false when the wait ran out.
    // Safe from any thread; 0xFFFFFFFF waits without limit.
    bool waitFinished(uint32_t ms);
    bool hasFailed() const;
    bool isEphemeral() const;
    bool printsStatusInfo() const;

    // The private key as PKCS#8 PEM encrypted with AES-256-CFB under the pass
    // phrase, into memory; the text is copied to pem when that is not null.
    static bool writeEncryptedPem(EVP_PKEY* key, const std::string& passphrase, std::string* pem);

protected:
    void run() override;

private:
    void finish(bool failed);

    mutable std::mutex m_mutex;
    std::condition_variable m_finishedChanged;
    bool m_finished = false;  // guarded by m_mutex
    bool m_failed = false;    // guarded by m_mutex
    KeyPtr m_key;             // guarded by m_mutex
    bool m_ephemeral = false;
    bool m_printStatus = false;
};

// The host side of the RSA exchange. The device uses instance(); further
// objects exist only where a test needs a fresh one.
class RSAOaep : public Algo {
public:
    // The AES-256 key is the decrypted session key's last this many bytes.
    static constexpr std::size_t SessionKeySize = 32;

    RSAOaep();
    // Waits for a key generation still running.
    ~RSAOaep() override;

    static RSAOaep& instance();

    // A copy for the key-generation thread, which reads it when it starts.
    void setConfig(const PadConfig& config);

    // Always true. Starts the key generation when none has started; with
    // wait, blocks until it has ended and takes its key. A key is generated
    // at most once per object: after a failed generation the key stays null.
    bool ensureKeyReady(bool wait);
    bool hasKey() const;
    // A new reference to the key pair, or null while none is held.
    KeyPtr getKey() const;
    // e and n as big-endian bytes of minimal length (3 and 256 bytes); false
    // while no key is held.
    bool getPublicKey(std::vector<uint8_t>& e, std::vector<uint8_t>& n) const;

    // Decrypts the pad's OAEP cipher text and installs the session key: 0, or
    // -1 (no key, not decryptable, or a session key under 32 bytes) with the
    // session key no longer ready.
    int calculateSharedKey(const std::string& cipherText);
    bool isSessionKeyReady() const;

    // Joins a key generation that was started; safe from several threads.
    void waitForKeyGeneration();

    // With the session key AES-256 decrypts one block.
    bool decryptBlock(const uint8_t* in, uint8_t* out) override;
    // The host never encrypts pen data: false.
    bool encryptBlock(const uint8_t* in, uint8_t* out) override;
    // The key pair outlives every exchange: nothing to do, true.
    bool reset() override;

private:
    // Guards every member below except m_joinLock.
    mutable quorb::CriticalSection m_lock;
    // Serialises joins, which happen outside m_lock.
    std::mutex m_joinLock;
    // Created once, then kept until destruction.
    std::unique_ptr<RSAKeyGenThread> m_thread;
    KeyPtr m_key;
    bool m_sessionKeyReady = false;
    AesBlock m_aes;
    PadConfig m_config;
};

// The host side of the Diffie-Hellman exchange, for one device. Locked, since
// encrypted reports may be decoded while an exchange runs.
class DiffieHellman : public Algo {
public:
    static constexpr int PrivateKeyBits = 72;
    // Public protocol constants until the device installs the pad's values.
    static const uint8_t DefaultModulus[BlockSize];
    // Only the first two bytes count: the value 0x0700.
    static const uint8_t DefaultGenerator[BlockSize];

    DiffieHellman();
    ~DiffieHellman() override;

    // Default parameters, no keys; false when OpenSSL fails.
    bool init();
    // Drops parameters and keys: generateKey and computeKey then fail.
    void cleanup();

    // modulus: 16 bytes big-endian; generator: 16 bytes, of which the first
    // two are the base, big-endian. False for null or when OpenSSL fails.
    bool setParams(const uint8_t* modulus, const uint8_t* generator);

    // A new private exponent of exactly 72 bits (odd) and the public key as 16
    // big-endian bytes with a non-zero first byte. On failure the OpenSSL
    // error code goes to errorCode and its text to errorText (ErrorTextSize
    // bytes, or null for none).
    bool generateKey(uint8_t* publicKey, unsigned long& errorCode, char* errorText);
    // Agrees the session key with the pad's 16-byte public key, which must
    // lie in 2 .. modulus - 2. The shared value's minimal big-endian bytes
    // start the 16-byte AES-128 key; what they leave free stays zero.
    bool computeKey(const uint8_t* peerPublicKey, unsigned long& errorCode, char* errorText);

    bool decryptBlock(const uint8_t* in, uint8_t* out) override;
    bool encryptBlock(const uint8_t* in, uint8_t* out) override;
    // cleanup, then init.
    bool reset() override;

private:
    bool initLocked();
    void cleanupLocked();
    bool setParamsLocked(const uint8_t* modulus, const uint8_t* generator);

    std::mutex m_mutex;  // guards every member below
    BignumPtr m_prime;
    BignumPtr m_generator;
    BignumPtr m_privateKey;
    AesBlock m_aes;
};

}  // namespace WCrypt
