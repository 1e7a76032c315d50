#pragma once
// The cryptography of the secure channel on OpenSSL's EVP interface: P-256 key agreement,
// SHA-256, HKDF-SHA-256 and AES-256-GCM with 128-bit tags. Every OpenSSL handle is owned by a
// unique_ptr, and every secret this side holds as plain bytes is wiped when it goes.
#include "common/result.hpp"
#include "protocol/bytes.hpp"

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace korvel::protocol {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Bytes that are wiped (OPENSSL_cleanse) when they go; move-only so no copy lingers.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the bytes over where they lie, so that no copy of them is left to wipe.
  explicit SecretBytes(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  void wipe();
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  ByteView view() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline constexpr std::size_t SHA256_LENGTH = 32;
inline constexpr std::size_t P256_PUBLIC_KEY_LENGTH = 65;
inline constexpr std::size_t P256_PRIVATE_KEY_LENGTH = 32;
inline constexpr std::size_t AES_KEY_LENGTH = 32;
inline constexpr std::size_t GCM_NONCE_LENGTH = 12;
inline constexpr std::size_t GCM_TAG_LENGTH = 16;

// Bytes from OpenSSL's secure random generator.
Result<Bytes> random_bytes(std::size_t count);

Bytes sha256(ByteView bytes);

// HKDF (RFC 5869) over SHA-256, extract and expand.
Result<SecretBytes> hkdf_sha256(ByteView key, ByteView salt, ByteView info, std::size_t length);

// One side's P-256 key pair for elliptic-curve Diffie-Hellman. The private key never leaves it;
// derive() may be called once, after which the private key is gone.
class EcdhKeyPair {
 public:
  static Result<EcdhKeyPair> generate();
  // A fixed key pair, for known-answer tests: the 32-byte private scalar and its 65-byte public
  // point, refused unless the two belong together.
  static Result<EcdhKeyPair> from_raw(ByteView private_key, ByteView public_key);

  // Uncompressed: 0x04, X, Y.
  const Bytes& public_key() const { return public_key_; }

  // The 32-byte X coordinate of the shared point with the peer's raw public key. Frees the own
  // private key whatever the outcome.
  Result<SecretBytes> derive(ByteView peer_public_key);

 private:
  EcdhKeyPair(PkeyPtr key, Bytes public_key) : key_(std::move(key)), public_key_(std::move(public_key)) {}
  PkeyPtr key_;
  Bytes public_key_;
};

// AES-256-GCM in one direction, with the key expanded inside OpenSSL's context and nowhere else.
class AesGcm {
 public:
  static Result<AesGcm> for_sealing(ByteView key);
  static Result<AesGcm> for_opening(ByteView key);

  // Appends the ciphertext and the 16-byte tag to `out`.
  Result<void> seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out);
  // The plaintext of ciphertext-and-tag, or a failure when it doesn't authenticate.
  Result<Bytes> open(ByteView nonce, ByteView aad, ByteView sealed);

 private:
  explicit AesGcm(CipherContextPtr context) : context_(std::move(context)) {}
  CipherContextPtr context_;
};

}  // namespace korvel::protocol
