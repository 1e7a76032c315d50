/*
 * Carries one chat over a native WebRTC peer, between a protocol state machine (`connection_`) and
 * the owner's callbacks. Signals from the other side are queued and applied one at a time, while
 * peer events, received frames, the owner's sends and clock ticks are fed to `connection_`. What
 * it answers, as effects, goes through `take`, which sends, reports and finally ends the chat.
 * `start` has to come first, because signals arriving before the peer exists are dropped. Once
 * `ended_` is set, late replies and calls do nothing.
 */
#include "native_chat.hpp"

#include "rtc/batch.hpp"
#include "rtc/rtc_arguments.hpp"
#include "rtc/webrtc_peer.hpp"

#include <algorithm>
#include <chrono>

namespace korvel::cli {

namespace {

// The page's data channel's name: one ordered, reliable channel made by the creator.
constexpr char CHANNEL_LABEL[] = "korvel";

// A command's answer as the native peer gives it: {"result": …} or {"error": "…"}.
std::optional<protocol::SignalingMessage> result_of(const std::string& reply) {
  // Parsing with exceptions off yields a discarded value for malformed text, so a bad reply
  // becomes nullopt like an error does. Only the key's presence counts: {"result": null} is still
  // a success.
  auto answer = protocol::SignalingMessage::parse(reply, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("result")) return std::nullopt;
  return answer["result"];
}

}  // namespace

// `self_` is a shared cell holding this object's address. Peer callbacks keep only a weak
// reference to it, so they can tell whether the chat still exists when they run.
NativeChat::NativeChat(protocol::Role role, std::string room_id, protocol::ByteView secret,
                       NativeChatCallbacks callbacks)
    : role_(role),
      callbacks_(std::move(callbacks)),
      connection_(role, std::move(room_id), secret, now_ms()),
      self_(std::make_shared<NativeChat*>(this)) {}

// The cell is emptied before the peer is closed, so a callback that runs during the close finds
// null instead of a half-destroyed chat.
NativeChat::~NativeChat() {
  *self_ = nullptr;
  if (peer_) peer_->close();
}

double NativeChat::now_ms() {
  using namespace std::chrono;
  // A steady clock, so changes to the system time can't stretch or cut short a time-out. The
  // values mean something only relative to each other.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void NativeChat::start(const protocol::SignalingMessage& ice_servers) {
  auto config = parse_ice_config(protocol::SignalingMessage{{"iceServers", ice_servers}});
  if (!config) return take(connection_.close("connect-failed"));
  std::weak_ptr<NativeChat*> self = self_;
  auto made = WebRtcPeer::create(*config, [self](protocol::SignalingMessage event) {
    if (auto chat = self.lock(); chat && *chat) (*chat)->event(event);
  });
  if (!made) return take(connection_.close("connect-failed"));
  peer_ = std::move(*made);
  // A receive is already waiting before the channel is made or any signal is applied.
  receive_next();
  if (role_ == protocol::Role::creator) {
    if (!peer_->create_channel(CHANNEL_LABEL)) return take(connection_.close("connect-failed"));
    // Set before the offer is requested, so signals that arrive meanwhile stay queued until the
    // local description is in place.
    applying_ = true;
    make_local_description();
  }
}

// Makes the creator's offer or the joiner's answer. Both callers leave `applying_` true; the reply
// clears it and resumes the queue.
void NativeChat::make_local_description() {
  std::weak_ptr<NativeChat*> self = self_;
  peer_->set_local(Responder([self](std::string reply) {
    auto chat = self.lock();
    if (!chat || !*chat || (*chat)->ended_) return;
    NativeChat& me = **chat;
    auto description = result_of(reply);
    if (!description || !description->contains("sdp") || !(*description)["sdp"].is_string()) {
      return me.take(me.connection_.signal_failed());
    }
    // Kept for its certificate fingerprint, which is needed when the channel opens.
    me.local_sdp_ = (*description)["sdp"];
    me.callbacks_.send_signal({{"sdp", *description}});
    me.applying_ = false;
    me.apply_next_signal();
  }));
}

void NativeChat::signal(const protocol::SignalingMessage& signal) {
  if (ended_ || !peer_) return;
  signals_.push_back(signal);
  apply_next_signal();
}

// Applies the oldest queued signal. `applying_` allows one peer operation at a time, and each
// successful reply starts the next, so candidates can't overtake the description queued before
// them.
void NativeChat::apply_next_signal() {
  if (applying_ || signals_.empty() || ended_) return;
  protocol::SignalingMessage signal = std::move(signals_.front());
  signals_.pop_front();
  std::weak_ptr<NativeChat*> self = self_;
  if (signal.contains("candidate")) {
    auto candidate = parse_candidate(signal["candidate"]);
    if (!candidate) return take(connection_.signal_failed());
    applying_ = true;
    peer_->add_candidate(*candidate, Responder([self](std::string reply) {
      auto chat = self.lock();
      if (!chat || !*chat || (*chat)->ended_) return;
      NativeChat& me = **chat;
      me.applying_ = false;
      if (!result_of(reply)) return me.take(me.connection_.signal_failed());
      me.apply_next_signal();
    }));
    return;
  }
  auto description = signal.contains("sdp") ? parse_description(signal["sdp"]) : Result<Description>(Failure{"none"});
  if (!description) return take(connection_.signal_failed());
  bool offer = description->type == "offer";
  remote_sdp_ = description->sdp;
  applying_ = true;
  peer_->set_remote(*description, Responder([self, offer](std::string reply) {
    auto chat = self.lock();
    if (!chat || !*chat || (*chat)->ended_) return;
    NativeChat& me = **chat;
    if (!result_of(reply)) return me.take(me.connection_.signal_failed());
    // An offer needs an answer first, so `applying_` stays true until `make_local_description`
    // gets its reply.
    if (offer) return me.make_local_description();
    me.applying_ = false;
    me.apply_next_signal();
  }));
}

void NativeChat::event(const protocol::SignalingMessage& event) {
  if (ended_) return;
  auto field = [&](const char* name) {
    auto found = event.find(name);
    return found == event.end() ? protocol::SignalingMessage() : *found;
  };
  auto type_field = field("type");
  const std::string type = type_field.is_string() ? type_field.get<std::string>() : "";
  if (type == "candidate") {
    auto candidate = field("candidate");
    if (candidate.is_object()) callbacks_.send_signal({{"candidate", candidate}});
  } else if (type == "open") {
    auto local = protocol::sdp_fingerprint(local_sdp_);
    auto remote = protocol::sdp_fingerprint(remote_sdp_);
    if (!local || !remote) return take(connection_.close("handshake-failed"));
    bool creator = role_ == protocol::Role::creator;
    // The creator's fingerprint goes first on both sides. If the creator has A and the joiner B,
    // the creator passes its local A and remote B, the joiner its remote A and local B: both give
    // {A, B}.
    protocol::Fingerprints fingerprints{creator ? *local : *remote, creator ? *remote : *local};
    take(connection_.channel_opened(fingerprints, now_ms()));
  } else if (type == "drained") {
    auto total = field("total");
    // Totals are cumulative, so one that isn't above the last is stale and ignored. The cap at
    // `handed_` keeps the count from exceeding what was handed over.
    if (total.is_number_unsigned() && total.get<std::uint64_t>() > passed_on_) {
      passed_on_ = std::min(total.get<std::uint64_t>(), handed_);
      if (callbacks_.drained) callbacks_.drained();
    }
  } else if (type == "connectionState") {
    auto state = field("state");
    if (state.is_string()) take(connection_.peer_state(state.get<std::string>()));
  }
}

// Each receive gives one batch, so it must be asked for again after every batch; without that, no
// more frames would come.
void NativeChat::receive_next() {
  std::weak_ptr<NativeChat*> self = self_;
  peer_->receive(RawResponder([self](RawReply reply) {
    auto chat = self.lock();
    if (!chat || !*chat || (*chat)->ended_) return;
    NativeChat& me = **chat;
    // An empty batch is the channel's end, after every frame that came before it.
    if (reply.binary && reply.body.empty()) return me.take(me.connection_.channel_closed());
    auto frames = decode_batch(reply.body);
    if (!reply.binary || !frames) return me.take(me.connection_.channel_closed());
    for (const std::string& frame : *frames) {
      me.take(me.connection_.frame(protocol::view_of(frame)));
      // A frame can end the chat, and the rest of its batch is then dropped.
      if (me.ended_) return;
    }
    me.receive_next();
  }));
}

void NativeChat::send(const protocol::Message& message) {
  // Messages before the opening are dropped here, not kept; the caller has to hold them.
  if (ended_ || !connection_.is_open()) return;
  auto bytes = protocol::encode(message);
  if (bytes) take(connection_.send(*bytes));
}

void NativeChat::send_chunk(std::string_view id, std::uint32_t index, protocol::ByteView data) {
  if (ended_ || !connection_.is_open()) return;
  auto bytes = protocol::encode_chunk(id, index, data);
  if (bytes) take(connection_.send(*bytes));
}

void NativeChat::goodbye(std::string_view reason) {
  if (ended_) return;
  take(connection_.say_goodbye(reason, now_ms()));
}

void NativeChat::tick() {
  if (!ended_) take(connection_.tick(now_ms()));
}

// Carries out effects in a fixed order: frames, opening, messages, then the end, so messages that
// come with a close are still delivered. A failed send replaces the remaining effects with those
// of the failure.
void NativeChat::take(protocol::ConnectionEffects effects) {
  if (ended_) return;
  if (!effects.send.empty() && peer_) {
    std::vector<std::string> frames;
    for (const protocol::Bytes& frame : effects.send) {
      handed_ += frame.size();
      frames.push_back(protocol::text_of(frame));
    }
    auto passed_on = peer_->send(std::move(frames));
    if (!passed_on) return take(connection_.send_failed());
    // The count never falls. With 3000 bytes handed over and 1200 reported, it becomes 1200; a
    // later report of 1000 leaves it there.
    passed_on_ = std::max(passed_on_, std::min(*passed_on, handed_));
  }
  if (effects.opened && callbacks_.opened) callbacks_.opened(connection_.sas());
  for (const protocol::Message& message : effects.messages) {
    // A callback may have ended the chat during the previous step.
    if (ended_) return;
    if (const auto* settings = std::get_if<protocol::Settings>(&message)) {
      // The other side reads padded blocks: from now on every message goes in one.
      if (settings->features &&
          std::find(settings->features->begin(), settings->features->end(), "pad") != settings->features->end()) {
        connection_.use_padding(true);
      }
    }
    if (std::holds_alternative<protocol::Verified>(message)) connection_.peer_confirmed();
    if (callbacks_.message) callbacks_.message(message);
  }
  if (effects.closed) end(*effects.closed);
}

void NativeChat::end(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  if (peer_) peer_->close();
  // Moved out before the callbacks are cleared, so the end is reported once and no callback can
  // follow it.
  auto ended = std::move(callbacks_.ended);
  callbacks_ = {};
  if (ended) ended(reason);
}

}  // namespace korvel::cli
