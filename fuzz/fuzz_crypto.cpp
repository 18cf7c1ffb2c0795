// The crypto objects fed what a pad may send: Diffie-Hellman parameters and
// public keys, RSA-OAEP cipher texts and session keys of any length. Whatever
// arrives, nothing is read or written out of bounds, nothing hangs, a failure
// is never reported as success, and an installed key decrypts what it
// encrypted.
//
// Input: byte 0 selects the mode; the rest is the mode's payload.
//   0: modulus (16), generator (16), pad public key (16), then blocks
//   1: a cipher text for the process-wide RSA key
//   2: a session-key message, encrypted here with the public key first
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "device/WCrypt.h"

namespace {

using WCrypt::BlockSize;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void fuzzDiffieHellman(const std::uint8_t* data, std::size_t size) {
    if (size < 3 * BlockSize) return;
    WCrypt::DiffieHellman dh;
    require(dh.setParams(data, data + BlockSize));
    std::uint8_t pub[BlockSize];
    unsigned long code = 0;
    char text[WCrypt::ErrorTextSize];
    if (dh.generateKey(pub, code, text)) {
        require(pub[0] != 0);
        require(std::memcmp(pub, data, BlockSize) < 0);
    } else {
        require(code != 0);
    }
    std::uint8_t in[BlockSize], out[BlockSize], back[BlockSize];
    const bool agreed = dh.computeKey(data + 2 * BlockSize, code, text);
    if (!agreed) require(code != 0);
    for (std::size_t at = 3 * BlockSize; at + BlockSize <= size; at += BlockSize) {
        std::memcpy(in, data + at, BlockSize);
        require(dh.encryptBlock(in, out) == agreed);
        require(dh.decryptBlock(out, back) == agreed);
        if (agreed) require(std::memcmp(in, back, BlockSize) == 0);
    }
}

void checkSession(WCrypt::RSAOaep& rsa, int result) {
    std::uint8_t in[BlockSize] = {}, out[BlockSize];
    require((result == 0) == rsa.isSessionKeyReady());
    require(rsa.decryptBlock(in, out) == (result == 0));
}

void fuzzCipherText(const std::uint8_t* data, std::size_t size) {
    WCrypt::RSAOaep& rsa = WCrypt::RSAOaep::instance();
    const int result = rsa.calculateSharedKey(std::string(reinterpret_cast<const char*>(data), size));
    require(result == 0 || result == -1);
    checkSession(rsa, result);
}

void fuzzSessionKey(const std::uint8_t* data, std::size_t size) {
    WCrypt::RSAOaep& rsa = WCrypt::RSAOaep::instance();
    WCrypt::KeyPtr key = rsa.getKey();
    require(key != nullptr);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                              EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data, size) != 1)
        return;
    std::string cipher(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&cipher[0]), &length, data, size) != 1) {
        ERR_clear_error();  // longer than OAEP carries
        return;
    }
    cipher.resize(length);
    const int result = rsa.calculateSharedKey(cipher);
    require(result == (size >= WCrypt::RSAOaep::SessionKeySize ? 0 : -1));
    checkSession(rsa, result);
    if (result != 0) return;
    // The session key is the message's last 32 bytes.
    WCrypt::AesBlock expected;
    require(expected.setKey(data + size - WCrypt::RSAOaep::SessionKeySize, WCrypt::RSAOaep::SessionKeySize));
    std::uint8_t plain[BlockSize] = {1, 2, 3}, cipherBlock[BlockSize], out[BlockSize];
    require(expected.encrypt(plain, cipherBlock));
    require(rsa.decryptBlock(cipherBlock, out));
    require(std::memcmp(plain, out, BlockSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WCrypt::RSAOaep::instance().ensureKeyReady(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    switch (data[0] % 3) {
    case 0:
        fuzzDiffieHellman(data + 1, size - 1);
        break;
    case 1:
        fuzzCipherText(data + 1, size - 1);
        break;
    default:
        fuzzSessionKey(data + 1, size - 1);
        break;
    }
    return 0;
}
