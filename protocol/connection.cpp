/*
 * Runs the link as a state machine that goes from connecting through securing to open, and can
 * drop to closed from each of them. Opening the channel creates the SecureChannel and starts the
 * handshake; frame() then feeds it, and take() turns its results into effects and moves the state
 * to open. Every end goes through close_into(), which acts once and releases the channel, the
 * transfers and the secret. One deadline slot serves the connect, handshake and goodbye time-outs
 * in turn, each with its own end reason.
 */
#include "protocol/connection.hpp"

#include <algorithm>
#include <set>

namespace korvel::protocol {

namespace {

constexpr std::string_view FINGERPRINT_PREFIX = "a=fingerprint:";

// Maps what say_goodbye() was given to the end reason this side reports: "ended", like everything
// but "mismatch", becomes "you-ended".
std::string own_goodbye(std::string_view reason) { return reason == "mismatch" ? "mismatch" : "you-ended"; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The fields are views into `text`, so they are valid only as long as its characters are.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing white space leaves i equal to start, which would otherwise add an empty field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// The set both sorts and drops duplicates, so two SDPs that list the same fingerprints in another
// order give equal text. An SDP without such lines gives an empty text, not a failure.
Result<std::string> sdp_fingerprint(std::string_view sdp) {
  std::set<std::string> entries;
  while (!sdp.empty()) {
    std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // A last line without a newline empties `sdp`, which ends the loop.
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(FINGERPRINT_PREFIX)) continue;
    auto fields = fields_of(line.substr(FINGERPRINT_PREFIX.size()));
    if (fields.size() < 2) return Failure{"Malformed fingerprint line"};
    std::string entry;
    // Case is folded for ASCII letters alone, whatever the locale: "SHA-256 ab:0c" becomes
    // "sha-256 AB:0C".
    for (char c : fields[0]) entry.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    entry.push_back(' ');
    for (char c : fields[1]) entry.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    entries.insert(std::move(entry));
  }
  std::string text;
  for (const std::string& entry : entries) {
    if (!text.empty()) text.push_back(',');
    text += entry;
  }
  return text;
}

// The connect time-out runs from construction: with now_ms 5000 the deadline is 25000. The secret
// is copied, so the caller's bytes need not outlive this call.
Connection::Connection(Role role, std::string room_id, ByteView secret, double now_ms)
    : role_(role),
      room_id_(std::move(room_id)),
      secret_(secret),
      deadline_(now_ms + CONNECT_TIMEOUT_MS),
      deadline_reason_("connect-failed") {}

const char* Connection::state() const {
  switch (state_) {
    case State::connecting:
      return "connecting";
    case State::securing:
      return "securing";
    case State::open:
      return "open";
    case State::closed:
      return "closed";
  }
  return "closed";
}

bool Connection::confirm_code() {
  if (verified_by_me_) return false;
  verified_by_me_ = true;
  return true;
}

ConnectionEffects Connection::channel_opened(const Fingerprints& fingerprints, double now_ms) {
  return start_handshake(fingerprints, std::nullopt, now_ms);
}

ConnectionEffects Connection::channel_opened(const Fingerprints& fingerprints, EcdhKeyPair key_pair, double now_ms) {
  return start_handshake(fingerprints, std::move(key_pair), now_ms);
}

ConnectionEffects Connection::start_handshake(const Fingerprints& fingerprints, std::optional<EcdhKeyPair> key_pair,
                                              double now_ms) {
  ConnectionEffects effects;
  // The handshake starts at most once; a repeated opening, or one after the close, changes
  // nothing.
  if (state_ != State::connecting) return effects;
  state_ = State::securing;
  deadline_ = now_ms + HANDSHAKE_TIMEOUT_MS;
  deadline_reason_ = "handshake-failed";
  // Keeps the other side's text, which handle_message() later compares with each renegotiation
  // description.
  remote_fingerprint_ = role_ == Role::creator ? fingerprints.joiner : fingerprints.creator;
  channel_.emplace(role_, room_id_, secret_.view(), fingerprints);
  auto started = key_pair ? channel_->start(std::move(*key_pair)) : channel_->start();
  if (!started) {
    close_into("handshake-failed", effects);
    return effects;
  }
  take(std::move(*started), effects);
  return effects;
}

ConnectionEffects Connection::frame(ByteView frame) {
  ConnectionEffects effects;
  if (state_ == State::closed) return effects;
  // A frame before channel_opened() has no handshake to belong to, so it ends the link.
  if (!channel_) {
    close_into("handshake-failed", effects);
    return effects;
  }
  auto result = channel_->receive(frame);
  if (!result) {
    close_into(state_ == State::open ? "tampered" : "handshake-failed", effects);
    return effects;
  }
  take(std::move(*result), effects);
  return effects;
}

// The order matters: the open is recorded before the message is decoded, so a bad message that
// comes with the ready result counts as "tampered", not as a failed handshake.
void Connection::take(ChannelResult result, ConnectionEffects& effects) {
  // Handshake frames and the ready record leave as they are: sealed already or not at all.
  for (Bytes& frame : result.send) effects.send.push_back(std::move(frame));
  if (result.ready_sas) {
    // An open link has no time-out until say_goodbye() sets one.
    deadline_.reset();
    sas_ = *result.ready_sas;
    state_ = State::open;
    effects.opened = true;
  }
  if (!result.message) return;
  auto decoded = decode(*result.message);
  if (!decoded) {
    close_into(state_ == State::open ? "tampered" : "handshake-failed", effects);
    return;
  }
  // A type this version doesn't know is skipped.
  if (decoded->has_value()) handle_message(std::move(**decoded), effects);
}

void Connection::handle_message(Message message, ConnectionEffects& effects) {
  if (const auto* bye = std::get_if<Bye>(&message)) {
    close_into(bye->reason == "mismatch" ? "peer-mismatch" : "peer-ended", effects);
    return;
  }
  if (auto* rtc = std::get_if<Rtc>(&message)) {
    // Any certificate but the one the handshake bound means someone else is on the line.
    auto text = sdp_fingerprint(rtc->sdp);
    // An SDP whose fingerprint lines can't be parsed is treated like one with the wrong
    // fingerprint.
    if (!text || *text != remote_fingerprint_) {
      close_into("tampered", effects);
      return;
    }
    effects.descriptions.push_back(std::move(*rtc));
    return;
  }
  effects.messages.push_back(std::move(message));
}

ConnectionEffects Connection::channel_closed() {
  ConnectionEffects effects;
  close_into(state_ == State::connecting ? "connect-failed" : "peer-left", effects);
  return effects;
}

ConnectionEffects Connection::peer_state(std::string_view state) {
  ConnectionEffects effects;
  if (state_ == State::closed) return effects;
  if (state == "failed") {
    close_into(state_ == State::open ? "network-lost" : "connect-failed", effects);
  } else {
    effects.state_change = std::string(state);
  }
  return effects;
}

ConnectionEffects Connection::send(ByteView message) {
  ConnectionEffects effects;
  if (state_ != State::open) return effects;
  // Padding goes on before sealing, so the padding is encrypted along with the message.
  auto frame = channel_->seal(padding_ ? ByteView(pad(message)) : message);
  if (!frame) {
    close_into("network-lost", effects);
    return effects;
  }
  effects.send.push_back(std::move(*frame));
  return effects;
}

ConnectionEffects Connection::send_description(const Rtc& description) {
  auto bytes = encode(description);
  if (!bytes) return send_failed();
  return send(*bytes);
}

ConnectionEffects Connection::say_goodbye(std::string_view reason, double now_ms) {
  if (state_ != State::open) return close("you-ended");
  // A second goodbye keeps the first one's reason and deadline.
  if (goodbye_) return {};
  // Set before the BYE is sent, so that if sending a "mismatch" fails, close_into() still reports
  // "mismatch" and not "network-lost".
  goodbye_ = std::string(reason);
  auto bye = encode(Bye{std::string(reason)});
  ConnectionEffects effects = bye ? send(*bye) : send_failed();
  // A failed send has closed the link and cleared the deadline, which must stay cleared.
  // Otherwise, with now_ms 1000, the wait ends at 2500.
  if (!effects.closed) {
    deadline_ = now_ms + GOODBYE_WAIT_MS;
    deadline_reason_ = own_goodbye(reason);
  }
  return effects;
}

ConnectionEffects Connection::tick(double now_ms) {
  // The deadline itself counts as due, so a caller that wakes exactly at deadline() gets the
  // close.
  if (state_ == State::closed || !deadline_ || now_ms < *deadline_) return {};
  return close(deadline_reason_);
}

std::optional<double> Connection::deadline() const { return state_ == State::closed ? std::nullopt : deadline_; }

ConnectionEffects Connection::close(std::string_view reason) {
  ConnectionEffects effects;
  close_into(reason, effects);
  return effects;
}

// The first close wins, and later ones leave `effects` untouched. After this call channel_ is
// empty, so callers return without using it again.
void Connection::close_into(std::string_view reason, ConnectionEffects& effects) {
  if (state_ == State::closed) return;
  state_ = State::closed;
  deadline_.reset();
  incoming_.clear();
  channel_.reset();
  secret_.wipe();
  // Once this side started a goodbye, the close reports that goodbye, whatever ended the link.
  effects.closed = goodbye_ ? own_goodbye(*goodbye_) : std::string(reason);
}

}  // namespace korvel::protocol
