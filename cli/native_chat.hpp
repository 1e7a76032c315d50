#pragma once
// The chat's transport, once the signaling server has paired the two sides: the native peer
// connection (webrtcbin, from korvel_rtc) carries the data channel, and protocol::Connection runs
// the handshake and records over it. Every chat message the other side sends is handed to the
// caller as it is decoded; the caller sends messages with send(). Padding is the transport's: once
// the other side announces "pad", every message goes in a padded block. Runs on the GLib main loop
// of the thread that made it.
#include "common/result.hpp"
#include "protocol/connection.hpp"
#include "protocol/messages.hpp"
#include "protocol/signaling.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {
class WebRtcPeer;
}

namespace korvel::cli {

struct NativeChatCallbacks {
  // A signal for the other side, to go out as a `signal` message.
  std::function<void(protocol::SignalingMessage signal)> send_signal;
  // The chat opened, with the verification code both sides show. What this side can do (its
  // SETTINGS) is the caller's to say, first.
  std::function<void(const std::string& sas)> opened;
  // Each chat message of the other side, in the order sent (BYE and RTC are the connection's own).
  std::function<void(const protocol::Message& message)> message;
  // The channel passed on some of what it held: buffered() went down, so a sender that waits for
  // room may go on.
  std::function<void()> drained;
  // The chat ended, with its end reason; nothing is called after this.
  std::function<void(const std::string& reason)> ended;
};

class NativeChat {
 public:
  // A sender of many messages (a file's chunks) sends while buffered() is at most this, and then
  // waits for drained(): the page's own mark, so neither side holds more in flight than the other.
  static constexpr std::uint64_t HIGH_WATER = 1024 * 1024;

  NativeChat(protocol::Role role, std::string room_id, protocol::ByteView secret, NativeChatCallbacks callbacks);
  ~NativeChat();
  NativeChat(const NativeChat&) = delete;
  NativeChat& operator=(const NativeChat&) = delete;

  // Builds the peer connection with the server's ICE list; the creator makes the offer at once.
  // A failure ends the chat as connect-failed.
  void start(const protocol::SignalingMessage& ice_servers);
  // A signal from the other side, applied one at a time in order.
  void signal(const protocol::SignalingMessage& signal);
  // One message to the other side, in order after every earlier one; dropped unless the chat is
  // open (as the connection drops it). A message that can't be encoded (a chunk of no message id)
  // is dropped too.
  void send(const protocol::Message& message);
  // A file's chunk, encoded straight from the data read (the same as send() of a FileChunk).
  void send_chunk(std::string_view id, std::uint32_t index, protocol::ByteView data);
  // The other side broke the rules with the message being handled (a file that breaks the
  // transfer limits): the chat ends as tampered.
  void refuse() { take(connection_.message_failed()); }
  // Bytes handed to the channel that it has not passed on yet (its own buffer and what waits for
  // room in it).
  std::uint64_t buffered() const { return handed_ - passed_on_; }
  // The person is done ("ended") or saw another code ("mismatch"): a goodbye once open, else the
  // end at once.
  void goodbye(std::string_view reason = "ended");
  // Runs the connection's time-outs; the caller calls it a few times a second.
  void tick();
  bool is_open() const { return connection_.is_open(); }
  bool has_ended() const { return ended_; }
  const std::string& sas() const { return connection_.sas(); }
  // The person confirmed the code; false when that was known already.
  bool confirm_code() { return connection_.confirm_code(); }
  bool verified_by_me() const { return connection_.verified_by_me(); }
  bool verified_by_peer() const { return connection_.verified_by_peer(); }

 private:
  void event(const protocol::SignalingMessage& event);
  void take(protocol::ConnectionEffects effects);
  void receive_next();
  void apply_next_signal();
  void make_local_description();
  void end(const std::string& reason);
  static double now_ms();

  protocol::Role role_;
  NativeChatCallbacks callbacks_;
  protocol::Connection connection_;
  std::shared_ptr<WebRtcPeer> peer_;
  // Shared with the peer's callbacks, which may come after this is gone.
  std::shared_ptr<NativeChat*> self_;
  std::deque<protocol::SignalingMessage> signals_;
  bool applying_ = false;
  std::string local_sdp_;
  std::string remote_sdp_;
  std::uint64_t handed_ = 0;
  std::uint64_t passed_on_ = 0;
  bool ended_ = false;
};

}  // namespace korvel::cli
