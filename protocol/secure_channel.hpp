#pragma once
// One end of the chat's encrypted channel: a three-message handshake that agrees keys with the
// other device, then a record layer that seals and opens every chat message.
//
// The creator commits to its public key (hello) before it sees the joiner's (key) and reveals it
// only afterwards (reveal), so nobody in the middle can pick keys that make both verification
// codes agree. Keys come from HKDF with the invite secret as salt and a transcript of the room
// id, both public keys and both DTLS fingerprints as info. Each direction numbers its records and
// the number is the nonce, so a replayed, dropped or reordered record never opens.
//
// Every call completes before it returns, so the order of calls is the order of frames; the
// caller sends what seal() and the results give in the order it got them. The first failure
// poisons the channel: every later call fails with the same text.
#include "common/result.hpp"
#include "protocol/bytes.hpp"
#include "protocol/crypto.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::protocol {

inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::uint8_t FRAME_HANDSHAKE = 1;
inline constexpr std::uint8_t FRAME_RECORD = 2;
inline constexpr std::uint8_t HELLO = 1;
inline constexpr std::uint8_t KEY = 2;
inline constexpr std::uint8_t REVEAL = 3;
inline constexpr std::uint8_t READY = 0;
inline constexpr std::size_t PUBLIC_KEY_LENGTH = 65;
inline constexpr std::size_t MAX_FRAME_SIZE = 64 * 1024;

enum class Role { creator, joiner };

struct Fingerprints {
  std::string creator;
  std::string joiner;
};

// What one call gives back: frames to send in list order, the code once the other side's ready
// record was accepted, or the plaintext of a chat record.
struct ChannelResult {
  std::vector<Bytes> send;
  std::optional<std::string> ready_sas;
  std::optional<Bytes> message;
};

class SecureChannel {
 public:
  SecureChannel(Role role, std::string room_id, ByteView secret, Fingerprints fingerprints);

  Role role() const { return role_; }
  // new, awaiting-hello, awaiting-key, awaiting-reveal, awaiting-ready or ready.
  const char* state() const;
  // The six-digit code; empty until the handshake is done.
  std::string sas() const { return state_ == State::ready ? sas_ : std::string(); }
  bool failed() const { return failure_.has_value(); }

  // Generates the key pair; the creator's result sends hello, the joiner's nothing.
  Result<ChannelResult> start();
  // The same with a given key pair, for known-answer tests.
  Result<ChannelResult> start(EcdhKeyPair key_pair);
  // Handles one binary data-channel message.
  Result<ChannelResult> receive(ByteView frame);
  // Seals one chat message with the next send counter.
  Result<Bytes> seal(ByteView plaintext);

 private:
  enum class State { fresh, awaiting_hello, awaiting_key, awaiting_reveal, awaiting_ready, ready };

  Result<ChannelResult> fail(std::string message);
  Result<ChannelResult> handshake(std::uint8_t type, ByteView body);
  Result<ChannelResult> on_hello(ByteView body);
  Result<ChannelResult> on_key(ByteView body);
  Result<ChannelResult> on_reveal(ByteView body);
  Result<void> derive_keys(ByteView peer_public_key);
  Result<Bytes> seal_record(ByteView plaintext);
  // The keys are derived: the sealed ready record, which binds the transcript.
  Result<Bytes> sealed_ready();
  Result<ChannelResult> open(ByteView sealed);

  Role role_;
  std::string room_id_;
  SecretBytes secret_;
  Fingerprints fingerprints_;
  State state_ = State::fresh;
  std::optional<std::string> failure_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t receive_counter_ = 0;
  std::optional<EcdhKeyPair> key_pair_;
  Bytes public_key_;
  Bytes commitment_;
  Bytes transcript_;
  std::optional<AesGcm> send_key_;
  std::optional<AesGcm> receive_key_;
  std::string sas_;
};

// SHA-256 over the six transcript fields, each a 4-byte big-endian length and its bytes.
Bytes transcript_hash(std::string_view room_id, ByteView creator_key, ByteView joiner_key,
                      const Fingerprints& fingerprints);

// Four zero bytes, then the record number as a 64-bit big-endian unsigned number.
Bytes record_nonce(std::uint64_t counter);

}  // namespace korvel::protocol
