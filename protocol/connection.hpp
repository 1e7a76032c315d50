#pragma once
// The encrypted link to the other person as the controller sees it, as pure logic: the caller
// carries the peer connection and tells this what happened (the data channel opened, a frame
// arrived, the channel closed, the peer connection's state changed, time passed), and gets back
// what to do as values: frames to send in order, the open, the chat messages, renegotiation
// descriptions to apply, and exactly one end reason. Time is passed in, in milliseconds of a
// monotonic clock, so every time-out is tested without waiting.
#include "protocol/bytes.hpp"
#include "protocol/messages.hpp"
#include "protocol/secure_channel.hpp"
#include "protocol/transfer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::protocol {

inline constexpr double CONNECT_TIMEOUT_MS = 20 * 1000;
inline constexpr double HANDSHAKE_TIMEOUT_MS = 10 * 1000;
inline constexpr double GOODBYE_WAIT_MS = 1500;

// What one event asks of the caller, in this order: send the frames, report the open, hand on the
// messages, apply the descriptions, and last, when `closed` is set, close the peer link and
// report the end reason. Nothing is ever asked after the close.
struct ConnectionEffects {
  std::vector<Bytes> send;
  bool opened = false;
  std::vector<Message> messages;
  std::vector<Rtc> descriptions;
  std::optional<std::string> state_change;
  std::optional<std::string> closed;
};

// The fingerprint text of one SDP: each "a=fingerprint:" line as the algorithm in lower case, a
// space and the value in upper case; duplicates dropped, sorted, joined by ",". A line with fewer
// than two fields fails.
Result<std::string> sdp_fingerprint(std::string_view sdp);

class Connection {
 public:
  Connection(Role role, std::string room_id, ByteView secret, double now_ms);

  Role role() const { return role_; }
  const std::string& room_id() const { return room_id_; }
  // connecting, securing, open or closed.
  const char* state() const;
  bool is_open() const { return state_ == State::open; }
  bool is_closed() const { return state_ == State::closed; }
  const std::string& sas() const { return sas_; }
  const std::string& remote_fingerprint() const { return remote_fingerprint_; }
  bool padding() const { return padding_; }
  bool verified_by_me() const { return verified_by_me_; }
  bool verified_by_peer() const { return verified_by_peer_; }
  IncomingTransfers& incoming() { return incoming_; }

  // The person confirmed the code; false when that was known already.
  bool confirm_code();
  void peer_confirmed() { verified_by_peer_ = true; }
  void use_padding(bool on) { padding_ = on; }

  // The data channel opened; `fingerprints` are both ends' texts from the two descriptions.
  ConnectionEffects channel_opened(const Fingerprints& fingerprints, double now_ms);
  // The same with a given key pair, for known-answer tests.
  ConnectionEffects channel_opened(const Fingerprints& fingerprints, EcdhKeyPair key_pair, double now_ms);
  // One binary data-channel message.
  ConnectionEffects frame(ByteView frame);
  // The data channel closed (every frame before it has been given to frame()).
  ConnectionEffects channel_closed();
  // A WebRTC connection state: "failed" ends the chat, the others are only reported.
  ConnectionEffects peer_state(std::string_view state);
  // One encoded chat message: padded when padding is on, sealed and sent; dropped unless open.
  ConnectionEffects send(ByteView message);
  // A renegotiation description of this side, sent as RTC.
  ConnectionEffects send_description(const Rtc& description);
  // Says goodbye ("ended" or "mismatch"): the BYE goes out and the close follows when the
  // channel closes or GOODBYE_WAIT_MS later; before the chat is open it closes at once.
  ConnectionEffects say_goodbye(std::string_view reason, double now_ms);
  // Runs the time-out that is due, if any.
  ConnectionEffects tick(double now_ms);
  // When tick() next has something to do.
  std::optional<double> deadline() const;
  // Closes with the reason (or the goodbye's), once; later calls ask nothing.
  ConnectionEffects close(std::string_view reason);

  // What went wrong outside: sending on the channel (network-lost), making the offer or applying
  // a signal (connect-failed), making a renegotiation offer (network-lost), applying a
  // description or handling a message (tampered).
  ConnectionEffects send_failed() { return close("network-lost"); }
  ConnectionEffects signal_failed() { return close("connect-failed"); }
  ConnectionEffects renegotiation_failed() { return close("network-lost"); }
  ConnectionEffects description_failed() { return close("tampered"); }
  ConnectionEffects message_failed() { return close(state_ == State::open ? "tampered" : "handshake-failed"); }

 private:
  enum class State { connecting, securing, open, closed };

  ConnectionEffects start_handshake(const Fingerprints& fingerprints, std::optional<EcdhKeyPair> key_pair,
                                    double now_ms);
  void take(ChannelResult result, ConnectionEffects& effects);
  void handle_message(Message message, ConnectionEffects& effects);
  void close_into(std::string_view reason, ConnectionEffects& effects);

  Role role_;
  std::string room_id_;
  SecretBytes secret_;
  State state_ = State::connecting;
  std::string sas_;
  bool verified_by_me_ = false;
  bool verified_by_peer_ = false;
  bool padding_ = false;
  IncomingTransfers incoming_;
  std::optional<SecureChannel> channel_;
  std::string remote_fingerprint_;
  std::optional<std::string> goodbye_;
  std::optional<double> deadline_;
  std::string deadline_reason_;
};

}  // namespace korvel::protocol
