#pragma once
// The chat itself, once the signaling server has paired the two sides: the native peer
// connection (webrtcbin, from korvel_rtc) carries the data channel, and protocol::Connection runs
// the handshake and records over it. Lines of text in become TEXT messages; the other side's
// texts come out, one a line. Runs on the GLib main loop of the thread that made it.
#include "common/result.hpp"
#include "protocol/connection.hpp"
#include "protocol/signaling.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {
class WebRtcPeer;
}

namespace korvel::cli {

struct NativeChatCallbacks {
  // A signal for the other side, to go out as a `signal` message.
  std::function<void(protocol::SignalingMessage signal)> send_signal;
  // The chat opened: the verification code both sides show.
  std::function<void(const std::string& sas)> opened;
  // A text from the other side.
  std::function<void(const std::string& text)> text;
  // Something the person should know that isn't a message: a declined file, a setting.
  std::function<void(const std::string& notice)> notice;
  // The chat ended, with its end reason; nothing is called after this.
  std::function<void(const std::string& reason)> ended;
};

class NativeChat {
 public:
  NativeChat(protocol::Role role, std::string room_id, protocol::ByteView secret, NativeChatCallbacks callbacks);
  ~NativeChat();
  NativeChat(const NativeChat&) = delete;
  NativeChat& operator=(const NativeChat&) = delete;

  // Builds the peer connection with the server's ICE list; the creator makes the offer at once.
  // A failure ends the chat as connect-failed.
  void start(const protocol::SignalingMessage& ice_servers);
  // A signal from the other side, applied one at a time in order.
  void signal(const protocol::SignalingMessage& signal);
  // A line the person typed: sent once the chat is open (kept until then).
  void say(std::string text);
  // The person is done: a goodbye once open, else the end at once.
  void goodbye();
  // Runs the connection's time-outs; the caller calls it a few times a second.
  void tick();
  bool is_open() const { return connection_.is_open(); }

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
  std::deque<std::string> unsent_;
  bool ended_ = false;
};

}  // namespace korvel::cli
