// Update signatures arrive from the update server with the package they sign. Whatever the files
// hold, a signature is accepted only when it is the key's own signature of those bytes with that
// trusted comment: a genuine signature verifies, a flipped bit of the package or the trusted
// comment or another key is refused, and every file the fuzzer bends into being accepted carries
// the genuine signature, comment and key lines. Base64 decoding is exact both ways.
#include "updates/minisign.hpp"
#include "check.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvel::fuzz::require;

// The encoded length from libsodium includes a terminating NUL: 3 bytes need a buffer of 5, and
// the last character is cut off again to leave 4. The variant is the standard alphabet with "="
// padding.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Splits without copying, so the views are valid only while the caller's text lives. A final
// newline adds no empty line ("a\nb\n" gives two lines), but a blank line before it counts, and
// one carriage return is dropped from each line's end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A signing key made from a fixed seed, so every run signs alike.
struct Key {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  explicit Key(unsigned char seed_byte) {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    // The id follows from the seed byte, so different seeds give different ids: 7 gives 0x5d and 8
    // gives 0x52.
    id.fill(static_cast<unsigned char>(seed_byte ^ 0x5a));
  }

  // The public-key file's text.
  std::string public_file() const {
    // Two tag bytes, 8 of id and 32 of key make 42 bytes, which encode to 56 characters without
    // padding. The tag here stays "Ed" whichever way a signature is made.
    std::string bytes = "Ed";
    bytes.append(reinterpret_cast<const char*>(id.data()), id.size());
    bytes.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    return "untrusted comment: minisign public key\n" + base64(bytes) + "\n";
  }

  // Returns the raw 64 signature bytes. Ed25519 signing is deterministic, so the same key and data
  // give the same result, and the bent-file checks can compare against a genuine file.
  std::string sign(std::string_view data) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         secret_key.data());
    return {reinterpret_cast<const char*>(signature.data()), signature.size()};
  }

  // The signature file's text for `data`, signed directly ("Ed") or through its hash ("ED").
  std::string signature_file(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
    std::string signed_bytes(data);
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      // An unkeyed 64-byte BLAKE2b hash; it replaces the data as what gets signed.
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      signed_bytes.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    const auto signature = sign(signed_bytes);
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line += signature;
    // The second signature covers the first one's raw bytes followed by the trusted comment, which
    // ties that comment to this package. It is made directly even when the data was prehashed, and
    // it leaves out the untrusted comment.
    const auto global = sign(signature + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + base64(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n";
  }
};

// The verifier takes both files wrapped in one more layer of base64. Wrapping here, after any
// edits, means the edits land in the file's text and not in the wrapping.
bool accepted(std::string_view data, const std::string& signature_file, const std::string& public_file) {
  return korvel::verify_minisign(data, base64(signature_file), base64(public_file)).ok();
}

// A line end inside the trusted comment would split it over several lines of the signature file,
// so a genuine signature would no longer have its four-line form.
std::string without_line_ends(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

// Replaces, inserts or removes a few bytes of `text` where the fuzzer says.
std::string bent(std::string text, FuzzedDataProvider& in) {
  const int edits = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < edits && in.remaining_bytes() > 0; ++i) {
    // The upper bound is the size itself, so an insertion can append; a replacement or removal at
    // that position does nothing. The result may therefore equal the original, and callers must
    // allow for that.
    const auto at = in.ConsumeIntegralInRange<std::size_t>(0, text.size());
    const auto byte = in.ConsumeIntegral<char>();
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        if (at < text.size()) text[at] = byte;
        break;
      case 1:
        text.insert(at, 1, byte);
        break;
      default:
        if (at < text.size()) text.erase(at, 1);
        break;
    }
  }
  return text;
}

void check_base64(FuzzedDataProvider& in) {
  const auto bytes = in.ConsumeRandomLengthString(200);
  require(korvel::decode_base64(base64(bytes)) == bytes, "base64 decodes what it encodes");
  const auto text = in.ConsumeRemainingBytesAsString();
  // Accepted text must be exactly what the encoder writes. "QQ==" is the letter A; if "QR==" were
  // also decoded to A, encoding it again would give "QQ==" and break the property.
  if (const auto decoded = korvel::decode_base64(text)) require(base64(*decoded) == text, "base64 text is canonical");
}

void check_genuine(FuzzedDataProvider& in, const Key& key, const Key& other) {
  const bool prehashed = in.ConsumeBool();
  const auto comment = without_line_ends(in.ConsumeRandomLengthString(80));
  const int change = in.ConsumeIntegralInRange(0, 3);
  // This takes everything left, so the other choices have to be drawn before it. The package may
  // be empty, and its signature must still verify.
  const auto data = in.ConsumeRemainingBytesAsString();
  const auto signature = key.signature_file(data, comment, prehashed);
  require(accepted(data, signature, key.public_file()), "a genuine signature verifies");
  switch (change) {
    case 0: {
      if (data.empty()) break;
      auto flipped = data;
      // Flips the lowest bit of the middle byte, index 2 of 5 for example; an empty package has no
      // byte to flip.
      flipped[data.size() / 2] = static_cast<char>(flipped[data.size() / 2] ^ 1);
      require(!accepted(flipped, signature, key.public_file()), "a flipped package byte is refused");
      break;
    }
    case 1: {
      auto lines = signature;
      // The leading newline keeps the search from matching inside "untrusted comment: " on the
      // first line. The pattern is 18 characters long, so the insertion lands at the start of the
      // comment, and the package signature itself stays intact.
      const auto at = lines.find("\ntrusted comment: ") + 18;
      lines.insert(at, "x");
      require(!accepted(data, lines, key.public_file()), "a changed trusted comment is refused");
      break;
    }
    case 2:
      // Both directions are tried: the right signature with the wrong key file, then the wrong
      // signature with the right key file.
      require(!accepted(data, signature, other.public_file()), "another key's file is refused");
      require(!accepted(data, other.signature_file(data, comment, prehashed), key.public_file()),
              "another key's signature is refused");
      break;
    default: {
      // Only the first line is replaced, and it keeps its "untrusted comment: " prefix.
      const auto untrusted = "untrusted comment: anything at all" + signature.substr(signature.find('\n'));
      require(accepted(data, untrusted, key.public_file()), "the untrusted comment is not signed");
      break;
    }
  }
}

void check_bent_signature(FuzzedDataProvider& in, const Key& key) {
  static const std::string data = "korvel-1.2.3-linux-x86_64.tar.zst";
  static const std::string comment = "korvel 1.2.3";
  const bool prehashed = in.ConsumeBool();
  const auto genuine = key.signature_file(data, comment, prehashed);
  const auto signature = bent(genuine, in);
  // A refusal proves nothing wrong, since edits usually damage the file; only an acceptance has to
  // be justified below.
  if (!accepted(data, signature, key.public_file())) return;
  const auto got = lines_of(signature);
  const auto want = lines_of(genuine);
  // The first line may differ after its prefix, while the other three must match. Since lines_of
  // drops a carriage return, a file whose line ends gained one still counts as genuine.
  require(got.size() == 4 && got[0].starts_with("untrusted comment: ") && got[1] == want[1] && got[2] == want[2] &&
              got[3] == want[3],
          "an accepted signature is the genuine one");
}

void check_bent_key(FuzzedDataProvider& in, const Key& key) {
  static const std::string data = "korvel-1.2.3-linux-x86_64.tar.zst";
  const auto signature = key.signature_file(data, "korvel 1.2.3", in.ConsumeBool());
  const auto genuine = key.public_file();
  const auto public_file = bent(genuine, in);
  if (!accepted(data, signature, public_file)) return;
  const auto got = lines_of(public_file);
  // As with signatures, only the wording after the comment's prefix may change; the line holding
  // the tag, id and key must be the original.
  require(got.size() == 2 && got[0].starts_with("untrusted comment: ") && got[1] == lines_of(genuine)[1],
          "an accepted key is the genuine one");
}

void check_anything(FuzzedDataProvider& in, const Key& key) {
  const auto signature = in.ConsumeRandomLengthString(400);
  const auto public_text = in.ConsumeRandomLengthString(200);
  const auto data = in.ConsumeRemainingBytesAsString();
  // Neither file is the key's own, so nothing can verify: not a forged key, not a forged signature.
  require(!korvel::verify_minisign(data, signature, public_text).ok(), "made-up files are refused");
  // The first check passes the strings as they come, so they must survive base64 decoding to get
  // further. This one wraps the signature and uses the real key file, so the made-up text itself
  // reaches the verifier as a file.
  require(!accepted(data, signature, key.public_file()), "a made-up signature is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fixed seeds keep a saved input reproducible: the same bytes meet the same two keys in each
  // run.
  static const Key key(7);
  static const Key other(8);
  FuzzedDataProvider in(data, size);
  // FuzzedDataProvider takes integers from the end of the input and strings from the front. With
  // no bytes left it returns the lower bound, so an empty input runs check_base64.
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      check_base64(in);
      break;
    case 1:
      check_genuine(in, key, other);
      break;
    case 2:
      check_bent_signature(in, key);
      break;
    case 3:
      check_bent_key(in, key);
      break;
    default:
      check_anything(in, key);
      break;
  }
  return 0;
}
