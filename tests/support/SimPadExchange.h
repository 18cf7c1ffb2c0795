// The pad's side of the key exchanges and of the display's readiness after an image, for
// tests. Plugged into a SimPad as its responder (SimPad::setResponder), it plays a pad with
// encryption:
//   Diffie-Hellman: it reports its prime, base and public key, and agrees the session key once
//     the host's public key arrives (AES-128: the shared value's minimal bytes first, zeros
//     behind);
//   RSA: it takes the host's public exponent and modulus, makes a session key when asked, sends
//     it encrypted to that key (OAEP) in 64-byte chunks and reports the encryption status
//     (AES-256: the session key's last 32 bytes);
// and it encrypts pen data with the agreed key. It uses OpenSSL directly, apart from the
// suite's own crypto code, so that a test compares two implementations.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "SimPad.h"

namespace simpad {

class SimPadExchange : public SimPadResponder {
 public:
  using Block = std::array<std::uint8_t, 16>;

  // A pad with a 128-bit prime and base 2, no calculating delays, RSA status zeros.
  SimPadExchange();
  ~SimPadExchange() override;
  SimPadExchange(const SimPadExchange&) = delete;
  SimPadExchange& operator=(const SimPadExchange&) = delete;

  // --- Diffie-Hellman ----------------------------------------------------------------------
  // What the pad reports as prime and base; a zero prime is a pad without encryption.
  void setDhParameters(const Block& prime, std::uint16_t base);
  // After the host's public key or a new base, this many status reads answer "calculating".
  void setCalculatingReads(unsigned reads);
  // Reported instead of the pad's own public key, so that no key can be agreed; nullopt ends it.
  void overridePadPublicKey(std::optional<Block> key);

  // --- RSA ----------------------------------------------------------------------------------
  // After the key-generation request, this many status reads go unanswered (the pad is busy).
  void setUnansweredStatusReads(unsigned reads);
  // The status bytes (report bytes 4 to 6) once the key is made; zeros mean success.
  void setRsaStatus(std::array<std::uint8_t, 3> status);
  // The cipher text sent is spoilt: it no longer decrypts under the host's key.
  void spoilCipherText(bool on);

  // --- Display ------------------------------------------------------------------------------
  // After the image end report, this many status reads answer "wait for image".
  void setBusyReadsAfterImage(unsigned reads);

  // --- What happened ------------------------------------------------------------------------
  bool hasSessionKey() const;
  // The AES key the pad encrypts with: 16 bytes (Diffie-Hellman) or 32 (RSA); empty before.
  Bytes sessionKey() const;
  // The host's RSA public key as it arrived.
  Bytes rsaExponent() const;
  Bytes rsaModulus() const;
  unsigned keyRequests() const;

  // Pen data encrypted with the session key: 0x10 (session id and two samples), 0x31 (the
  // same, the samples' timestamps in plain after the block) or 0x33 (one sample with timestamp
  // and sequence number, no session id). Throws std::logic_error without a session key and
  // std::invalid_argument for another id.
  Bytes encryptedPen(std::uint8_t reportId, std::uint32_t session, const PenSample& first,
                     const PenSample& second = {}) const;

  std::optional<Bytes> answer(std::uint8_t reportId) override;
  std::vector<std::uint8_t> written(const Bytes& report) override;

 private:
  std::vector<std::uint8_t> states(unsigned count, std::uint8_t state) const;
  Block padPublicKeyLocked() const;
  void agreeLocked(const Bytes& hostKey);
  void makeRsaSessionLocked();
  std::optional<Bytes> cryptoChunkLocked() const;
  std::optional<Bytes> statusLocked();

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  Block prime_{};
  std::uint16_t base_ = 2;
  Block privateKey_{};  // 72 bits, big-endian at the end
  std::optional<Block> padKeyOverride_;
  unsigned calculatingReads_ = 0;
  unsigned unansweredStatusReads_ = 0;
  unsigned statusReadsLeft_ = 0;
  std::array<std::uint8_t, 3> rsaStatus_{};
  bool spoil_ = false;
  unsigned busyReadsAfterImage_ = 0;
  Bytes rsaExponent_;
  Bytes rsaModulus_;
  Bytes cipherText_;
  std::uint8_t selectedChunk_ = 0;
  unsigned keyRequests_ = 0;
  Bytes sessionKey_;
};

}  // namespace simpad
