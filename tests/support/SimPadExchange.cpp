/*
 * Plays the pad's side of the Diffie-Hellman and RSA key exchanges for a simulated pad. written()
 * takes each report the host sets: it stores parameters, the host's key or RSA key pieces, and
 * returns the states the next status reads should show. answer() builds the reports the host gets
 * from that stored state. Both lock mutex_ and then call the *Locked helpers, which expect the
 * lock to be held already. The setters shape delays, overrides and faults between exchanges.
 * encryptedPen needs the session key that an exchange leaves behind, so it has to come after one.
 */
#include "SimPadExchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace simpad {
namespace {

// Report ids handled below, then the report sizes and the two pad states that written() returns
// for status reads.
constexpr std::uint8_t kStatusReport = 0x03;
constexpr std::uint8_t kHostPublicKey = 0x13;
constexpr std::uint8_t kPadPublicKey = 0x14;
constexpr std::uint8_t kDhPrime = 0x1A;
constexpr std::uint8_t kDhBase = 0x1B;
constexpr std::uint8_t kImageEnd = 0x27;
constexpr std::uint8_t kCrypto = 0x40;
constexpr std::uint8_t kEncryptionStatus = 0x50;
// A crypto answer is 4 header bytes plus one 64-byte chunk of cipher text: 4 + 64 = 68,
// zero-filled when the chunk is shorter.
constexpr std::size_t kCryptoReport = 68;
constexpr std::size_t kCryptoChunk = 64;
constexpr std::size_t kStatusReportLength = 17;
constexpr std::uint8_t kCalculating = 3;
constexpr std::uint8_t kWaitForImage = 1;

// Deleters that let std::unique_ptr release each OpenSSL object on every path, including the
// throws from require. BN_clear_free also wipes the number, which covers the private exponent and
// the shared value.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Reads n big-endian bytes as an unsigned number, so leading zero bytes add nothing: a 16-byte
// block holding a 72-bit value becomes that value. Callers check for a null result.
Bn fromBytes(const std::uint8_t* bytes, std::size_t n) {
  return Bn(BN_bin2bn(bytes, static_cast<int>(n), nullptr));
}

// Turns a failed OpenSSL step into std::runtime_error, so a test stops with a message instead of
// carrying on with a wrong key.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("simulated pad crypto: ") + what);
}

// 2^128 - 159, a prime.
const SimPadExchange::Block kDefaultPrime = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x61};

// The ten sample bytes of a 0x34 report: state and pressure, x, y, timestamp, sequence.
Bytes sampleBytes(const PenSample& s) {
  // Dropping the first byte, the report id, leaves the sample bytes that encryptedPen copies into
  // its plain block.
  const Bytes r = penReport(0x34, s);
  return Bytes(r.begin() + 1, r.end());
}

}  // namespace

SimPadExchange::SimPadExchange() : prime_(kDefaultPrime) {
  // An odd exponent of exactly 72 bits, as the pad draws it.
  Bn y(BN_new());
  require(y && BN_rand(y.get(), 72, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1, "private key");
  // BN_bn2binpad left-pads to 16 bytes, so the 9 bytes of a 72-bit value sit at the end behind 7
  // zero bytes; any return other than 16 throws.
  require(BN_bn2binpad(y.get(), privateKey_.data(), static_cast<int>(privateKey_.size())) == 16,
          "private key bytes");
}

SimPadExchange::~SimPadExchange() = default;

// Takes effect on the next answer or exchange. A session key that was already agreed stays as it
// is.
void SimPadExchange::setDhParameters(const Block& prime, std::uint16_t base) {
  std::lock_guard<std::mutex> lock(mutex_);
  prime_ = prime;
  base_ = base;
}

// Read by written() after a host public key or a base write, to size the run of calculating
// states.
void SimPadExchange::setCalculatingReads(unsigned reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  calculatingReads_ = reads;
}

// While this is set, padPublicKeyLocked returns this block as it is and ignores the prime, the
// base and the private key.
void SimPadExchange::overridePadPublicKey(std::optional<Block> key) {
  std::lock_guard<std::mutex> lock(mutex_);
  padKeyOverride_ = key;
}

// Copied into statusReadsLeft_ at each key-generation request, so a change affects only later
// requests.
void SimPadExchange::setUnansweredStatusReads(unsigned reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  unansweredStatusReads_ = reads;
}

void SimPadExchange::setRsaStatus(std::array<std::uint8_t, 3> status) {
  std::lock_guard<std::mutex> lock(mutex_);
  rsaStatus_ = status;
}

// Checked only while the cipher text is made, so it must be set before the key-generation write.
void SimPadExchange::spoilCipherText(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  spoil_ = on;
}

void SimPadExchange::setBusyReadsAfterImage(unsigned reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  busyReadsAfterImage_ = reads;
}

// True after a successful agreement, or after any RSA request, even one whose encryption failed. A
// failed agreement clears the key and makes this false.
bool SimPadExchange::hasSessionKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sessionKey_.empty();
}

Bytes SimPadExchange::sessionKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionKey_;
}

Bytes SimPadExchange::rsaExponent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rsaExponent_;
}

Bytes SimPadExchange::rsaModulus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rsaModulus_;
}

// Counts every type-5 crypto write, including those that produced no cipher text.
unsigned SimPadExchange::keyRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keyRequests_;
}

// One entry per status read that should show the state. A count of zero gives an empty list, so no
// state is shown.
std::vector<std::uint8_t> SimPadExchange::states(unsigned count, std::uint8_t state) const {
  return std::vector<std::uint8_t>(count, state);
}

// Returns g^y mod p as 16 big-endian bytes, left-padded by BN_bn2binpad, unless an override is
// set. A zero prime gives an all-zero block without any arithmetic.
SimPadExchange::Block SimPadExchange::padPublicKeyLocked() const {
  if (padKeyOverride_) return *padKeyOverride_;
  Block out{};
  Bn p = fromBytes(prime_.data(), prime_.size());
  if (BN_is_zero(p.get())) return out;  // a pad without encryption has no key
  // The 16-bit base is split big-endian, as the base report carries it: base 0x0105 gives bytes 01
  // 05.
  const std::uint8_t baseBytes[2] = {static_cast<std::uint8_t>(base_ >> 8), static_cast<std::uint8_t>(base_)};
  Bn g = fromBytes(baseBytes, 2);
  Bn y = fromBytes(privateKey_.data(), privateKey_.size());
  Bn pub(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  require(p && g && y && pub && ctx && BN_mod_exp(pub.get(), g.get(), y.get(), p.get(), ctx.get()) == 1,
          "public key");
  require(BN_bn2binpad(pub.get(), out.data(), static_cast<int>(out.size())) == 16, "public key bytes");
  return out;
}

// Computes host^y mod p, where host is bytes 1 to 16 of the written report; the caller has already
// checked for at least 17 bytes. A zero prime or any OpenSSL failure clears the key instead of
// throwing, so hasSessionKey() then reports false.
void SimPadExchange::agreeLocked(const Bytes& report) {
  Bn p = fromBytes(prime_.data(), prime_.size());
  Bn host = fromBytes(report.data() + 1, 16);
  Bn y = fromBytes(privateKey_.data(), privateKey_.size());
  Bn shared(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!p || BN_is_zero(p.get()) || !host || !y || !shared || !ctx ||
      BN_mod_exp(shared.get(), host.get(), y.get(), p.get(), ctx.get()) != 1) {
    sessionKey_.clear();
    return;
  }
  // The shared value's minimal big-endian bytes start the key; the rest stays zero.
  Bytes key(16, 0);
  // BN_bn2bin writes only the minimal bytes, at most 16 since the result is below the 16-byte
  // prime: a shared value 0x0102 gives key 01 02 followed by 14 zeros.
  BN_bn2bin(shared.get(), key.data());
  sessionKey_ = key;
}

// Makes a 48-byte random message, keeps its last 32 bytes as the AES-256 session key, and encrypts
// the whole message with OAEP under the host's RSA public key. The request count, the busy count
// and the old cipher text are reset first. Because of that order, a failed encryption still leaves
// a new key, but no chunk to read.
void SimPadExchange::makeRsaSessionLocked() {
  ++keyRequests_;
  statusReadsLeft_ = unansweredStatusReads_;
  cipherText_.clear();
  Bytes message(48);
  require(RAND_bytes(message.data(), static_cast<int>(message.size())) == 1, "session key");
  // The key is set before any RSA work, so it exists even when no cipher text can be made.
  sessionKey_.assign(message.end() - 32, message.end());

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  Bn n = fromBytes(rsaModulus_.data(), rsaModulus_.size());
  Bn e = fromBytes(rsaExponent_.data(), rsaExponent_.size());
  require(build && n && e && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1,
          "RSA parameters");
  // Builds an RSA public key from the exponent and modulus pieces the host wrote, through
  // OpenSSL's parameter builder. If this fails, the function returns early and leaves cipherText_
  // empty.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return;  // no usable public key: nothing to send
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The first EVP_PKEY_encrypt call, with a null output, only reports the buffer size. The second
  // call fills the buffer and may lower length, hence the resize.
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return;
  }
  Bytes cipher(length);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, message.data(), message.size()) != 1) return;
  cipher.resize(length);
  // Flipping one bit of byte 100 makes OAEP decryption fail for the host. Cipher text of 100 bytes
  // or fewer is left unchanged.
  if (spoil_ && cipher.size() > 100) cipher[100] ^= 0x01;
  cipherText_ = cipher;
}

// Answers a crypto read with the chunk chosen by the last type-4 write. Example: with 256 bytes of
// cipher text, chunk 3 gives offset 192 and n = 64. Chunk 4 gives offset 256 and n = 0, an empty
// chunk with length byte 0. With no cipher text the read gets no answer.
std::optional<Bytes> SimPadExchange::cryptoChunkLocked() const {
  if (cipherText_.empty()) return std::nullopt;
  const std::size_t offset = std::size_t{selectedChunk_} * kCryptoChunk;
  const std::size_t n = offset < cipherText_.size() ? std::min(kCryptoChunk, cipherText_.size() - offset) : 0;
  Bytes r{kCrypto, 0x04, selectedChunk_, static_cast<std::uint8_t>(n)};
  r.insert(r.end(), cipherText_.begin() + static_cast<std::ptrdiff_t>(offset),
           cipherText_.begin() + static_cast<std::ptrdiff_t>(offset + n));
  r.resize(kCryptoReport, 0);
  return r;
}

// Each read while statusReadsLeft_ is positive uses one up and goes unanswered. After that, every
// read returns the configured status bytes, zero-padded to 17 bytes.
std::optional<Bytes> SimPadExchange::statusLocked() {
  if (statusReadsLeft_ > 0) {
    --statusReadsLeft_;
    return std::nullopt;  // busy: the pad does not answer, the read fails
  }
  Bytes r{kEncryptionStatus, 0x01, 0x01, 0x00, rsaStatus_[0], rsaStatus_[1], rsaStatus_[2], 0x00};
  r.resize(kStatusReportLength, 0);
  return r;
}

// Answers only the prime, base, pad public key, crypto and encryption status ids. Any other id
// returns nullopt.
std::optional<Bytes> SimPadExchange::answer(std::uint8_t reportId) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (reportId) {
    case kDhPrime: {
      Bytes r{kDhPrime};
      r.insert(r.end(), prime_.begin(), prime_.end());
      return r;
    }
    case kDhBase:
      return Bytes{kDhBase, static_cast<std::uint8_t>(base_ >> 8), static_cast<std::uint8_t>(base_)};
    case kPadPublicKey: {
      const Block key = padPublicKeyLocked();
      Bytes r{kPadPublicKey};
      r.insert(r.end(), key.begin(), key.end());
      return r;
    }
    case kCrypto:
      return cryptoChunkLocked();
    case kEncryptionStatus:
      return statusLocked();
    default:
      return std::nullopt;
  }
}

// Returns the states the following status reads should show; an empty list means none. A report
// too short for its id is ignored.
std::vector<std::uint8_t> SimPadExchange::written(const Bytes& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = report.size();
  switch (report[0]) {
    case kHostPublicKey:
      if (n < 17) return {};
      agreeLocked(report);
      return states(calculatingReads_, kCalculating);
    case kDhPrime:
      // Unlike a base write, a prime write returns no calculating states. A prime write shorter
      // than 17 bytes changes nothing.
      if (n >= 17) std::copy_n(report.begin() + 1, 16, prime_.begin());
      return {};
    case kDhBase:
      if (n < 3) return {};
      // The base is big-endian in bytes 1 and 2: bytes 05 00 give 0x0500.
      base_ = static_cast<std::uint16_t>(report[1] << 8 | report[2]);
      return states(calculatingReads_, kCalculating);
    case kImageEnd:
      return states(busyReadsAfterImage_, kWaitForImage);
    case kCrypto: {
      if (n < 4) return {};
      const std::uint8_t type = report[1];
      // Type 1 starts a new key upload by dropping earlier pieces. Type 2 appends one piece: byte
      // 2 picks the exponent (0) or the modulus (anything else), and byte 3 gives its length.
      if (type == 0x01) {
        rsaExponent_.clear();
        rsaModulus_.clear();
      } else if (type == 0x02) {
        // The length is capped at what the report holds: length 64 in a 68-byte report appends 64
        // bytes, while length 200 in a 20-byte report appends only 16.
        const std::size_t length = std::min<std::size_t>(report[3], n - 4);
        Bytes& into = report[2] == 0 ? rsaExponent_ : rsaModulus_;
        into.insert(into.end(), report.begin() + 4, report.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      } else if (type == 0x04) {
        // Type 4 picks the chunk that the next crypto reads return. Type 5 makes and encrypts a
        // new session key.
        selectedChunk_ = report[3];
      } else if (type == 0x05) {
        makeRsaSessionLocked();
      }
      return {};
    }
    case kStatusReport:
    default:
      return {};
  }
}

// Encrypts one 16-byte plain block with AES-ECB, without padding, under the session key. For 0x33
// the block holds one sample's ten bytes, then six zeros. For 0x10 and 0x31 it holds the session
// id, then the first six bytes of each sample.
Bytes SimPadExchange::encryptedPen(std::uint8_t reportId, std::uint32_t session, const PenSample& first,
                                   const PenSample& second) const {
  if (reportId != 0x10 && reportId != 0x31 && reportId != 0x33) {
    throw std::invalid_argument("not an encrypted pen-data report id");
  }
  // Fetched through sessionKey(), which takes the lock, so this const method works on a copy.
  const Bytes key = sessionKey();
  if (key.empty()) throw std::logic_error("no session key agreed");

  std::uint8_t plain[16] = {};
  const Bytes a = sampleBytes(first);
  const Bytes b = sampleBytes(second);
  if (reportId == 0x33) {
    std::copy(a.begin(), a.end(), plain);
  } else {
    // The session id is little-endian: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(session >> (8 * i));
    std::copy_n(a.begin(), 6, plain + 4);
    std::copy_n(b.begin(), 6, plain + 10);
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // A 32-byte key comes from RSA and selects AES-256. Any other length, 16 from Diffie-Hellman,
  // selects AES-128.
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
  std::uint8_t block[16];
  int produced = 0;
  require(ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_EncryptUpdate(ctx.get(), block, &produced, plain, 16) == 1 && produced == 16,
          "pen data");

  Bytes r{reportId};
  r.insert(r.end(), block, block + 16);
  if (reportId == 0x31) {
    // The timestamps follow the block in plain.
    r.insert(r.end(), a.begin() + 6, a.begin() + 8);
    r.insert(r.end(), b.begin() + 6, b.begin() + 8);
  }
  return r;
}

}  // namespace simpad
