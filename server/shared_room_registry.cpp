/*
 * Decides what happens to rooms whose records live in Redis, so that members of different
 * instances can be paired. A client request becomes a script call with a ticket in pending_;
 * answered() takes the reply through settle() to the handler for that request. News between
 * partners leaves through tell() and arrives through heard(), and both end in news(). Messages,
 * commands and faults are gathered in SharedEffects for the caller to carry out. New rooms and
 * joins are taken only after connected() has led to a successful enrollment; tick() then drives
 * the heartbeat, the sweep and the expiries, and lost() settles whatever was still unanswered.
 */
#include "shared_room_registry.hpp"

#include "random.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <set>

namespace korvel::server {
namespace {

// A room's record outlives its deadline by this much, so an expiry that runs a little late
// still finds it and learns whether someone joined first.
constexpr std::chrono::milliseconds room_grace{60000};
// How often a member may be offered a fresh room id when the one drawn is taken.
constexpr int create_attempts = 3;
// News held for a joiner until its `joined` goes out; a partner sends a handful at most.
constexpr std::size_t max_held = 64;
// Notices kept for Redis while it is away; past this the oldest are dropped.
constexpr std::size_t max_backlog = 10000;

std::string text_of(std::chrono::milliseconds value) { return std::to_string(value.count()); }

// to_chars ignores the locale and writes the shortest form that reads back as the same value, such
// as 0.5, which the scripts' tonumber can take.
std::string text_of(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), end);
}

std::string message_of_type(std::string_view type) { return serialize_message(Json{{"type", type}}); }

// The first word of a Redis error: its kind, never anything a request carried.
std::string error_kind(const RedisReply& reply) {
  // Without a space, find() gives npos and the whole text is kept. `NOSCRIPT No matching script`
  // becomes `NOSCRIPT`.
  std::string kind = reply.text.substr(0, reply.text.find(' '));
  return kind.empty() ? "an error" : kind;
}

}  // namespace

// Accepts 1 to 32 lowercase hex digits, a colon and a decimal member id: `3f:12` gives `3f` and
// 12, while `3F:12`, `:12` and `3f:` fail. `instance` is a view into `address` and must not
// outlive that text.
bool parse_address(std::string_view address, std::string_view& instance, MemberId& member) {
  auto colon = address.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 32) return false;
  std::string_view name = address.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  std::string_view digits = address.substr(colon + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // The characters are known to be digits by now, so what can still fail is a number too large for
  // MemberId.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), member);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  instance = name;
  return true;
}

SharedRoomRegistry::SharedRoomRegistry(Settings settings, IceList ice_list, RoomIdSource room_ids)
    : settings_(std::move(settings)), ice_list_(std::move(ice_list)), room_ids_(std::move(room_ids)) {}

std::string SharedRoomRegistry::channel() const { return channel_of(settings_.instance); }

// parse_address() reads this form back, and the close script compares it as text with the stored
// creator, so both ends depend on its exact shape.
std::string SharedRoomRegistry::address_of(MemberId member) const {
  return settings_.instance + ":" + std::to_string(member);
}

// The name is the first 16 bytes of an HMAC-SHA-256, written as 32 hex digits. The secret comes
// from Redis with the enrollment, so instances sharing that Redis count a client in the same
// bucket; create() and join() therefore require enrollment first.
std::string SharedRoomRegistry::bucket_of(const std::string& client_key) const {
  if (settings_.keep_addresses) return client_key;
  // Keyed, so a look at Redis shows budgets but not whose they are.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), rate_secret_.data(), static_cast<int>(rate_secret_.size()),
       reinterpret_cast<const unsigned char*>(client_key.data()), client_key.size(), digest.data(), &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0f]);
  }
  return hex;
}

// The key count tells Redis where KEYS ends and ARGV begins. Keys and arguments must follow the
// order in which the script's text reads them, as nothing checks this here.
std::vector<std::string> SharedRoomRegistry::script_call(Script id, std::vector<std::string> keys,
                                                         std::vector<std::string> args) const {
  std::vector<std::string> words = {"EVALSHA", redis_script(id).sha1, std::to_string(keys.size())};
  for (auto& key : keys) words.push_back(std::move(key));
  for (auto& arg : args) words.push_back(std::move(arg));
  return words;
}

// `why` matters when a joiner got in first: on `expire` the script answers with that joiner and
// keeps the room, on `leave` it tells the joiner and closes the room.
std::vector<std::string> SharedRoomRegistry::close_call(const std::string& room_id, MemberId member,
                                                        std::string_view why) const {
  return script_call(Script::close, {room_key(room_id), owned_rooms_key(settings_.instance)},
                     {room_id, address_of(member), std::string(why)});
}

// The rest stays empty because heard() refuses a departure that carries more.
SharedRoomRegistry::News SharedRoomRegistry::departure_of(MemberId member) const {
  return {NewsKind::left, address_of(member), {}};
}

// Tickets rise with each request, and lost() relies on that to settle requests in the order they
// were asked. Commands whose answer does not matter go out with ticket 0 and get no entry here.
std::uint64_t SharedRoomRegistry::ask(SharedEffects& effects, Pending pending, std::vector<std::string> words) {
  std::uint64_t ticket = next_ticket_++;
  pending_.emplace(ticket, std::move(pending));
  effects.commands.push_back({std::move(words), ticket});
  return ticket;
}

// Without enrollment the command waits in backlog_ until on_enroll() sends it, in the order
// queued. It suits only commands that still make sense later.
void SharedRoomRegistry::send_soon(SharedEffects& effects, std::vector<std::string> words) {
  if (enrolled_) {
    effects.commands.push_back({std::move(words), 0});
    return;
  }
  if (backlog_.size() >= max_backlog) backlog_.pop_front();
  backlog_.push_back(std::move(words));
}

void SharedRoomRegistry::connect(MemberId member, std::string client_key) {
  members_.insert_or_assign(member, Member(std::move(client_key)));
}

// The time is not used, since a room's wait starts when the answer to its creation arrives. While
// an answer is outstanding the role is creating or joining, so a second create or join is ignored.
SharedEffects SharedRoomRegistry::receive(MemberId id, std::string_view text, Clock::time_point) {
  auto found = members_.find(id);
  if (found == members_.end()) return {};
  const auto request = read_client_request(text);
  if (!request) return {};
  Member& member = found->second;
  const std::string& kind = request->type;
  if (kind == "create" && member.role == Role::idle) return create(id, member, request->message);
  if (kind == "join" && member.role == Role::idle) return join(id, member, request->message);
  SharedEffects effects;
  if (kind == "signal") relay_signal(effects, id, member, text, request->message);
  return effects;
}

Standing SharedRoomRegistry::standing(MemberId member) const { return standing_in(members_, member); }

SharedEffects SharedRoomRegistry::create(MemberId id, Member& member, const Json& message) {
  if (!enrolled_) return {{{id, error_message("busy")}}, {}, {}};
  // Remembered for paired_with(), which may run long after this request.
  member.relay = message.value("relay", Json(false)) == Json(true);
  SharedEffects effects;
  try_create(effects, id, member, 1);
  return effects;
}

// The role and the room id are set before asking, because on_create() uses both to tell whether
// the answer still concerns this member. owns_room stays false until Redis confirms the room.
void SharedRoomRegistry::try_create(SharedEffects& effects, MemberId id, Member& member, int attempt) {
  member.role = Role::creating;
  member.room_id = room_ids_();
  std::string room_id = member.room_id;
  ask(effects, {Request::create, id, room_id, attempt},
      script_call(
          Script::create,
          {room_key(room_id), rate_key(bucket_of(member.client_key)), std::string(instances_key),
           owned_rooms_key(settings_.instance)},
          {room_id, address_of(id), text_of(std::chrono::milliseconds(settings_.room_expiry)), text_of(room_grace),
           std::to_string(settings_.capacity), text_of(settings_.rate_burst), text_of(settings_.rate_per_minute)}));
}

// A refusal made here leaves the member idle and costs no token, as the script that takes one is
// never called.
SharedEffects SharedRoomRegistry::join(MemberId id, Member& member, const Json& message) {
  if (!enrolled_) return {{{id, error_message("busy")}}, {}, {}};
  // Only a well-formed room id ever becomes part of a key.
  auto room_id = message.find("roomId");
  if (room_id == message.end() || !room_id->is_string() || !is_room_id(room_id->get<std::string>()))
    return {{{id, error_message("unavailable")}}, {}, {}};
  member.relay = message.value("relay", Json(false)) == Json(true);
  // From here until on_join(), news for this member is held and not acted on.
  member.role = Role::joining;
  member.room_id = room_id->get<std::string>();
  SharedEffects effects;
  ask(effects, {Request::join, id, member.room_id},
      script_call(Script::join, {room_key(member.room_id), rate_key(bucket_of(member.client_key))},
                  {member.room_id, address_of(id), text_of(settings_.rate_burst), text_of(settings_.rate_per_minute)}));
  return effects;
}

// A signal from a member that is not paired is dropped without touching its budget.
void SharedRoomRegistry::relay_signal(SharedEffects& effects, MemberId id, Member& member, std::string_view text,
                                      const Json& message) {
  auto signal = message.find("signal");
  if (member.role != Role::paired || signal == message.end() || !signal->is_object()) return;
  if (!member.signals.take(settings_.signals, text.size(), *signal)) {
    // The sender is cut off; its partner hears of it as of any departure.
    effects.messages.push_back({id, error_message(signal_limit_code)});
    // tell() needs the partner's address, so it runs before the address is cleared.
    tell(effects, member.partner, departure_of(id));
    member.role = Role::finished;
    member.partner.clear();
    // Does nothing when the sender is the joiner; the creator's side gives the room up when it
    // hears of the departure.
    close_room(effects, member);
    return;
  }
  // Wrapped for the client here, so the receiving instance can pass the text on as it is.
  tell(effects, member.partner,
       {NewsKind::signal, address_of(id), serialize_message(Json{{"type", "signal"}, {"signal", *signal}})});
}

// A partner on this same instance is reached directly through news(), without Redis, so such pairs
// keep talking while the connection is down. An address that does not parse is dropped.
void SharedRoomRegistry::tell(SharedEffects& effects, const std::string& to, News news) {
  std::string_view instance;
  MemberId member = 0;
  if (!parse_address(to, instance, member)) return;
  if (instance == settings_.instance) return this->news(effects, member, std::move(news));
  // The kind's enum value is itself the letter sent.
  std::string envelope = std::string(1, static_cast<char>(news.kind)) + " " + std::to_string(member) + " " + news.from;
  if (!news.rest.empty()) envelope += " " + news.rest;
  std::vector<std::string> words = {"PUBLISH", channel_of(instance), std::move(envelope)};
  // A signal is worth nothing later; a departure must still be told.
  if (news.kind == NewsKind::signal) {
    if (enrolled_) effects.commands.push_back({std::move(words), 0});
  } else {
    send_soon(effects, std::move(words));
  }
}

// `L 12 3f:7` tells member 12 that member 7 of instance `3f` has left: the kind is `L`, the target
// 12, the sender `3f:7` and the rest empty. An envelope that does not fit has no effect.
SharedEffects SharedRoomRegistry::heard(std::string_view envelope) {
  // "<kind> <member> <from>[ <rest>]", as tell() and the join and close scripts write them.
  SharedEffects effects;
  if (envelope.size() < 2 || envelope[1] != ' ') return effects;
  // Any letter fits the enum's type; only the three known ones are taken.
  const auto kind = static_cast<NewsKind>(envelope[0]);
  std::string_view tail = envelope.substr(2);
  auto space = tail.find(' ');
  if (space == std::string_view::npos) return effects;
  std::string_view digits = tail.substr(0, space);
  MemberId to = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), to);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return effects;
  tail = tail.substr(space + 1);
  space = tail.find(' ');
  std::string_view from = tail.substr(0, space);
  // Only the first space after the sender ends the address, so spaces within the rest are kept.
  std::string_view rest = space == std::string_view::npos ? std::string_view() : tail.substr(space + 1);
  std::string_view instance;
  MemberId sender = 0;
  if (!parse_address(from, instance, sender)) return effects;
  if (kind != NewsKind::paired && kind != NewsKind::signal && kind != NewsKind::left) return effects;
  // A departure must have no rest, and the other two kinds must have one.
  if ((kind == NewsKind::left) != rest.empty()) return effects;
  news(effects, to, {kind, std::string(from), std::string(rest)});
  return effects;
}

// Takes news from partners on this instance and from the channel alike. A target that has
// disconnected is passed over.
void SharedRoomRegistry::news(SharedEffects& effects, MemberId to, News news) {
  auto found = members_.find(to);
  if (found == members_.end()) return;
  Member& member = found->second;
  if (news.kind == NewsKind::paired) {
    // The same pairing can be reported by the join script, an enrollment and an expiry. Once the
    // first report makes the member paired, the later ones fail this check, so the client gets a
    // single `peer-joined`.
    if (member.role == Role::waiting && member.room_id == news.rest) paired_with(effects, to, member, news.from);
    return;
  }
  // The creator hears of the pairing in the same script step that answers the joiner, so its
  // signals may arrive before that answer is handled here. on_join() replays them; those beyond
  // max_held are lost.
  if (member.role == Role::joining) {
    if (member.held.size() < max_held) member.held.push_back(std::move(news));
    return;
  }
  // Only the partner of the moment is listened to.
  if (member.role != Role::paired || member.partner != news.from) return;
  if (news.kind == NewsKind::signal)
    effects.messages.push_back({to, std::move(news.rest)});
  else
    partner_left(effects, to, member);
}

// The caller must have checked that the member is still waiting. The room stays owned and counted,
// and its entry in waiting_ stays too, to be skipped by expire().
void SharedRoomRegistry::paired_with(SharedEffects& effects, MemberId id, Member& member, std::string joiner) {
  member.role = Role::paired;
  member.partner = std::move(joiner);
  Json peer_joined{{"type", "peer-joined"}};
  if (member.relay) peer_joined["iceServers"] = ice_list_(true);
  effects.messages.push_back({id, serialize_message(peer_joined)});
}

// room_id is left in place because close_room() needs it.
void SharedRoomRegistry::partner_left(SharedEffects& effects, MemberId id, Member& member) {
  effects.messages.push_back({id, message_of_type("peer-left")});
  member.role = Role::finished;
  member.partner.clear();
  close_room(effects, member);
}

// owns_room makes a second call harmless, so owned_rooms_ drops once per room. Only the entry in
// the instance's set is removed; the record of a paired room goes when its own time to live runs
// out.
void SharedRoomRegistry::close_room(SharedEffects& effects, Member& member) {
  if (!member.owns_room) return;
  member.owns_room = false;
  --owned_rooms_;
  send_soon(effects, {"SREM", owned_rooms_key(settings_.instance), member.room_id});
}

SharedEffects SharedRoomRegistry::disconnect(MemberId id) {
  auto found = members_.find(id);
  if (found == members_.end()) return {};
  Member member = std::move(found->second);
  // Removed from the map first, so nothing below can deliver news to the member that left.
  members_.erase(found);
  SharedEffects effects;
  // The close script takes the room out of the instance's set itself, so only the local count is
  // adjusted here and close_room() is not called.
  if (member.role == Role::waiting) {
    member.owns_room = false;
    --owned_rooms_;
    send_soon(effects, close_call(member.room_id, id, "leave"));
  } else if (member.role == Role::paired) {
    tell(effects, member.partner, departure_of(id));
    close_room(effects, member);
  }
  // A member still waiting for Redis is settled when the answer comes.
  return effects;
}

// The request is taken out of pending_ before it is settled, since settling may ask something new.
// A ticket that is not pending, such as one lost() has already settled, is ignored.
SharedEffects SharedRoomRegistry::answered(std::uint64_t ticket, const RedisReply& reply, Clock::time_point now) {
  auto found = pending_.find(ticket);
  if (found == pending_.end()) return {};
  Pending pending = std::move(found->second);
  pending_.erase(found);
  SharedEffects effects;
  settle(effects, pending, reply, now);
  return effects;
}

void SharedRoomRegistry::settle(SharedEffects& effects, const Pending& pending, const RedisReply& reply,
                                Clock::time_point now) {
  switch (pending.request) {
    // A load succeeds with the script's digest as text. A lost answer is no refusal, because
    // connected() loads the scripts again.
    case Request::load:
      if (reply.kind != RedisReply::Kind::text && reply.kind != RedisReply::Kind::lost)
        effects.fault = "Redis refused a script: " + error_kind(reply);
      break;
    case Request::enroll:
      on_enroll(effects, reply);
      break;
    case Request::create:
      on_create(effects, pending, reply, now);
      break;
    case Request::join:
      on_join(effects, pending, reply);
      break;
    case Request::close:
      on_close(effects, pending, reply);
      break;
    case Request::heartbeat:
      on_heartbeat(effects, reply, now);
      break;
    case Request::sweep:
      on_sweep(effects, reply);
      break;
  }
}

// The answer may come after the member left, so it applies only to one still creating this very
// room.
void SharedRoomRegistry::on_create(SharedEffects& effects, const Pending& pending, const RedisReply& reply,
                                   Clock::time_point now) {
  auto found = members_.find(pending.member);
  Member* member =
      found != members_.end() && found->second.role == Role::creating && found->second.room_id == pending.room_id
          ? &found->second
          : nullptr;
  if (reply.is_text("created")) {
    if (!member) {
      // The creator left while Redis made its room.
      send_soon(effects, close_call(pending.room_id, pending.member, "leave"));
      return;
    }
    member->role = Role::waiting;
    member->owns_room = true;
    ++owned_rooms_;
    member->deadline = now + settings_.room_expiry;
    // Each room waits equally long, so appending keeps the queue in order of deadline, which
    // expire() depends on.
    waiting_.emplace_back(member->deadline, pending.member);
    // A relay credential only comes with the pairing: a room alone must not buy a relay.
    effects.messages.push_back(
        {pending.member,
         serialize_message(Json{{"type", "created"}, {"roomId", pending.room_id}, {"iceServers", ice_list_(false)}})});
    return;
  }
  if (!member) return;
  // The script checks for a taken id before it takes a token, so another try costs the client
  // nothing. Attempts 1 and 2 lead to a new id; a third `taken` ends as `busy` below.
  if (reply.is_text("taken") && pending.attempt < create_attempts) {
    try_create(effects, pending.member, *member, pending.attempt + 1);
    return;
  }
  // Back to idle, so the client can ask again on the same socket.
  member->role = Role::idle;
  member->room_id.clear();
  // These two answers of the script are also the error codes the client gets.
  if (reply.is_text("rate-limited") || reply.is_text("busy")) {
    effects.messages.push_back({pending.member, error_message(reply.text)});
    return;
  }
  // Reached on a lost connection, an exhausted retry or an error; just the last is reported as a
  // fault.
  effects.messages.push_back({pending.member, error_message("busy")});
  if (reply.kind == RedisReply::Kind::error) effects.fault = "Redis refused a new room: " + error_kind(reply);
}

// The script answers `joined` with the creator's address, or a single word for a refusal. As in
// on_create(), the member must still be joining this room.
void SharedRoomRegistry::on_join(SharedEffects& effects, const Pending& pending, const RedisReply& reply) {
  auto found = members_.find(pending.member);
  Member* member =
      found != members_.end() && found->second.role == Role::joining && found->second.room_id == pending.room_id
          ? &found->second
          : nullptr;
  const auto& parts = reply.elements;
  std::string_view instance;
  MemberId creator = 0;
  if (reply.kind == RedisReply::Kind::array && parts.size() == 2 && parts[0].is_text("joined") && parts[1].is_text() &&
      parse_address(parts[1].text, instance, creator)) {
    if (!member) {
      // The joiner left while Redis paired it; the creator must not wait for it.
      tell(effects, parts[1].text, departure_of(pending.member));
      return;
    }
    member->role = Role::paired;
    member->partner = parts[1].text;
    effects.messages.push_back(
        {pending.member, serialize_message(Json{{"type", "joined"}, {"iceServers", ice_list_(member->relay)}})});
    // Replayed only now that `joined` is queued, so the client sees that message before its
    // partner's signals.
    std::vector<News> held = std::move(member->held);
    member->held.clear();
    for (auto& news : held) {
      // A held departure finishes the member, and whatever was held after it must not be
      // delivered.
      if (member->role != Role::paired) break;
      // While joining, news is held whoever sent it; now that the partner is known, the rest is
      // dropped.
      if (news.from != member->partner) continue;
      this->news(effects, pending.member, std::move(news));
    }
    return;
  }
  if (!member) return;
  member->role = Role::idle;
  member->room_id.clear();
  member->held.clear();
  if (reply.kind == RedisReply::Kind::array && parts.size() == 1 &&
      (parts[0].is_text("rate-limited") || parts[0].is_text("unavailable"))) {
    effects.messages.push_back({pending.member, error_message(parts[0].text)});
    return;
  }
  effects.messages.push_back({pending.member, error_message("busy")});
  if (reply.kind == RedisReply::Kind::error) effects.fault = "Redis refused a join: " + error_kind(reply);
}

// With enrollment, a due room is only asked about, because someone may have joined just before the
// deadline. The member stays waiting until on_close() has the answer.
void SharedRoomRegistry::expire(SharedEffects& effects, Clock::time_point now) {
  while (!waiting_.empty() && waiting_.front().first <= now) {
    // Copied before pop_front() removes the entry.
    auto [deadline, id] = waiting_.front();
    waiting_.pop_front();
    auto found = members_.find(id);
    // Rooms already paired or closed stay in the queue until their turn; skip them then.
    if (found == members_.end() || found->second.role != Role::waiting || found->second.deadline != deadline) continue;
    Member& member = found->second;
    if (enrolled_) {
      ask(effects, {Request::close, id, member.room_id}, close_call(member.room_id, id, "expire"));
      continue;
    }
    // Without Redis the wait ends here alone; Redis refuses joins past the deadline anyway.
    effects.messages.push_back({id, error_message("expired")});
    member.role = Role::finished;
    close_room(effects, member);
  }
}

// The member may have left or been paired by news while the question was out, and then there is
// nothing to do. An answer that settles nothing puts the room back at the front, since it is
// already due; the next expire() asks again, or ends the wait locally when there is no enrollment.
void SharedRoomRegistry::on_close(SharedEffects& effects, const Pending& pending, const RedisReply& reply) {
  auto found = members_.find(pending.member);
  if (found == members_.end() || found->second.role != Role::waiting || found->second.room_id != pending.room_id)
    return;
  Member& member = found->second;
  const auto& parts = reply.elements;
  if (reply.kind == RedisReply::Kind::array && parts.size() == 2 && parts[0].is_text("paired") && parts[1].is_text()) {
    // The joiner got in before the deadline, so the chat goes ahead although the wait has run out.
    paired_with(effects, pending.member, member, parts[1].text);
    return;
  }
  if (reply.kind == RedisReply::Kind::array && parts.size() == 1 &&
      (parts[0].is_text("closed") || parts[0].is_text("gone"))) {
    effects.messages.push_back({pending.member, error_message("expired")});
    member.role = Role::finished;
    // The script has already removed the room from the instance's set, for `closed` and `gone`
    // alike, so only the local count is left to change.
    member.owns_room = false;
    --owned_rooms_;
    return;
  }
  // Asked again once Redis answers.
  waiting_.emplace_front(member.deadline, pending.member);
  if (reply.kind == RedisReply::Kind::error) effects.fault = "Redis refused an expiry: " + error_kind(reply);
}

// Redis forgets its loaded scripts when it restarts, so they are loaded on each connection. They
// go ahead of the enrollment, which is itself called by digest.
SharedEffects SharedRoomRegistry::connected(Clock::time_point now) {
  SharedEffects effects;
  for (const auto& script : redis_scripts()) ask(effects, {Request::load}, {"SCRIPT", "LOAD", script.text});
  enroll(effects, now);
  return effects;
}

void SharedRoomRegistry::enroll(SharedEffects& effects, Clock::time_point now) {
  std::vector<std::string> owned;
  std::vector<std::string> waiting;
  for (const auto& [id, member] : members_) {
    // The enroll script clears the instance's set and refills it from this list. A room being
    // created counts as well: Redis may have made it already, and its entry would otherwise be
    // wiped.
    if (member.owns_room || member.role == Role::creating) owned.push_back(member.room_id);
    if (member.role != Role::waiting) continue;
    // Sent as time left, not as a deadline, because this steady clock means nothing to Redis; the
    // script adds it to Redis's own time. An overdue room is given 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(member.deadline - now);
    waiting.insert(waiting.end(),
                   {member.room_id, address_of(id), text_of(std::max(left, std::chrono::milliseconds(1)))});
  }
  // Five fixed arguments end with the count of owned rooms, which tells the script where the
  // waiting ones start. With two owned rooms, their ids are ARGV 6 and 7, and the triples begin at
  // ARGV 8.
  std::vector<std::string> args = {settings_.instance, text_of(settings_.alive_ttl), settings_.proposed_rate_secret,
                                   text_of(room_grace), std::to_string(owned.size())};
  args.insert(args.end(), owned.begin(), owned.end());
  args.insert(args.end(), waiting.begin(), waiting.end());
  ask(effects, {Request::enroll},
      script_call(Script::enroll,
                  {alive_key(settings_.instance), std::string(instances_key), owned_rooms_key(settings_.instance),
                   std::string(rate_secret_key)},
                  std::move(args)));
  // The enroll script renews the alive key as well, so both intervals start over.
  next_heartbeat_ = now + settings_.heartbeat_interval;
  next_sweep_ = now + settings_.sweep_interval;
}

// Expects whether the alive key still existed, the shared rate secret, and the rooms joined
// meanwhile. Any other answer leaves enrolled_ as it was.
void SharedRoomRegistry::on_enroll(SharedEffects& effects, const RedisReply& reply) {
  const auto& parts = reply.elements;
  if (reply.kind != RedisReply::Kind::array || parts.size() != 3 || parts[0].kind != RedisReply::Kind::integer ||
      !parts[1].is_text() || parts[1].text.empty() || parts[2].kind != RedisReply::Kind::array) {
    if (reply.kind != RedisReply::Kind::lost) effects.fault = "Redis refused this instance: " + error_kind(reply);
    return;
  }
  enrolled_ = true;
  // Redis keeps the first secret proposed, so this may be another instance's and not the one sent.
  rate_secret_ = parts[1].text;
  // Taken for dead meanwhile (or Redis started afresh): the partners elsewhere have been or will
  // be told this side is gone, so its own members must hear the same.
  if (parts[0].integer == 0) end_pairings_elsewhere(effects, {});
  // Read after the old pairings have ended, or the creators paired here could be cut off at once.
  // The list alternates room id and joiner address, and the loop's bound ignores an odd last item.
  const auto& paired = parts[2].elements;
  for (std::size_t i = 0; i + 1 < paired.size(); i += 2) {
    for (auto& [id, member] : members_) {
      if (member.role == Role::waiting && member.room_id == paired[i].text)
        paired_with(effects, id, member, paired[i + 1].text);
    }
  }
  // The scripts were loaded before the enrollment was answered, so queued close calls can run now.
  while (!backlog_.empty()) {
    effects.commands.push_back({std::move(backlog_.front()), 0});
    backlog_.pop_front();
  }
}

// An empty list stands for all other instances, so a caller that found no dead ones must not call
// this.
void SharedRoomRegistry::end_pairings_elsewhere(SharedEffects& effects,
                                                const std::vector<std::string>& dead_instances) {
  // With no list, every other instance counts as gone.
  for (auto& [id, member] : members_) {
    if (member.role != Role::paired) continue;
    std::string_view instance;
    MemberId partner = 0;
    // Partners on this same instance do not depend on Redis and stay paired.
    if (!parse_address(member.partner, instance, partner) || instance == settings_.instance) continue;
    if (!dead_instances.empty() &&
        std::find(dead_instances.begin(), dead_instances.end(), instance) == dead_instances.end())
      continue;
    // Partners are told only when this instance was the one given up, since theirs may still be
    // running. An instance on the list has lost its alive key, so no departure is sent to it.
    if (dead_instances.empty()) tell(effects, member.partner, departure_of(id));
    partner_left(effects, id, member);
  }
}

void SharedRoomRegistry::on_heartbeat(SharedEffects& effects, const RedisReply& reply, Clock::time_point now) {
  heartbeat_pending_ = false;
  // The heartbeat's SET with GET answers the key's former value, so nil means it had expired. That
  // SET has also put the key back, and the enrollment will therefore report this instance as
  // alive; the pairings have to be ended here, not left to on_enroll().
  if (reply.kind == RedisReply::Kind::nil) {
    // The alive key had run out: this instance was taken for dead.
    end_pairings_elsewhere(effects, {});
    enroll(effects, now);
  } else if (reply.kind == RedisReply::Kind::error) {
    effects.fault = "Redis refused the heartbeat: " + error_kind(reply);
  }
}

void SharedRoomRegistry::on_sweep(SharedEffects& effects, const RedisReply& reply) {
  sweep_pending_ = false;
  if (reply.kind == RedisReply::Kind::error) effects.fault = "Redis refused the sweep: " + error_kind(reply);
  if (reply.kind != RedisReply::Kind::array || reply.elements.empty()) return;
  std::vector<std::string> dead;
  for (const auto& element : reply.elements) {
    if (element.is_text() && !element.text.empty()) dead.push_back(element.text);
  }
  // Without this check, a list with no usable names would end the pairings with every other
  // instance.
  if (!dead.empty()) end_pairings_elsewhere(effects, dead);
}

SharedEffects SharedRoomRegistry::tick(Clock::time_point now) {
  SharedEffects effects;
  // The pending flag keeps a slow answer from letting heartbeats pile up.
  if (enrolled_ && !heartbeat_pending_ && now >= next_heartbeat_) {
    heartbeat_pending_ = true;
    next_heartbeat_ = now + settings_.heartbeat_interval;
    ask(effects, {Request::heartbeat},
        {"SET", alive_key(settings_.instance), "1", "PX", text_of(settings_.alive_ttl), "GET"});
  }
  if (enrolled_ && !sweep_pending_ && now >= next_sweep_) {
    next_sweep_ = now + settings_.sweep_interval;
    // A set, so ten partners on one instance lead to a single question about it.
    std::set<std::string, std::less<>> elsewhere;
    for (const auto& [id, member] : members_) {
      std::string_view instance;
      MemberId partner = 0;
      if (member.role == Role::paired && parse_address(member.partner, instance, partner) &&
          instance != settings_.instance)
        elsewhere.emplace(instance);
    }
    // With no partner elsewhere there is nothing to ask, and the next look comes an interval
    // later.
    if (!elsewhere.empty()) {
      sweep_pending_ = true;
      ask(effects, {Request::sweep}, script_call(Script::dead, {}, {elsewhere.begin(), elsewhere.end()}));
    }
  }
  // Runs without enrollment too, so waits still end while Redis is away.
  expire(effects, now);
  return effects;
}

// Clients with a create or join outstanding get `busy` and are idle again. Paired members are
// kept; whether their chats go on is decided by the next enrollment.
SharedEffects SharedRoomRegistry::lost() {
  SharedEffects effects;
  // Cleared before settling, so that commands arising from it are queued and not sent to a
  // connection that is gone.
  enrolled_ = false;
  heartbeat_pending_ = false;
  sweep_pending_ = false;
  auto pending = std::move(pending_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  pending_.clear();
  // In the order they were asked, so members hear in the order they asked.
  std::vector<std::pair<std::uint64_t, Pending>> ordered(pending.begin(), pending.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The empty time does no harm: the handlers read it only for a `created` answer or a nil
  // heartbeat.
  for (const auto& [ticket, request] : ordered) settle(effects, request, RedisReply::gone(), Clock::time_point{});
  effects.fault.clear();
  return effects;
}

// Without enrollment nothing is sent, and the records in Redis are left to run out.
SharedEffects SharedRoomRegistry::stop() {
  SharedEffects effects;
  if (!enrolled_) return effects;
  for (auto& [id, member] : members_) {
    if (member.role == Role::waiting) {
      effects.commands.push_back({close_call(member.room_id, id, "leave"), 0});
    } else if (member.role == Role::paired) {
      // For a pair within this instance, telling one side finishes the other, so the loop does not
      // send a departure back.
      tell(effects, member.partner, departure_of(id));
    }
  }
  effects.commands.push_back({{"SREM", std::string(instances_key), settings_.instance}, 0});
  // Once the alive key is gone, joins to rooms made here are refused and sweeps elsewhere find
  // this instance dead. The closes and departures above therefore go out first.
  effects.commands.push_back({{"DEL", owned_rooms_key(settings_.instance), alive_key(settings_.instance)}, 0});
  // Cleared last, because tell() would otherwise put the departures in the backlog and not among
  // the commands.
  enrolled_ = false;
  return effects;
}

}  // namespace korvel::server
