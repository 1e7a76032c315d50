#pragma once
// The page's peer-connection commands, answered by native connections: rtc_create and the other
// JSON commands through the command bridge, rtc_send and rtc_recv as raw commands. Each
// connection's events go to the page's event callback numbered from 0. A page that reloads or
// goes away takes its connections with it.
#include "bridge/command_bridge.hpp"
#include "bridge/raw_commands.hpp"
#include "page/page_scripts.hpp"
#include "rtc/webrtc_peer.hpp"

#include <memory>

namespace korvel {

class RtcService {
 public:
  explicit RtcService(PageScripts scripts);
  ~RtcService();
  RtcService(const RtcService&) = delete;
  RtcService& operator=(const RtcService&) = delete;

  void add_commands(CommandBridge& bridge, RawCommands& raw);

  // The page is being replaced (a reload, a navigation, the program ending): every connection
  // closes and every waiting receive is answered.
  void close_all();

 private:
  void add_media_commands(CommandBridge& bridge);

  struct State;
  std::shared_ptr<State> state_;
  WebRtcWarmUp warm_up_;
};

}  // namespace korvel
