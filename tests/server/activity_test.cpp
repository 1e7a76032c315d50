/*
 * Feeds `Activity` the JSON texts a server sends its members, plus joins, departures and refusals,
 * and checks the room counts, the metrics text and the event log that result. `classify_message`
 * and `short_room_id` are checked first by themselves. The long scenario then drives one
 * `Activity` through rooms that end in three different ways, so its calls form one story and their
 * order decides both the totals and the log lines. A final test checks that the log can be
 * switched off altogether.
 */
#include "activity.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace korvel::server {
namespace {

// Members 1, 4 and 5 are all sent this same id, one after another, so a room that has ended must
// not get in the way of a later one with the same id. Log lines carry only the first eight
// characters, 0123abcd.
const std::string room = "0123abcd-ef01-4234-8567-89abcdef0123";
const std::string created = R"({"type":"created","roomId":")" + room + R"(","iceServers":[]})";
// Its length matters as well as its type: the byte counter is expected to grow by the whole text,
// not just the inner `signal` object.
const std::string signal = R"({"type":"signal","signal":{"candidate":{"candidate":"a"}}})";

// The code is pasted in without JSON escaping, so pass only plain words such as busy.
std::string error(const char* code) { return std::string(R"({"type":"error","code":")") + code + "\"}"; }

// `detail` holds the room id for `created` and the code for `error`, and is empty otherwise. The
// cases also cover keys in another order, an error without a code, an unknown type and text that
// isn't JSON; the last two both become `other`.
TEST(Activity, MessagesAreToldApartByType) {
  struct {
    std::string text;
    MessageKind::Type type;
    std::string detail;
  } cases[] = {
      {created, MessageKind::created, room},
      {R"({"type":"joined","iceServers":[]})", MessageKind::joined, ""},
      {R"({"type":"peer-joined"})", MessageKind::peer_joined, ""},
      {R"({"type":"peer-left"})", MessageKind::peer_left, ""},
      {signal, MessageKind::signal, ""},
      {R"({"signal":{},"type":"signal"})", MessageKind::signal, ""},
      {error("busy"), MessageKind::error, "busy"},
      {R"({"type":"error"})", MessageKind::error, ""},
      {R"({"type":"mystery"})", MessageKind::other, ""},
      {"not json", MessageKind::other, ""},
  };
  for (const auto& c : cases) {
    auto kind = classify_message(c.text);
    EXPECT_EQ(kind.type, c.type) << c.text;
    EXPECT_EQ(kind.detail, c.detail) << c.text;
  }
  EXPECT_EQ(short_room_id(room), "0123abcd");
  // A line break in an id becomes a question mark, so it can't split a log line in two. An id
  // shorter than eight characters is kept whole.
  EXPECT_EQ(short_room_id("ab\ncd"), "ab?cd");
}

// Creator 1 and joiner 2 pair and signal; 3 is refused; the creator's partner leaves; creator 4's
// room expires; creator 5 leaves its waiting room.
TEST(Activity, ARoomIsFollowedFromMadeToEndedInCountsAndLines) {
  // Both passes must give the same counts and metrics; only the address at the end of each log
  // line may differ.
  for (bool addresses : {false, true}) {
    std::ostringstream log;
    Activity activity(true, addresses, log);
    for (MemberId id = 1; id <= 5; ++id) activity.member_joined(id, "192.0.2." + std::to_string(id));
    activity.delivered(1, created);
    EXPECT_EQ(activity.rooms_waiting(), 1u);
    activity.delivered(2, R"({"type":"joined","iceServers":[]})");
    activity.delivered(1, R"({"type":"peer-joined"})");
    EXPECT_EQ(activity.rooms_waiting(), 0u);
    EXPECT_EQ(activity.rooms_paired(), 1u);
    // Signals raise the message and byte totals but write no log line.
    activity.delivered(2, signal);
    activity.delivered(1, signal);
    activity.delivered(3, error("unavailable"));
    activity.delivered(3, error("rate-limited"));
    // A refused connection never became a member, so it is reported by address instead of id and
    // leaves the socket counts alone.
    activity.connection_refused("busy", "192.0.2.9");
    activity.connection_refused("rate-limited", "192.0.2.9");
    // The joiner's leaving and the creator's own departure afterwards must together give a single
    // `ended` event, with reason peer-left and the creator's address.
    activity.member_left(2);
    activity.delivered(1, R"({"type":"peer-left"})");
    activity.member_left(1);
    activity.delivered(4, created);
    activity.delivered(4, error("expired"));
    activity.delivered(5, created);
    activity.member_left(5);
    EXPECT_EQ(activity.rooms_waiting(), 0u);
    EXPECT_EQ(activity.rooms_paired(), 0u);

    // Five sockets were opened and members 1, 2 and 5 left, so two remain: 3, which was refused,
    // and 4, whose room expired but whose socket was never reported gone.
    std::string metrics = activity.metrics({});
    // The line break ending each sample pins its value: a search for 1 can't be satisfied by 10.
    for (const std::string& sample : std::vector<std::string>{
             "korvel_rooms_made_total 3\n", "korvel_pairings_total 1\n", "korvel_signal_messages_total 2\n",
             "korvel_signal_bytes_total " + std::to_string(2 * signal.size()) + "\n", "korvel_signaling_sockets 2\n",
             "korvel_signaling_sockets_opened_total 5\n", "korvel_rooms_ended_total{reason=\"peer-left\"} 1\n",
             "korvel_rooms_ended_total{reason=\"expired\"} 1\n",
             "korvel_rooms_ended_total{reason=\"creator-left\"} 1\n",
             "korvel_signaling_errors_total{code=\"unavailable\"} 1\n",
             "korvel_signaling_errors_total{code=\"expired\"} 1\n", "korvel_rate_limited_total{what=\"chat\"} 1\n",
             "korvel_rate_limited_total{what=\"connection\"} 1\n",
             "korvel_refused_total{what=\"chat\",code=\"unavailable\"} 1\n",
             "korvel_refused_total{what=\"connection\",code=\"busy\"} 1\n"})
      EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    // Addresses and room ids must stay out of the metrics even in the pass where the log shows
    // addresses.
    EXPECT_EQ(metrics.find("192.0.2"), std::string::npos);
    EXPECT_EQ(metrics.find("0123abcd"), std::string::npos);

    // The leading space belongs to the optional part, so lines without an address have no trailing
    // blank.
    auto at = [&](const std::string& address) { return addresses ? " address=" + address : std::string(); };
    std::string expected = "korvel-server: event=room-made room=0123abcd" + at("192.0.2.1") +
                           "\n"
                           "korvel-server: event=paired room=0123abcd" +
                           at("192.0.2.1") +
                           "\n"
                           "korvel-server: event=refused what=chat code=unavailable" +
                           at("192.0.2.3") +
                           "\n"
                           "korvel-server: event=rate-limited what=chat" +
                           at("192.0.2.3") +
                           "\n"
                           "korvel-server: event=refused what=connection code=busy" +
                           at("192.0.2.9") +
                           "\n"
                           "korvel-server: event=rate-limited what=connection" +
                           at("192.0.2.9") +
                           "\n"
                           "korvel-server: event=ended room=0123abcd reason=peer-left" +
                           at("192.0.2.1") +
                           "\n"
                           "korvel-server: event=room-made room=0123abcd" +
                           at("192.0.2.4") +
                           "\n"
                           "korvel-server: event=ended room=0123abcd reason=expired" +
                           at("192.0.2.4") +
                           "\n"
                           "korvel-server: event=room-made room=0123abcd" +
                           at("192.0.2.5") +
                           "\n"
                           "korvel-server: event=ended room=0123abcd reason=creator-left" +
                           at("192.0.2.5") + "\n";
    // Comparing the whole log also proves what is not logged, such as the signals and the joiner
    // leaving.
    EXPECT_EQ(log.str(), expected);
  }
}

TEST(Activity, WithoutTheEventLogNothingIsWritten) {
  std::ostringstream log;
  // Addresses are switched on here to show that this setting alone doesn't bring the log back.
  Activity activity(false, true, log);
  activity.member_joined(1, "192.0.2.1");
  activity.delivered(1, created);
  activity.delivered(1, error("busy"));
  activity.connection_refused("busy", "192.0.2.1");
  EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace korvel::server
