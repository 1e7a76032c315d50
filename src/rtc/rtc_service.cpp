/*
 * Answers the page's commands for peer connections, cameras, microphones and screens. A typical
 * handler locks the weakly held State, finds the connection or track by its number, checks the
 * arguments, calls the WebRtcPeer or MediaCapture and then resolves or rejects its Responder.
 * Events go the other way, through PageScripts to the handle the page gave when it made the
 * connection or opened the device. close_all empties the State's tables, after which numbers the
 * page still holds reach nothing.
 */
#include "rtc/rtc_service.hpp"

#include "rtc/batch.hpp"
#include "rtc/event_script.hpp"
#include "rtc/media_capture.hpp"
#include "rtc/peer_table.hpp"
#include "rtc/rtc_arguments.hpp"
#include "rtc/webrtc_peer.hpp"

#include <cstdlib>
#include <map>
#include <utility>

namespace korvel {

// Held by shared_ptr so that handlers and callbacks can keep weak pointers to it: once the service
// is gone, lock() gives null. opened_media makes such a pointer from inside the object, hence
// enable_shared_from_this.
struct RtcService::State : std::enable_shared_from_this<State> {
  PageScripts scripts;
  // This table and `tracks` count separately, so connection 1 and track 1 can both exist and a
  // number means something only together with its command. Counting starts at 1, which leaves 0
  // free for rtc_replace_track to mean no track.
  PeerTable<WebRtcPeer> peers;
  // The page's open devices, shared by its connections; numbered like the connections.
  PeerTable<MediaCapture> tracks;
  // Test sources in place of the camera and microphone, as a browser's fake devices.
  bool test_media = test_media_wanted(std::getenv("KORVEL_TEST_MEDIA"));
  // Screens asked of the desktop portal whose dialog is still open; numbered for their removal.
  std::map<std::uint64_t, std::shared_ptr<ScreenCastRequest>> choosing;
  std::uint64_t next_choice = 1;

  // Rejects the responder itself when the number is unknown, so a caller that gets null returns
  // without answering again. The command must have declared "id" as uint32.
  std::shared_ptr<WebRtcPeer> find(const Json& args, Responder& responder) {
    auto peer = peers.find(args.at("id").get<std::uint32_t>());
    if (!peer) responder.reject("There's no connection with that id");
    return peer;
  }

  // Answers rtc_open_media: the opened device as a new track, whose end by itself goes to the
  // page's `handle`.
  void opened_media(std::uint32_t handle, const std::shared_ptr<std::function<void()>>& ended,
                    Result<std::shared_ptr<MediaCapture>> opened, Responder responder) {
    if (!opened) return responder.reject(opened.error());
    // The capture enters the table first because its end callback needs the number. The callback
    // is then filled in through `ended`, the shared function that the capture's own callback
    // calls.
    const auto number = tracks.add(*opened);
    *ended = [weak = weak_from_this(), handle, number] {
      const auto alive = weak.lock();
      // Removing the track also settles who ended it. After rtc_stop_track or close_all the number
      // is gone already, so the page gets no "ended" event for a device it let go of itself.
      if (!alive || !alive->tracks.remove(number)) return;
      // The removal above succeeds once per track, so this is the track's single event and takes
      // number 0, where counting starts.
      alive->scripts.run(rtc_event_script(handle, 0, {{"type", "ended"}, {"track", number}}));
    };
    responder.resolve(Json{{"kind", kind_name((*opened)->kind())}, {"label", (*opened)->label()}, {"track", number}});
  }

  // Like find, it has already rejected the responder when it returns null.
  std::shared_ptr<MediaCapture> track(std::uint32_t number, Responder& responder) {
    auto capture = tracks.find(number);
    if (!capture) responder.reject("There's no track with that id");
    return capture;
  }
};

namespace {

// Names are matched exactly. Anything else gives nothing, which rtc_open_media answers as a device
// that doesn't exist.
std::optional<CaptureSource> parse_source(const std::string& name) {
  if (name == "microphone") return CaptureSource::microphone;
  if (name == "camera") return CaptureSource::camera;
  if (name == "screen") return CaptureSource::screen;
  return std::nullopt;
}

}  // namespace

RtcService::RtcService(PageScripts scripts) : state_(std::make_shared<State>()) {
  state_->scripts = std::move(scripts);
}

// Closes explicitly instead of leaving it to the tables' destruction, since others may still hold
// references to a peer or capture and dropping the tables would not end those.
RtcService::~RtcService() { close_all(); }

void RtcService::close_all() {
  // take_all empties the table before the first close(), so a callback set off by closing finds
  // its number gone and can't disturb the loop. For tracks this also means that stop() here leads
  // to no "ended" event.
  for (const auto& peer : state_->peers.take_all()) peer->close();
  // Every device the page opened goes with it, and so does a screen still being chosen.
  for (const auto& capture : state_->tracks.take_all()) capture->stop();
  // An empty map is swapped in first, so the walk stays valid whatever cancel() sets off.
  // ScreenCastRequest::cancel drops its callback uncalled, so opened_media doesn't run for a
  // screen given up here.
  for (const auto& [number, request] : std::exchange(state_->choosing, {})) request->cancel();
}

void RtcService::add_commands(CommandBridge& bridge, RawCommands& raw) {
  // The commands hold the state weakly: none outlives the service.
  const std::weak_ptr<State> weak = state_;

  bridge.add("rtc_create", {{"config", ArgumentType::object}, {"events", ArgumentType::uint32}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               if (!state) return responder.reject("The connection could not be made");
               const auto config = parse_ice_config(args.at("config"));
               if (!config) return responder.reject(config.error());
               const auto handle = args.at("events").get<std::uint32_t>();
               // The count sits behind a shared_ptr so that copies of the callback go on counting
               // together. Two counts would give two events the same number.
               auto numbered = std::make_shared<std::uint64_t>(0);
               // Captures a copy of the PageScripts, not the state. The state owns the peer
               // through its table, so a peer whose callback held the state would keep both alive.
               auto peer = WebRtcPeer::create(*config, [scripts = state->scripts, handle, numbered](Json event) {
                 scripts.run(rtc_event_script(handle, (*numbered)++, event));
               });
               if (!peer) return responder.reject(peer.error());
               responder.resolve(state->peers.add(std::move(*peer)));
             });
  bridge.add("rtc_create_channel", {{"id", ArgumentType::uint32}, {"label", ArgumentType::string}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               if (!peer) return;
               if (const auto made = peer->create_channel(args.at("label").get<std::string>()); !made)
                 return responder.reject(made.error());
               responder.resolve(nullptr);
             });
  bridge.add("rtc_set_local", {{"id", ArgumentType::uint32}}, [weak](const Json& args, Responder responder) {
    const auto state = weak.lock();
    // find only borrows the responder. It is moved away only when there is a peer, so either find
    // has rejected it or set_local has it to answer.
    if (const auto peer = state ? state->find(args, responder) : nullptr) peer->set_local(std::move(responder));
  });
  bridge.add("rtc_set_remote", {{"id", ArgumentType::uint32}, {"description", ArgumentType::object}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               if (!peer) return;
               const auto description = parse_description(args.at("description"));
               if (!description) return responder.reject(description.error());
               // Before its channel opens, the chat's encrypted channel cannot be open either: the
               // description came through the signaling server.
               if (!peer->channel_has_opened()) {
                 // The narrow check: 8192 bytes and one data channel section, where
                 // parse_description allowed 262144 bytes and any sections. Once the channel has
                 // opened only the wide one applies, which lets a later description add media.
                 if (const auto session = is_data_channel_session(description->sdp); !session)
                   return responder.reject(session.error());
               }
               peer->set_remote(*description, std::move(responder));
             });
  bridge.add("rtc_add_candidate", {{"id", ArgumentType::uint32}, {"candidate", ArgumentType::object}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               if (!peer) return;
               const auto candidate = parse_candidate(args.at("candidate"));
               if (!candidate) return responder.reject(candidate.error());
               peer->add_candidate(*candidate, std::move(responder));
             });
  bridge.add("rtc_close", {{"id", ArgumentType::uint32}}, [weak](const Json& args, Responder responder) {
    const auto state = weak.lock();
    // The service closed its connections before the state went, so there is nothing left to close
    // and the answer is the same.
    if (!state) return responder.resolve(nullptr);
    // Closing twice, or a connection already gone with its page, is not an error.
    if (const auto peer = state->peers.remove(args.at("id").get<std::uint32_t>())) peer->close();
    responder.resolve(nullptr);
  });

  // Raw commands name their connection in a header instead of JSON arguments. A header that isn't
  // a number and a number that isn't in the table get different messages, and a state that is gone
  // counts as the second. As with find, null means the request has been answered.
  const auto peer_of = [weak](const RawRequest& request, RawResponder& responder) -> std::shared_ptr<WebRtcPeer> {
    const auto state = weak.lock();
    const auto id = parse_peer_header(request.peer);
    auto peer = state && id ? state->peers.find(*id) : nullptr;
    if (!peer)
      responder.reject(id ? std::string("There's no connection with that id")
                          : std::string("the ") + std::string(peer_header) + " header must name a connection");
    return peer;
  };
  raw.add("rtc_send", [peer_of](RawRequest request, RawResponder responder) {
    const auto peer = peer_of(request, responder);
    if (!peer) return;
    // A body that doesn't decode is refused whole, before anything is handed to the peer.
    auto batch = decode_batch(request.body);
    if (!batch) return responder.reject(batch.error());
    const auto total = peer->send(std::move(*batch));
    if (!total) return responder.reject(total.error());
    responder.resolve(*total);
  });
  raw.add("rtc_recv", [peer_of](RawRequest request, RawResponder responder) {
    if (const auto peer = peer_of(request, responder)) peer->receive(std::move(responder));
  });
  raw.add("rtc_frames", [peer_of](RawRequest request, RawResponder responder) {
    if (const auto peer = peer_of(request, responder)) peer->receive_frames(std::move(responder));
  });
  // The preview of a camera opened with rtc_open_media; x-rtc-peer names the track.
  raw.add("rtc_preview", [weak](RawRequest request, RawResponder responder) {
    const auto state = weak.lock();
    const auto number = parse_peer_header(request.peer);
    // The number is looked up among the tracks here, not the connections. A malformed header, an
    // unknown track and a state that is gone all end in the one rejection below.
    const auto capture = state && number ? state->tracks.find(*number) : nullptr;
    if (!capture) return responder.reject("There's no track with that id");
    capture->receive_preview(std::move(responder));
  });
  add_media_commands(bridge);
}

void RtcService::add_media_commands(CommandBridge& bridge) {
  const std::weak_ptr<State> weak = state_;
  // A device for a call: its track number, kind and label. `events` receives {"type": "ended"}
  // if the device ends by itself (unplugged, or its capture stopped from outside). The screen of a
  // Wayland session is answered once the person has chosen it in the desktop portal's dialog.
  bridge.add("rtc_open_media", {{"source", ArgumentType::string}, {"events", ArgumentType::uint32}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto source = parse_source(args.at("source").get<std::string>());
               if (!state || !source) return responder.reject("There's no such device");
               const auto handle = args.at("events").get<std::uint32_t>();
               // Starts empty because the capture wants its end callback before the track has a
               // number. opened_media puts the real function in, and `on_ended` reaches it through
               // the shared pointer.
               auto ended = std::make_shared<std::function<void()>>();
               const auto on_ended = [ended] { (*ended)(); };
               // A camera or microphone is opened within this call, so its result goes straight to
               // opened_media. Only a screen may have to wait for a person.
               if (*source != CaptureSource::screen)
                 return state->opened_media(handle, ended, MediaCapture::open(*source, state->test_media, on_ended),
                                            std::move(responder));
               // Drawn before the request is made, as the callback needs it to take its own
               // request out of `choosing`.
               const auto choice = state->next_choice++;
               // The callback isn't mutable, so what it captures is const. Through a shared_ptr it
               // can still move the responder out when the answer comes.
               auto waiting = std::make_shared<Responder>(std::move(responder));
               // The page's replacement cancels what is still being chosen, so the state is there.
               auto request = MediaCapture::open_screen(
                   on_ended, [weak, handle, ended, choice, waiting](Result<std::shared_ptr<MediaCapture>> opened) {
                     // A capture that arrives after the state has gone has no table to enter and
                     // no page to use it, so it is stopped on the spot.
                     const auto alive = weak.lock();
                     if (!alive) {
                       if (opened) (*opened)->stop();
                       return waiting->reject("The device could not be opened");
                     }
                     // The request is over and there is nothing left to cancel. Erasing a number
                     // that close_all has already swept away does nothing.
                     alive->choosing.erase(choice);
                     alive->opened_media(handle, ended, std::move(opened), std::move(*waiting));
                   });
               // Without a request there is no dialog that close_all would have to cancel, so
               // nothing is remembered.
               if (request) state->choosing.emplace(choice, std::move(request));
             });
  // What can be opened at all, so the page offers only that: {"screen": bool}.
  bridge.add("rtc_media_sources", {}, [](const Json&, Responder responder) {
    // Needs no state, because the answer depends on the desktop alone. The shared_ptr keeps the
    // responder until find_screen_capture calls back.
    auto waiting = std::make_shared<Responder>(std::move(responder));
    find_screen_capture([waiting](bool screen) { waiting->resolve(Json{{"screen", screen}}); });
  });
  bridge.add("rtc_stop_track", {{"track", ArgumentType::uint32}}, [weak](const Json& args, Responder responder) {
    const auto state = weak.lock();
    // Stopping twice, or a track already gone with its device, is not an error.
    if (const auto capture = state ? state->tracks.remove(args.at("track").get<std::uint32_t>()) : nullptr)
      capture->stop();
    responder.resolve(nullptr);
  });
  bridge.add("rtc_track_enabled", {{"track", ArgumentType::uint32}, {"enabled", ArgumentType::boolean}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto capture = state ? state->track(args.at("track").get<std::uint32_t>(), responder) : nullptr;
               if (!capture) return;
               // Acts on the capture itself, which connections share, and not on one connection's
               // use of it.
               capture->set_enabled(args.at("enabled").get<bool>());
               responder.resolve(nullptr);
             });
  bridge.add("rtc_add_track", {{"id", ArgumentType::uint32}, {"track", ArgumentType::uint32}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               const auto number = args.at("track").get<std::uint32_t>();
               // With no peer the track isn't looked up, so the responder is rejected once: by
               // find for the connection or by track for the device.
               const auto capture = peer ? state->track(number, responder) : nullptr;
               if (!capture) return;
               // The track's number goes along with the capture. The answer names the sender,
               // which rtc_replace_track takes as its "sender".
               const auto sender = peer->add_track(number, capture);
               if (!sender) return responder.reject(sender.error());
               responder.resolve(*sender);
             });
  bridge.add("rtc_media_stats", {{"id", ArgumentType::uint32}}, [weak](const Json& args, Responder responder) {
    const auto state = weak.lock();
    if (const auto peer = state ? state->find(args, responder) : nullptr) responder.resolve(peer->media_stats());
  });
  // `track` 0 takes the sender's track off without a replacement (replaceTrack(null)).
  bridge.add("rtc_replace_track",
             {{"id", ArgumentType::uint32}, {"sender", ArgumentType::uint32}, {"track", ArgumentType::uint32}},
             [weak](const Json& args, Responder responder) {
               const auto state = weak.lock();
               const auto peer = state ? state->find(args, responder) : nullptr;
               if (!peer) return;
               const auto number = args.at("track").get<std::uint32_t>();
               std::shared_ptr<MediaCapture> capture;
               // For 0 the test stops before the lookup, so `capture` stays null and nothing is
               // rejected. For another number track() has already answered when it finds nothing.
               if (number != 0 && !(capture = state->track(number, responder))) return;
               const auto replaced = peer->replace_track(args.at("sender").get<std::uint32_t>(),
                                                         number != 0 ? std::optional(number) : std::nullopt, capture);
               if (!replaced) return responder.reject(replaced.error());
               responder.resolve(nullptr);
             });
}

}  // namespace korvel
