/*
 * Verifies a detached minisign signature in memory. Both the key file and the signature file
 * arrive wrapped in base64, so each is decoded once to get its lines and again for the binary
 * fields in those lines. `verify_minisign` then matches the key ids, checks the signature over the
 * data or its hash, and last checks the global signature over that signature and the trusted
 * comment. Success needs every step; the first one to fail gives the error.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

namespace korvel {

namespace {

constexpr size_t key_id_size = 8;

// The binary fields of a key file once decoded: the id to match against a signature, and the
// Ed25519 key itself.
struct PublicKey {
  std::array<unsigned char, key_id_size> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // Set for "ED", where the signature covers the hash of the data instead of the data.
  bool prehashed = false;
  std::array<unsigned char, key_id_size> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;  // without its "trusted comment: " label
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The file's lines, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // These are views into `text`, which must outlive them. A final line end adds no empty line:
  // "a\nb\n" gives two lines, as "a\nb" does.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<PublicKey> read_public_key(std::string_view base64_file) {
  // Must stay alive through the function, since `lines` points into it.
  const auto file = decode_base64(base64_file);
  if (!file) return std::nullopt;
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return std::nullopt;
  const auto bytes = decode_base64(lines[1]);
  // The decoded line is a 2-byte algorithm, an 8-byte key id and a 32-byte key, 42 bytes in all.
  // The size test comes first, so the copies below stay in range.
  if (!bytes || bytes->size() != 2 + key_id_size + crypto_sign_PUBLICKEYBYTES || bytes->substr(0, 2) != "Ed") {
    return std::nullopt;
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key_id_size, key.id.begin());
  std::copy_n(bytes->begin() + 2 + key_id_size, key.key.size(), key.key.begin());
  return key;
}

std::optional<Signature> read_signature(std::string_view base64_file) {
  const auto file = decode_base64(base64_file);
  if (!file) return std::nullopt;
  const auto lines = lines_of(*file);
  constexpr std::string_view trusted_label = "trusted comment: ";
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(trusted_label)) {
    return std::nullopt;
  }
  const auto signature = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // The signature line decodes to 2 + 8 + 64 = 74 bytes; the global signature is a bare 64 with no
  // algorithm or key id.
  if (!signature || signature->size() != 2 + key_id_size + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  Signature read;
  const auto algorithm = signature->substr(0, 2);
  // The two algorithms differ only in the case of the second letter, so this comparison must stay
  // case-sensitive.
  if (algorithm != "Ed" && algorithm != "ED") return std::nullopt;
  read.prehashed = algorithm == "ED";
  std::copy_n(signature->begin() + 2, key_id_size, read.key_id.begin());
  std::copy_n(signature->begin() + 2 + key_id_size, crypto_sign_BYTES, read.signature.begin());
  // The label is cut off because the global signature covers the comment's text without it.
  read.trusted_comment = std::string(lines[2].substr(trusted_label.size()));
  std::copy_n(global->begin(), crypto_sign_BYTES, read.global_signature.begin());
  return read;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Repeated calls to `sodium_init` are allowed; only a negative result is a failure.
  if (sodium_init() < 0) return std::nullopt;
  // libsodium's decoder compares characters as signed values, so some bytes above 0x7f pass as
  // base64 letters; only the alphabet itself is let through to it.
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  };
  if (!std::all_of(text.begin(), text.end(), in_alphabet)) return std::nullopt;
  // Four characters hold three bytes; the extra three leave room for an incomplete last group. 152
  // characters get a buffer of 117 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed after stopping early, so `end` must also be at
  // the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

Result<void> verify_minisign(std::string_view data, std::string_view signature_base64,
                             std::string_view public_key_base64) {
  if (sodium_init() < 0) return Failure{"the signature checker could not start"};
  const auto key = read_public_key(public_key_base64);
  if (!key) return Failure{"the update public key is not a minisign public key"};
  const auto signature = read_signature(signature_base64);
  if (!signature) return Failure{"the signature is not a minisign signature"};
  // Comparing ids first tells a signature by another key apart from altered data. The id proves
  // nothing by itself; the checks below do.
  if (signature->key_id != key->id) return Failure{"the signature was made with another key"};

  // Declared outside the branch because `signed_bytes` may point into it until the check below.
  // Its 64 bytes select the hash length minisign uses.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  std::string_view signed_bytes = data;
  if (signature->prehashed) {
    crypto_generichash(hash.data(), hash.size(), bytes(data), data.size(), nullptr, 0);
    signed_bytes = std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  if (crypto_sign_verify_detached(signature->signature.data(), bytes(signed_bytes), signed_bytes.size(),
                                  key->key.data()) != 0) {
    return Failure{"the signature does not match the package"};
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment text. The
  // explicit length keeps zero bytes inside the signature.
  std::string global(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  global += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(), bytes(global), global.size(), key->key.data()) !=
      0) {
    return Failure{"the trusted comment does not match its signature"};
  }
  return {};
}

}  // namespace korvel
