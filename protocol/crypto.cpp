/*
 * Wraps OpenSSL's EVP calls for key agreement, hashing, key derivation and authenticated
 * encryption, and reports failures as Result values. Key pairs come from generate() or from_raw(),
 * and derive() checks the peer's point before it computes the shared secret. An AesGcm gets its
 * key once, at creation, and then needs just a nonce for each record. Contexts and keys sit in
 * owning pointers and secret outputs in SecretBytes, so an early return frees or wipes them.
 */
#include "protocol/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

namespace korvel::protocol {

// The header declares the OpenSSL types by name alone, so these deleters are defined here, where
// the library's own headers are included.
void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void CipherContextFree::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

namespace {

struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;
using KdfPtr = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfContextPtr = std::unique_ptr<EVP_KDF_CTX, KdfContextFree>;

// OpenSSL's name for the curve P-256.
constexpr char CURVE[] = "prime256v1";

// OSSL_PARAM takes non-const pointers even for what it only reads.
void* param_bytes(ByteView bytes) { return const_cast<std::uint8_t*>(bytes.data()); }

// OpenSSL can also encode a point in compressed form, so length and first byte are both checked:
// 0x04, then 32 bytes of X and 32 of Y, 65 in all.
Result<Bytes> raw_public_key(EVP_PKEY* key) {
  Bytes raw(P256_PUBLIC_KEY_LENGTH);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size(), &length) != 1 ||
      length != P256_PUBLIC_KEY_LENGTH || raw[0] != 0x04) {
    return Failure{"Could not export the public key"};
  }
  return raw;
}

// A P-256 key from OSSL_PARAMs; `selection` says whether it holds a private half.
Result<PkeyPtr> key_from_params(OSSL_PARAM* params, int selection) {
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // A missing context stops the chain before OpenSSL is called with it. `key` gets an owner only
  // after success.
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, selection, params) != 1) {
    return Failure{"Invalid public key point"};
  }
  return PkeyPtr(key);
}

Result<PkeyPtr> import_public_key(ByteView raw) {
  // Only the uncompressed form, as the raw key format of Web Crypto exchanges it.
  if (raw.size() != P256_PUBLIC_KEY_LENGTH || raw[0] != 0x04) return Failure{"Invalid public key point"};
  // The parameters point at the caller's bytes and at CURVE without copying them, so both must
  // last until the key is built. The length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(CURVE), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, param_bytes(raw), raw.size()),
      OSSL_PARAM_construct_end(),
  };
  auto key = key_from_params(params, EVP_PKEY_PUBLIC_KEY);
  if (!key) return key;
  // Decoding already refuses a point off the curve; the full check also refuses the identity.
  PkeyContextPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Failure{"Invalid public key point"};
  return key;
}

}  // namespace

// The old bytes are wiped first, because the vector's move would free their memory with the secret
// still in it. Without the self-check, assigning an object to itself would destroy its secret.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

// Overwrites the bytes but keeps the length, so size() and view() still cover the zeroed bytes.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes bytes(count);
  // RAND_bytes takes an int, so the count is checked before the cast could change it.
  if (count > INT_MAX || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    return Failure{"The random generator failed"};
  }
  return bytes;
}

Bytes sha256(ByteView bytes) {
  Bytes digest(SHA256_LENGTH);
  unsigned int length = 0;
  // SHA-256 of bytes in memory fails only when OpenSSL itself is broken.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) abort();
  return digest;
}

// No mode is set, so OpenSSL runs its default, extract followed by expand. HKDF yields at most 255
// blocks of the hash, here 255 * 32 = 8160 bytes, and a longer request fails.
Result<SecretBytes> hkdf_sha256(ByteView key, ByteView salt, ByteView info, std::size_t length) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Failure{"HKDF is not available"};
  KdfContextPtr context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return Failure{"HKDF is not available"};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // Holds the output from the start, so whatever a failed derivation wrote is wiped on return.
  SecretBytes out(length);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) return Failure{"HKDF failed"};
  return out;
}

// The public half is exported right away, so public_key() still works after derive() has used up
// the private key.
Result<EcdhKeyPair> EcdhKeyPair::generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CURVE));
  if (!key) return Failure{"Could not generate a key pair"};
  auto raw = raw_public_key(key.get());
  if (!raw) return Failure{raw.error()};
  return EcdhKeyPair(std::move(key), std::move(*raw));
}

Result<EcdhKeyPair> EcdhKeyPair::from_raw(ByteView private_key, ByteView public_key) {
  if (private_key.size() != P256_PRIVATE_KEY_LENGTH || public_key.size() != P256_PUBLIC_KEY_LENGTH ||
      public_key[0] != 0x04) {
    return Failure{"Bad key pair"};
  }
  // OSSL_PARAM_BLD turns the big-endian scalar into the native form OpenSSL expects. Only fixed
  // test keys come this way, so the parameters need no wiping of their own.
  struct BuildFree {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
  };
  struct ParamsFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
  };
  struct NumberFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
  };
  // BN_bin2bn reads the scalar as big-endian. The builder keeps a pointer to this number until
  // OSSL_PARAM_BLD_to_param() runs, so the number must live at least that long.
  std::unique_ptr<BIGNUM, NumberFree> scalar(
      BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BuildFree> build(OSSL_PARAM_BLD_new());
  if (!scalar || !build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, CURVE, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(), public_key.size()) !=
          1) {
    return Failure{"Bad key pair"};
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return Failure{"Bad key pair"};
  auto key = key_from_params(params.get(), EVP_PKEY_KEYPAIR);
  // Replaces the helper's message, which speaks of a public key point, with one that fits a key
  // pair.
  if (!key) return Failure{"Bad key pair"};
  PkeyContextPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  // Confirms that the public point is the one the private scalar produces; importing the two
  // halves doesn't by itself prove that.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return Failure{"Bad key pair"};
  return EcdhKeyPair(std::move(*key), Bytes(public_key.begin(), public_key.end()));
}

// Moving key_ into a local empties the member before anything can fail, so a malformed peer key
// uses up the pair too. A second call finds a null key and fails.
Result<SecretBytes> EcdhKeyPair::derive(ByteView peer_public_key) {
  // The private key serves exactly one derivation.
  PkeyPtr own = std::move(key_);
  if (!own) return Failure{"The key pair was already used"};
  auto peer = import_public_key(peer_public_key);
  if (!peer) return Failure{peer.error()};
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  SecretBytes shared(32);
  // Goes in as the buffer's capacity and comes back as the count written, which must be the full
  // 32 bytes.
  std::size_t length = shared.size();
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer->get()) != 1 ||
      EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != shared.size()) {
    return Failure{"Key agreement failed"};
  }
  return shared;
}

// Sets the cipher and key but no nonce, so the key is expanded once and seal() reuses it for each
// record.
Result<AesGcm> AesGcm::for_sealing(ByteView key) {
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (key.size() != AES_KEY_LENGTH || !context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return Failure{"Could not make the sealing key"};
  }
  return AesGcm(std::move(context));
}

// Prepares the context for decryption, which the decrypt calls in open() continue.
Result<AesGcm> AesGcm::for_opening(ByteView key) {
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (key.size() != AES_KEY_LENGTH || !context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return Failure{"Could not make the opening key"};
  }
  return AesGcm(std::move(context));
}

// The caller must never repeat a nonce under the same key, since GCM then loses both secrecy and
// authenticity. `plaintext` and `aad` must not point into `out`, because the resize may move its
// memory.
Result<void> AesGcm::seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) {
  EVP_CIPHER_CTX* context = context_.get();
  if (nonce.size() != GCM_NONCE_LENGTH || plaintext.size() > INT_MAX || aad.size() > INT_MAX) {
    return Failure{"Record too large"};
  }
  // With 5 bytes already in `out` and 10 of plaintext, start is 5 and the new size 31: ciphertext
  // at 5 to 14, tag at 15 to 30.
  std::size_t start = out.size();
  out.resize(start + plaintext.size() + GCM_TAG_LENGTH);
  int written = 0;
  int final_written = 0;
  // Null cipher and key keep those set at creation, and the nonce starts a new record. The
  // additional data goes in first, with a null output to mark it as authenticated but not
  // encrypted. The tag exists only after the final call.
  if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context, out.data() + start, &written, plaintext.data(), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(context, out.data() + start + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, GCM_TAG_LENGTH, out.data() + start + plaintext.size()) != 1) {
    // Cuts off the partial record, so `out` holds what it held before the call.
    out.resize(start);
    return Failure{"Sealing failed"};
  }
  return {};
}

Result<Bytes> AesGcm::open(ByteView nonce, ByteView aad, ByteView sealed) {
  EVP_CIPHER_CTX* context = context_.get();
  if (nonce.size() != GCM_NONCE_LENGTH || sealed.size() < GCM_TAG_LENGTH || sealed.size() > INT_MAX ||
      aad.size() > INT_MAX) {
    return Failure{"Record does not authenticate"};
  }
  // Of 20 sealed bytes the first 4 are ciphertext and the last 16 the tag; exactly 16 bytes stand
  // for an empty plaintext.
  std::size_t length = sealed.size() - GCM_TAG_LENGTH;
  Bytes plaintext(length);
  int written = 0;
  int final_written = 0;
  // The tag is only read, but the control call takes a non-const pointer.
  void* tag = const_cast<std::uint8_t*>(sealed.data() + length);
  // The expected tag must be set before the final call, which is the one that compares it. Until
  // that succeeds the decrypted bytes are unproven, so none are returned earlier.
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(context, plaintext.data(), &written, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, GCM_TAG_LENGTH, tag) != 1 ||
      EVP_DecryptFinal_ex(context, plaintext.data() + written, &final_written) != 1) {
    // Wipes what was decrypted before the tag check failed, so the unproven plaintext doesn't
    // linger in freed memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Failure{"Record does not authenticate"};
  }
  return plaintext;
}

}  // namespace korvel::protocol
