#pragma once
// minisign signatures, checked with libsodium: Ed25519 over the file ("Ed") or over its
// BLAKE2b-512 hash ("ED"), and the global signature over that signature and the trusted comment,
// so the comment cannot be swapped either.
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Checks `data` against `signature_base64` (the whole .minisig file, in standard base64) and
// `public_key_base64` (the whole public-key file, in standard base64). Fails with the reason when
// it does not verify.
Result<void> verify_minisign(std::string_view data, std::string_view signature_base64,
                             std::string_view public_key_base64);

// Standard base64 (with padding) to bytes; none when the text is not exactly that.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace korvel
