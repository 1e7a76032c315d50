#include "rtc/rtc_service.hpp"

#include "rtc/batch.hpp"
#include "rtc/event_script.hpp"
#include "rtc/peer_table.hpp"
#include "rtc/rtc_arguments.hpp"
#include "rtc/webrtc_peer.hpp"

#include <utility>

namespace korvel {

struct RtcService::State {
  PageScripts scripts;
  PeerTable<WebRtcPeer> peers;

  std::shared_ptr<WebRtcPeer> find(const Json& args, Responder& responder) {
    auto peer = peers.find(args.at("id").get<std::uint32_t>());
    if (!peer) responder.reject("There's no connection with that id");
    return peer;
  }
};

RtcService::RtcService(PageScripts scripts) : state_(std::make_shared<State>()) {
  state_->scripts = std::move(scripts);
  warm_up_webrtc();
}

RtcService::~RtcService() { close_all(); }

void RtcService::close_all() {
  for (const auto& peer : state_->peers.take_all()) peer->close();
}

void RtcService::add_commands(CommandBridge& bridge, RawCommands& raw) {
  // The commands hold the state weakly: none outlives the service.
  const std::weak_ptr<State> weak = state_;

  bridge.add("rtc_create", {{"config", ArgumentType::object}, {"events", ArgumentType::uint32}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               if (!state) return responder.reject("The connection could not be made");
               std::string error;
               const auto config = parse_ice_config(args.at("config"), error);
               if (!config) return responder.reject(error);
               const auto handle = args.at("events").get<std::uint32_t>();
               auto numbered = std::make_shared<std::uint64_t>(0);
               auto peer = WebRtcPeer::create(
                   *config,
                   [scripts = state->scripts, handle, numbered](Json event) {
                     scripts.run(rtc_event_script(handle, (*numbered)++, event));
                   },
                   error);
               if (!peer) return responder.reject(error);
               responder.resolve(state->peers.add(std::move(peer)));
             });
  bridge.add("rtc_create_channel", {{"id", ArgumentType::uint32}, {"label", ArgumentType::string}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               if (!peer) return;
               std::string error;
               if (!peer->create_channel(args.at("label").get<std::string>(), error)) return responder.reject(error);
               responder.resolve(nullptr);
             });
  bridge.add("rtc_set_local", {{"id", ArgumentType::uint32}}, [weak](const Json& args, Responder responder) {
    const auto state = weak.lock();
    if (const auto peer = state ? state->find(args, responder) : nullptr) peer->set_local(std::move(responder));
  });
  bridge.add("rtc_set_remote", {{"id", ArgumentType::uint32}, {"description", ArgumentType::object}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               if (!peer) return;
               std::string error;
               const auto description = parse_description(args.at("description"), error);
               if (!description) return responder.reject(error);
               // Before its channel opens, the chat's encrypted channel cannot be open either: the
               // description came through the signaling server.
               if (!peer->channel_has_opened() && !is_data_channel_session(description->sdp, error))
                 return responder.reject(error);
               peer->set_remote(*description, std::move(responder));
             });
  bridge.add("rtc_add_candidate", {{"id", ArgumentType::uint32}, {"candidate", ArgumentType::object}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               if (!peer) return;
               std::string error;
               const auto candidate = parse_candidate(args.at("candidate"), error);
               if (!candidate) return responder.reject(error);
               peer->add_candidate(*candidate, std::move(responder));
             });
  bridge.add("rtc_close", {{"id", ArgumentType::uint32}}, [weak](const Json& args, Responder responder) {
    const auto state = weak.lock();
    if (!state) return responder.resolve(nullptr);
    // Closing twice, or a connection already gone with its page, is not an error.
    if (const auto peer = state->peers.remove(args.at("id").get<std::uint32_t>())) peer->close();
    responder.resolve(nullptr);
  });

  const auto peer_of = [weak](const RawRequest& request, RawResponder& responder) -> std::shared_ptr<WebRtcPeer> {
    const auto state = weak.lock();
    const auto id = parse_peer_header(request.peer);
    auto peer = state && id ? state->peers.find(*id) : nullptr;
    if (!peer)
      responder.reject(id ? "There's no connection with that id" : "the x-rtc-peer header must name a connection");
    return peer;
  };
  raw.add("rtc_send", [peer_of](RawRequest request, RawResponder responder) {
    const auto peer = peer_of(request, responder);
    if (!peer) return;
    auto batch = decode_batch(request.body);
    if (!batch.frames) return responder.reject(batch.error);
    std::string error;
    const auto total = peer->send(std::move(*batch.frames), error);
    if (!total) return responder.reject(error);
    responder.resolve(*total);
  });
  raw.add("rtc_recv", [peer_of](RawRequest request, RawResponder responder) {
    if (const auto peer = peer_of(request, responder)) peer->receive(std::move(responder));
  });
}

}  // namespace korvel
