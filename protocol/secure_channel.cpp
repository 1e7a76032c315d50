/*
 * Runs the handshake as a state machine, then seals and opens records with the keys it agreed.
 * receive() sorts a frame by its first byte: a handshake body goes to the handler that fits role,
 * state and type, a record to open(). The creator goes through start(), on_key() and open(), the
 * joiner through start(), on_hello(), on_reveal() and open(). Both sides call derive_keys() and
 * then sealed_ready(), so record 0 of each direction is the ready record and chat records count
 * from 1.
 */
#include "protocol/secure_channel.hpp"

#include <cstdio>

namespace korvel::protocol {

namespace {

constexpr std::string_view PROTOCOL_LABEL = "korvel/v2";
constexpr std::string_view CREATOR_TO_JOINER = "creator to joiner";
constexpr std::string_view JOINER_TO_CREATOR = "joiner to creator";
constexpr std::string_view VERIFICATION_CODE = "verification code";
// Authenticated with each record but not sent as a whole: the version byte never travels in a
// record, so one sealed under another version doesn't open.
constexpr std::uint8_t RECORD_AAD[] = {FRAME_RECORD, VERSION};
constexpr std::uint32_t CODE_MODULUS = 1000000;

Bytes handshake_frame(std::uint8_t type, ByteView body) {
  Bytes frame{FRAME_HANDSHAKE, type};
  append(frame, body);
  return frame;
}

// The label separates keys drawn from the same shared secret: with the same transcript, a
// different label gives unrelated output.
Bytes hkdf_info(std::string_view label, ByteView transcript) {
  Bytes info = bytes_of(label);
  append(info, transcript);
  return info;
}

}  // namespace

Bytes transcript_hash(std::string_view room_id, ByteView creator_key, ByteView joiner_key,
                      const Fingerprints& fingerprints) {
  Bytes fields;
  // The lengths keep neighbouring fields apart: "ab" then "c" hashes differently from "a" then
  // "bc". Both ends must use this order, creator before joiner, whichever role they have.
  for (ByteView field : {view_of(PROTOCOL_LABEL), view_of(room_id), creator_key, joiner_key,
                         view_of(fingerprints.creator), view_of(fingerprints.joiner)}) {
    append_u32(fields, static_cast<std::uint32_t>(field.size()));
    append(fields, field);
  }
  return sha256(fields);
}

// The 12 bytes AES-GCM takes as its nonce. Counter 4294967296 has a high half of 1 and a low half
// of 0, so it ends in 00000001 00000000.
Bytes record_nonce(std::uint64_t counter) {
  Bytes nonce(4, 0);
  append_u32(nonce, static_cast<std::uint32_t>(counter >> 32));
  append_u32(nonce, static_cast<std::uint32_t>(counter));
  return nonce;
}

SecureChannel::SecureChannel(Role role, std::string room_id, ByteView secret, Fingerprints fingerprints)
    : role_(role), room_id_(std::move(room_id)), secret_(secret), fingerprints_(std::move(fingerprints)) {}

const char* SecureChannel::state() const {
  switch (state_) {
    case State::fresh:
      return "new";
    case State::awaiting_hello:
      return "awaiting-hello";
    case State::awaiting_key:
      return "awaiting-key";
    case State::awaiting_reveal:
      return "awaiting-reveal";
    case State::awaiting_ready:
      return "awaiting-ready";
    case State::ready:
      return "ready";
  }
  return "new";
}

Result<ChannelResult> SecureChannel::fail(std::string message) {
  // The first text stays, and start(), receive() and seal() return it before doing anything else.
  // It is copied here because the return below moves the message out.
  if (!failure_) failure_ = message;
  // What the channel held of its keys goes with the failure: it is never used again.
  key_pair_.reset();
  send_key_.reset();
  receive_key_.reset();
  return Failure{std::move(message)};
}

Result<ChannelResult> SecureChannel::start() {
  if (failure_) return Failure{*failure_};
  auto key_pair = EcdhKeyPair::generate();
  if (!key_pair) return fail(key_pair.error());
  return start(std::move(*key_pair));
}

Result<ChannelResult> SecureChannel::start(EcdhKeyPair key_pair) {
  if (failure_) return Failure{*failure_};
  if (state_ != State::fresh) return fail("The channel has already started");
  // Read before the pair is moved away, and kept apart from it: on_key() still sends the public
  // key after derive_keys() has used up the pair.
  public_key_ = key_pair.public_key();
  key_pair_.emplace(std::move(key_pair));
  if (role_ == Role::joiner) {
    state_ = State::awaiting_hello;
    return ChannelResult{};
  }
  Bytes body{VERSION};
  append(body, sha256(public_key_));
  state_ = State::awaiting_key;
  ChannelResult result;
  result.send.push_back(handshake_frame(HELLO, body));
  return result;
}

Result<ChannelResult> SecureChannel::receive(ByteView frame) {
  if (failure_) return Failure{*failure_};
  // Checked before any indexing: a handshake frame needs both its frame byte and its type byte.
  if (frame.size() < 2 || frame.size() > MAX_FRAME_SIZE) return fail("Bad frame size");
  switch (frame[0]) {
    case FRAME_HANDSHAKE:
      return handshake(frame[1], frame.subspan(2));
    case FRAME_RECORD:
      return open(frame.subspan(1));
    default:
      return fail("Unknown frame");
  }
}

Result<Bytes> SecureChannel::seal(ByteView plaintext) {
  if (failure_) return Failure{*failure_};
  // This refusal changes neither the state nor the send counter, so a handshake under way can
  // still finish.
  if (state_ != State::ready) return Failure{"Channel is not ready"};
  return seal_record(plaintext);
}

Result<ChannelResult> SecureChannel::handshake(std::uint8_t type, ByteView body) {
  // A handler that succeeds moves the state on, so a repeated message matches no line here: a
  // second hello finds the joiner in awaiting_reveal and fails the channel.
  if (role_ == Role::joiner && state_ == State::awaiting_hello && type == HELLO) return on_hello(body);
  if (role_ == Role::creator && state_ == State::awaiting_key && type == KEY) return on_key(body);
  if (role_ == Role::joiner && state_ == State::awaiting_reveal && type == REVEAL) return on_reveal(body);
  return fail("Unexpected handshake message");
}

Result<ChannelResult> SecureChannel::on_hello(ByteView body) {
  // The length is tested first so that body[0] exists. A good body is 33 bytes: the version and a
  // 32-byte hash.
  if (body.size() != 1 + SHA256_LENGTH || body[0] != VERSION) return fail("Unsupported version");
  commitment_.assign(body.begin() + 1, body.end());
  state_ = State::awaiting_reveal;
  ChannelResult result;
  result.send.push_back(handshake_frame(KEY, public_key_));
  return result;
}

Result<ChannelResult> SecureChannel::on_key(ByteView body) {
  if (auto derived = derive_keys(body); !derived) return fail(derived.error());
  auto sealed = sealed_ready();
  if (!sealed) return fail(sealed.error());
  ChannelResult result;
  // Reveal must go before the ready record: the joiner has no receive key until it has handled
  // reveal, and would fail with "Record before handshake".
  result.send.push_back(handshake_frame(REVEAL, public_key_));
  result.send.push_back(std::move(*sealed));
  return result;
}

Result<ChannelResult> SecureChannel::on_reveal(ByteView body) {
  // Compared before the private key is used, so a key other than the one promised in hello never
  // reaches the derivation.
  if (!constant_time_equal(sha256(body), commitment_)) return fail("Key does not match its commitment");
  if (auto derived = derive_keys(body); !derived) return fail(derived.error());
  auto sealed = sealed_ready();
  if (!sealed) return fail(sealed.error());
  ChannelResult result;
  result.send.push_back(std::move(*sealed));
  return result;
}

Result<Bytes> SecureChannel::sealed_ready() {
  state_ = State::awaiting_ready;
  Bytes ready{READY};
  append(ready, transcript_);
  // Goes straight to seal_record(), since seal() refuses until the state is ready.
  return seal_record(ready);
}

Result<void> SecureChannel::derive_keys(ByteView peer_public_key) {
  if (peer_public_key.size() != PUBLIC_KEY_LENGTH) return Failure{"Bad public key"};
  // The private key serves exactly one derivation: the pair leaves the channel here.
  EcdhKeyPair key_pair = std::move(*key_pair_);
  key_pair_.reset();
  auto shared = key_pair.derive(peer_public_key);
  if (!shared) return Failure{shared.error()};
  // Sorted by role, not by own and peer, so both ends hash the same transcript.
  ByteView creator_key = role_ == Role::creator ? ByteView(public_key_) : peer_public_key;
  ByteView joiner_key = role_ == Role::creator ? peer_public_key : ByteView(public_key_);
  transcript_ = transcript_hash(room_id_, creator_key, joiner_key, fingerprints_);
  auto derive = [&](std::string_view label, std::size_t length) {
    return hkdf_sha256(shared->view(), secret_.view(), hkdf_info(label, transcript_), length);
  };
  auto to_joiner = derive(CREATOR_TO_JOINER, AES_KEY_LENGTH);
  auto to_creator = derive(JOINER_TO_CREATOR, AES_KEY_LENGTH);
  auto code = derive(VERIFICATION_CODE, 4);
  // The three derivations above read the shared secret, so it is wiped after the last one, and
  // before the check so that a failure leaves none behind.
  shared->wipe();
  if (!to_joiner || !to_creator || !code) return Failure{"Key derivation failed"};
  bool creator = role_ == Role::creator;
  // The directions cross: the creator seals with the key the joiner opens with, and the other way
  // round.
  auto sending = AesGcm::for_sealing((creator ? *to_joiner : *to_creator).view());
  auto receiving = AesGcm::for_opening((creator ? *to_creator : *to_joiner).view());
  if (!sending || !receiving) return Failure{"Key derivation failed"};
  send_key_.emplace(std::move(*sending));
  receive_key_.emplace(std::move(*receiving));
  char digits[8];
  // Zero-padded to six digits: 5000042 leaves 42 and gives "000042". The buffer holds them and the
  // closing NUL.
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(read_u32(code->view(), 0) % CODE_MODULUS));
  sas_ = digits;
  return {};
}

Result<Bytes> SecureChannel::seal_record(ByteView plaintext) {
  // The counter moves on even when sealing fails, so no nonce is used twice under one key. Callers
  // must have derived the keys first.
  Bytes nonce = record_nonce(send_counter_++);
  Bytes frame{FRAME_RECORD};
  frame.reserve(1 + plaintext.size() + GCM_TAG_LENGTH);
  if (auto sealed = send_key_->seal(nonce, RECORD_AAD, plaintext, frame); !sealed) return Failure{sealed.error()};
  return frame;
}

Result<ChannelResult> SecureChannel::open(ByteView sealed) {
  if (!receive_key_) return fail("Record before handshake");
  // The number isn't in the record: each end counts for itself, so records must be opened in the
  // order they were sealed.
  Bytes nonce = record_nonce(receive_counter_++);
  auto plaintext = receive_key_->open(nonce, RECORD_AAD, sealed);
  if (!plaintext) return fail(plaintext.error());
  ChannelResult result;
  if (state_ == State::awaiting_ready) {
    // The first record must be the READY byte and this side's own transcript. Emptiness is tested
    // before the byte is read.
    if (plaintext->empty() || (*plaintext)[0] != READY ||
        !constant_time_equal(ByteView(*plaintext).subspan(1), transcript_)) {
      return fail("Transcripts differ");
    }
    state_ = State::ready;
    result.ready_sas = sas_;
    return result;
  }
  // Chat message types start at 1, so a first byte of READY (0) can't be a chat message, and a
  // second ready record is refused.
  if (state_ != State::ready || plaintext->empty() || (*plaintext)[0] == READY) return fail("Unexpected record");
  result.message = std::move(*plaintext);
  return result;
}

}  // namespace korvel::protocol
