// The room protocol as the server runs it, driven by a sequence of events from up to four
// clients at once: connects, messages (well-formed requests in any phase, and any bytes at all),
// disconnects and the passing of time. Each event's messages are checked against a small model
// of the protocol: who may be told what, in which order, with which fields; nothing is sent to a
// client that is gone; and when everyone has left, nothing is left behind.
#include "rooms.hpp"
#include "check.hpp"
#include "rate_limiter.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvel::server;
using korvel::fuzz::require;
using Clock = RoomRegistry::Clock;

// One event moves the clock by 0 to 90 seconds, so a single step can leave a room waiting or carry
// it past this wait.
constexpr std::chrono::seconds room_expiry{60};
// Kept below slots so that the limit can be reached: with three rooms open, a fourth client that
// asks for one must hear "busy".
constexpr std::size_t capacity = 3;
constexpr std::size_t slots = 4;
// Fewer names than the registry has room for twice over, so a fresh room may be offered a name
// that is still in use, or one that an earlier room had.
constexpr int room_names = 5;

// The registry gets this function as its source of ICE servers and the model calls it for the
// expected lists, so the two can be compared exactly.
Json ice_list(bool relay) { return relay ? Json::array({"stun:s", "turn:t"}) : Json::array({"stun:s"}); }

// Only an idle member may create or join. Nothing leads out of finished: a member whose partner
// left or whose room expired must reconnect, under a new id, to be idle again.
enum class Role { idle, creator, joiner, finished };

// The room name counts only while the role is creator or joiner. A finished member keeps its old
// name, which a newer room may since have taken, so check the role first.
struct ModelMember {
  std::string client_key;
  Role role = Role::idle;
  std::string room;
};

// A room without a joiner is waiting and can expire; once joiner is set, the deadline no longer
// matters.
struct ModelRoom {
  MemberId creator;
  std::optional<MemberId> joiner;
  bool creator_relay;
  Clock::time_point deadline;
  std::uint64_t made;  // rooms expire in the order they were made
};

Json parsed(const Outgoing& message) {
  auto value = parse_client_message(message.text);
  require(value.has_value(), "every message to a client is a JSON object");
  return *value;
}

// Only the JSON value true asks for a relay; the string "true" and the number 1 do not. The
// presence test must come first, since a const object may not be indexed by an absent key.
bool wants_relay(const Json& message) { return message.contains("relay") && message["relay"] == Json(true); }

// Each event goes to the registry first and is then worked out on the model, whose answer the
// registry's messages must match. The model's maps may change only in step with that event, or
// later checks compare different histories.
class Protocol {
 public:
  explicit Protocol(FuzzedDataProvider& in)
      : in_(in),
        burst_(in.ConsumeIntegralInRange(1, 6)),
        limiter_(burst_, 10),
        model_limiter_(burst_, 10),
        rooms_({room_expiry, capacity}, limiter_, ice_list,
               [this] { return "room-" + std::to_string(names_++ % room_names); }) {}

  void run() {
    for (int step = 0; step < 96 && in_.remaining_bytes() > 0; ++step) {
      const std::size_t slot = in_.ConsumeIntegralInRange<std::size_t>(0, slots - 1);
      // Values 2, 3 and 4 reach the default branch, so three of the seven choices send a message
      // from the chosen slot.
      switch (in_.ConsumeIntegralInRange(0, 6)) {
        case 0:
          if (!slot_[slot]) connect(slot);
          break;
        case 1:
          if (slot_[slot]) disconnect(slot);
          break;
        case 5:
          now_ += std::chrono::seconds(in_.ConsumeIntegralInRange(0, 90));
          // Rooms are expired as soon as the clock moves, so registry and model agree on which
          // rooms still wait before the next message arrives.
          expire();
          break;
        case 6:
          // Ids are handed out counting up from 1, so one beyond next_id_ belongs to nobody: after
          // three connects next_id_ is 4 and the stranger is 11.
          require(rooms_.receive(next_id_ + 7, make_message(), now_).empty(), "no one answers a stranger");
          break;
        default:
          if (slot_[slot]) receive(*slot_[slot], make_message());
          break;
      }
      check_counts();
    }
    for (std::size_t slot = 0; slot < slots; ++slot) {
      if (slot_[slot]) disconnect(slot);
    }
    require(rooms_.open_rooms() == 0 && rooms_.members() == 0, "nothing is left when everyone has gone");
  }

 private:
  Json relay_field() {
    switch (in_.ConsumeIntegralInRange(0, 4)) {
      case 0:
        return true;
      case 1:
        return false;
      case 2:
        return "true";
      case 3:
        return 1;
      default:
        // Null stands for no field at all; make_message then leaves "relay" out.
        return nullptr;
    }
  }

  std::string make_message() {
    Json message = Json::object();
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0:
        message["type"] = "create";
        break;
      case 1:
        message["type"] = "join";
        // The list also holds names of rooms that have closed or filled, so a join can aim at an
        // open, a full or a vanished room. The empty test guards size() - 1, which would wrap
        // around.
        if (!names_seen_.empty() && in_.ConsumeBool()) {
          message["roomId"] = names_seen_[in_.ConsumeIntegralInRange<std::size_t>(0, names_seen_.size() - 1)];
        } else if (in_.ConsumeBool()) {
          message["roomId"] = in_.ConsumeRandomLengthString(16);
        } else {
          // A roomId that is a number must be refused just like an unknown name.
          message["roomId"] = in_.ConsumeIntegral<int>();
        }
        break;
      case 2:
        message["type"] = "signal";
        // The field comes out as an object, a string or not at all; only the object may be passed
        // on to a partner.
        if (in_.ConsumeBool()) {
          message["signal"] = {{"sdp", in_.ConsumeRandomLengthString(32)}, {"n", in_.ConsumeIntegral<int>()}};
        } else if (in_.ConsumeBool()) {
          message["signal"] = in_.ConsumeRandomLengthString(8);
        }
        break;
      case 3:
        if (in_.ConsumeBool()) message["type"] = in_.ConsumeRandomLengthString(8);
        break;
      case 4:
        return in_.ConsumeRandomLengthString(256);
      default:
        message = Json::array({"create"});
        break;
    }
    // The array made above cannot take a named field; the JSON library throws on such an attempt.
    if (message.is_object() && in_.ConsumeBool()) {
      Json relay = relay_field();
      if (!relay.is_null()) message["relay"] = relay;
    }
    // Random strings may hold bytes that are not UTF-8, so receive takes its expectations from the
    // finished text and not from the object built here.
    return serialize_message(message);
  }

  void connect(std::size_t slot) {
    MemberId id = next_id_++;
    // Two keys for up to four clients make some of them share a rate limit, and a client that
    // reconnects meets the allowance its key has already used.
    std::string key = in_.ConsumeBool() ? "10.0.0.1" : "10.0.0.2";
    rooms_.connect(id, key);
    members_[id] = ModelMember{key, Role::idle, {}};
    slot_[slot] = id;
  }

  // Gives nothing for an idle or finished member and for a creator still waiting. It looks the
  // room up in the model, so call it before that room is erased.
  std::optional<MemberId> partner_of(const ModelMember& member) const {
    if (member.role != Role::creator && member.role != Role::joiner) return std::nullopt;
    auto room = rooms_model_.find(member.room);
    require(room != rooms_model_.end(), "a member in a room has that room");
    if (!room->second.joiner) return std::nullopt;
    return member.role == Role::creator ? *room->second.joiner : room->second.creator;
  }

  void disconnect(std::size_t slot) {
    MemberId id = *slot_[slot];
    slot_[slot].reset();
    std::vector<Outgoing> out = rooms_.disconnect(id);
    // A copy, because the entry is erased on the next line while its role and room are still
    // needed below.
    ModelMember member = members_[id];
    members_.erase(id);
    std::vector<MemberId> told;
    if (auto partner = partner_of(member)) {
      told.push_back(*partner);
      members_[*partner].role = Role::finished;
    }
    // Either end leaving closes the room. The role test keeps a finished member from erasing a
    // newer room that has taken its old room's name.
    if (member.role == Role::creator || member.role == Role::joiner) rooms_model_.erase(member.room);
    require(out.size() == told.size(), "one peer-left for the partner, and only then");
    for (std::size_t i = 0; i < out.size(); ++i) {
      require(out[i].to == told[i] && parsed(out[i]) == Json{{"type", "peer-left"}}, "peer-left to the partner");
    }
  }

  void expire() {
    std::vector<std::pair<std::uint64_t, std::string>> due;
    for (const auto& [name, room] : rooms_model_) {
      // A deadline that equals the present time has run out: a room made at second 0 is due at
      // second 60, not 61.
      if (!room.joiner && room.deadline <= now_) due.emplace_back(room.made, name);
    }
    // The map runs by name, so the order of making has to be restored. If room-4 is the fifth room
    // made and room-0 the sixth, room-4 must be told first although room-0 sorts before it.
    std::sort(due.begin(), due.end());
    std::vector<Outgoing> out = rooms_.expire(now_);
    require(out.size() == due.size(), "one expired for each room whose wait ran out");
    for (std::size_t i = 0; i < due.size(); ++i) {
      MemberId creator = rooms_model_[due[i].second].creator;
      require(out[i].to == creator && parsed(out[i]) == Json{{"type", "error"}, {"code", "expired"}},
              "expired to the creator, in the order the rooms were made");
      members_[creator].role = Role::finished;
      rooms_model_.erase(due[i].second);
    }
  }

  // The whole object is compared, so an extra field in the refusal fails as surely as a wrong
  // code.
  void expect_error(const std::vector<Outgoing>& out, MemberId id, const char* code) {
    require(out.size() == 1 && out[0].to == id && parsed(out[0]) == Json{{"type", "error"}, {"code", code}},
            "the one refusal this request earns");
  }

  // The registry answers first, then the same text is read again to decide what that answer should
  // have been. What counts as a request is left to read_client_request; the checks here concern
  // what follows from it.
  void receive(MemberId id, const std::string& text) {
    std::vector<Outgoing> out = rooms_.receive(id, text, now_);
    const auto request = read_client_request(text);
    ModelMember& member = members_[id];
    if (!request) return require(out.empty(), "nothing answers what is not a request");
    const Json& message = request->message;
    if (request->type == "create" && member.role == Role::idle) return create(id, member, message, out);
    if (request->type == "join" && member.role == Role::idle) return join(id, member, message, out);
    if (request->type == "signal") {
      // Idle, finished and waiting members have no partner, so their signals must draw no answer,
      // not even an error.
      auto partner = partner_of(member);
      if (!partner || !message.contains("signal") || !message["signal"].is_object())
        return require(out.empty(), "a signal without a partner or an object goes nowhere");
      require(out.size() == 1 && out[0].to == *partner &&
                  parsed(out[0]) == Json{{"type", "signal"}, {"signal", message["signal"]}},
              "a signal reaches the partner unchanged");
      return;
    }
    // Reached, for instance, by a creator who asks to create again; since no limiter was asked on
    // the way, such a request costs nothing in the model.
    require(out.empty(), "a request out of its phase is ignored");
  }

  void create(MemberId id, ModelMember& member, const Json& message, const std::vector<Outgoing>& out) {
    // The limiter is asked before the capacity, so a request refused as busy still uses up
    // allowance. Swapping the two checks would let the model's limiter drift from the registry's.
    if (!model_limiter_.allow(member.client_key, now_)) return expect_error(out, id, "rate-limited");
    if (rooms_model_.size() >= capacity) return expect_error(out, id, "busy");
    require(out.size() == 1 && out[0].to == id, "created goes to the creator alone");
    Json created = parsed(out[0]);
    // Three fields in all means that nothing beyond those checked here is sent.
    require(created.size() == 3 && created["type"] == "created" && created["roomId"].is_string() &&
                created["iceServers"] == ice_list(false),
            "created names the room and ICE servers without a relay, which only a pairing brings");
    std::string name = created["roomId"];
    // The name source repeats after room-4, but at most two rooms are open at this point, so a
    // free name among the five comes round.
    require(!rooms_model_.contains(name), "a new room never takes the name of an open one");
    rooms_model_[name] = ModelRoom{id, std::nullopt, wants_relay(message), now_ + room_expiry, made_++};
    member.role = Role::creator;
    member.room = name;
    names_seen_.push_back(name);
  }

  void join(MemberId id, ModelMember& member, const Json& message, const std::vector<Outgoing>& out) {
    // Joins draw on the same allowance as creates, and a join to a room that does not exist is
    // charged too.
    if (!model_limiter_.allow(member.client_key, now_)) return expect_error(out, id, "rate-limited");
    const bool named = message.contains("roomId") && message["roomId"].is_string();
    auto room = named ? rooms_model_.find(message["roomId"].get<std::string>()) : rooms_model_.end();
    // Unknown, full and run-out rooms all earn the same code, so the client cannot tell them
    // apart.
    if (room == rooms_model_.end() || room->second.joiner || now_ >= room->second.deadline)
      return expect_error(out, id, "unavailable");
    require(out.size() == 2 && out[0].to == id && out[1].to == room->second.creator,
            "joined to the joiner first, then peer-joined to the creator");
    require(parsed(out[0]) == Json{{"type", "joined"}, {"iceServers", ice_list(wants_relay(message))}},
            "joined carries the joiner's ICE servers");
    Json peer_joined{{"type", "peer-joined"}};
    // Each side's list follows its own wish. With a relay asked for by the joiner alone, joined
    // lists stun:s and turn:t while peer-joined has no iceServers field.
    if (room->second.creator_relay) peer_joined["iceServers"] = ice_list(true);
    require(parsed(out[1]) == peer_joined, "peer-joined carries relay servers only for a relayed creator");
    // From here on the room is a pair: expire passes over it and a second join finds it
    // unavailable.
    room->second.joiner = id;
    member.role = Role::joiner;
    member.room = room->first;
  }

  void check_counts() const {
    require(rooms_.open_rooms() == rooms_model_.size(), "the registry holds exactly the open rooms");
    require(rooms_.members() == members_.size(), "the registry holds exactly the connected members");
    for (const auto& [name, room] : rooms_model_) {
      if (room.joiner) continue;
      const auto next = rooms_.next_expiry();
      // The registry may name an earlier time than needed but not a later one, which would leave a
      // waiting room open past its deadline. Paired rooms make no demand.
      require(next && *next <= room.deadline, "the next expiry comes no later than any waiting room's");
    }
  }

  FuzzedDataProvider& in_;
  // Members are initialised in the order declared here: burst_ has to precede both limiters, and
  // limiter_ and names_ have to precede rooms_, which is built with them.
  double burst_;
  RateLimiter limiter_;
  // A twin of limiter_ with the same settings. Asking one shared limiter from both sides would
  // charge each request twice.
  RateLimiter model_limiter_;
  std::uint64_t names_ = 0;
  RoomRegistry rooms_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  MemberId next_id_ = 1;
  std::uint64_t made_ = 0;
  std::array<std::optional<MemberId>, slots> slot_{};
  std::map<MemberId, ModelMember> members_;
  std::map<std::string, ModelRoom> rooms_model_;
  std::vector<std::string> names_seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A new registry and model for each input, so a failing input can be replayed alone.
  Protocol(in).run();
  return 0;
}
