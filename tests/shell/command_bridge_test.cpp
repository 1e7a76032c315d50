/*
 * Drives a CommandBridge with JSON messages as a page would send them and checks the replies. The
 * fixture registers small commands that resolve, reject, keep, drop, release or throw, and counts
 * runs of some of them in runs_. A message goes through dispatch, which checks the command and its
 * arguments, runs the handler with a Responder and passes the answer to a reply callback. The rule
 * behind most tests is that a call gets exactly one reply, whichever path or thread it comes from;
 * only a released call gets none.
 */
#include "bridge/command_bridge.hpp"

#include "bridge/raw_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    bridge_.add("echo",
                {{"text", ArgumentType::string}, {"count", ArgumentType::uint32}, {"options", ArgumentType::object}},
                [this](const Json& args, Responder responder) {
                  ++runs_;
                  responder.resolve(args);
                });
    bridge_.add("fail", {}, [this](const Json&, Responder responder) {
      ++runs_;
      responder.reject("it \"failed\"");
    });
    bridge_.add("keep", {}, [this](const Json&, Responder responder) {
      ++runs_;
      // Moving the Responder out lets the handler return with the call still open, so a test
      // decides when and from which thread to answer.
      kept_.push_back(std::move(responder));
    });
    // The Responder dies unanswered when the handler returns, and that alone has to produce an
    // error reply.
    bridge_.add("drop", {}, [this](const Json&, Responder) { ++runs_; });
    bridge_.add("throw", {{"how", ArgumentType::string}}, [this](const Json& args, Responder responder) {
      // Indexing a const object needs the key to exist. The declared string argument guarantees
      // that, because dispatch refuses the message otherwise.
      const std::string how = args["how"];
      if (how == "kept") kept_.push_back(std::move(responder));
      if (how == "runtime") throw std::runtime_error("the disk is full");
      if (how == "kept") throw std::logic_error("after keeping it");
      // An int is no std::exception and carries no text, so the bridge has to supply its own
      // message.
      throw 42;
    });
    // Neither this command nor switch touches runs_, so a test cannot use the counter to tell
    // whether they ran.
    bridge_.add("release", {}, [](const Json&, Responder responder) { responder.release(); });
    bridge_.add("switch", {{"on", ArgumentType::boolean}},
                [](const Json& args, Responder responder) { responder.resolve(args.at("on")); });
  }

  // Every reply the message produced.
  std::vector<Json> send(std::string_view message) {
    std::vector<Json> replies;
    // The callback refers to a local vector, so send suits only calls that are answered before
    // dispatch returns. Tests that answer later call dispatch themselves.
    bridge_.dispatch(message, [&replies](std::string reply) { replies.push_back(Json::parse(reply)); });
    return replies;
  }

  CommandBridge bridge_;
  int runs_ = 0;
  // Declared after bridge_ and so destroyed before it. An unanswered Responder replies as it dies,
  // so a test must settle what it keeps while its own reply vector still exists.
  std::vector<Responder> kept_;
};

TEST_F(Bridge, RunsAKnownCommandWithItsArguments) {
  const auto replies =
      send(R"({"command": "echo", "args": {"text": "hi", "count": 4294967295, "options": {}, "more": 1}})");
  // 4294967295 is the largest uint32 value. The undeclared "more" is not refused either and
  // reaches the handler with the rest.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Json::parse(R"({"result": {"text": "hi", "count": 4294967295, "options": {}, "more": 1}})"));
}

TEST_F(Bridge, PassesRejectionsOnAsText) {
  EXPECT_EQ(send(R"({"command": "fail"})"), (std::vector<Json>{Json{{"error", "it \"failed\""}}}));
}

TEST_F(Bridge, RefusesBadMessagesBeforeAnyCommandRuns) {
  // The count cases sit just outside the type: -1, 4294967296 (one past the largest value) and
  // 1.5. The message with "command" twice must be refused as a whole; if the last one won, fail
  // would run and raise runs_.
  for (const char* message : {
           R"({"command": "nope", "args": {}})",
           R"({"command": "Echo", "args": {"text": "", "count": 0, "options": {}}})",
           R"({"args": {}})",
           R"({"command": 7})",
           R"({"command": "echo", "args": []})",
           R"({"command": "echo", "args": null})",
           R"({"command": "echo", "args": {"text": "", "count": 0}})",
           R"({"command": "echo", "args": {"text": 1, "count": 0, "options": {}}})",
           R"({"command": "echo", "args": {"text": "", "count": -1, "options": {}}})",
           R"({"command": "echo", "args": {"text": "", "count": 4294967296, "options": {}}})",
           R"({"command": "echo", "args": {"text": "", "count": 1.5, "options": {}}})",
           R"({"command": "echo", "args": {"text": "", "count": "1", "options": {}}})",
           R"({"command": "echo", "args": {"text": "", "count": 0, "options": null}})",
           R"({"command": "switch", "args": {"on": 1}})",
           R"({"command": "switch", "args": {"on": "true"}})",
           R"({"command": "switch", "args": {"on": null}})",
           R"({"command": "echo", "command": "fail"})",
           R"("echo")",
           "",
           "not json",
       }) {
    const auto replies = send(message);
    ASSERT_EQ(replies.size(), 1u) << message;
    EXPECT_TRUE(replies[0].contains("error") && replies[0]["error"].is_string()) << message;
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(Bridge, NamesTheUnknownCommand) {
  EXPECT_EQ(send(R"({"command": "format_disk"})")[0]["error"], "unknown command \"format_disk\"");
}

TEST_F(Bridge, AcceptsAWholeNumberWrittenWithAFraction) {
  // 3.0 is parsed as a floating-point number but has no fractional part, so it passes as uint32
  // where 1.5 does not.
  EXPECT_EQ(send(R"({"command": "echo", "args": {"text": "", "count": 3.0, "options": {}}})")[0].count("result"), 1u);
}

TEST_F(Bridge, TakesBothTruthValues) {
  EXPECT_EQ(send(R"({"command": "switch", "args": {"on": true}})")[0], Json::parse(R"({"result": true})"));
  EXPECT_EQ(send(R"({"command": "switch", "args": {"on": false}})")[0], Json::parse(R"({"result": false})"));
}

TEST_F(Bridge, AnswersLaterWhenTheCommandKeepsItsResponder) {
  std::vector<std::string> replies;
  bridge_.dispatch(R"({"command": "keep"})", [&replies](std::string reply) { replies.push_back(reply); });
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(kept_.size(), 1u);
  kept_[0].resolve(nullptr);
  kept_[0].reject("too late");  // a second answer is not sent
  EXPECT_EQ(replies, std::vector<std::string>{R"({"result":null})"});
}

TEST_F(Bridge, AnswersACommandThatDroppedItsResponder) {
  const auto replies = send(R"({"command": "drop"})");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].contains("error"));
}

TEST_F(Bridge, ACommandThatThrowsIsRejectedWithItsTextAndAnsweredOnce) {
  const struct {
    const char* how;
    const char* error;
  } cases[] = {
      {"runtime", "the disk is full"},
      {"kept", "after keeping it"},  // even though a Responder was kept before the throw
      {"other", "the command failed"},
  };
  for (const auto& c : cases) {
    const auto replies = send(Json{{"command", "throw"}, {"args", {{"how", c.how}}}}.dump());
    EXPECT_EQ(replies, (std::vector<Json>{Json{{"error", c.error}}})) << c.how;
  }
  // Of the three cases only "kept" stored its Responder. The throw had already answered that call,
  // so the late resolve must not reach the reply vector of the finished send.
  ASSERT_EQ(kept_.size(), 1u);
  kept_[0].resolve("late");  // the kept one was already answered
  EXPECT_EQ(send(R"({"command": "fail"})").size(), 1u);
}

TEST_F(Bridge, RunsARawCommandThatComesAsAMessageWithItsHeaderAndNoBody) {
  RawCommands raw;
  std::vector<RawRequest> seen;
  std::vector<RawResponder> kept;
  raw.add("recv", [&](RawRequest request, RawResponder responder) {
    seen.push_back(request);
    // The explicit length is needed because the text starts with a NUL and would otherwise be
    // empty. With peer "7" the bytes are 00 01 fe ff 37, which is AAH+/zc= in base64; without a
    // peer they are four bytes, AAH+/w==.
    responder.bytes(std::string("\0\x01\xfe\xff", 4) + request.peer);
  });
  raw.add("json", [](RawRequest, RawResponder responder) { responder.resolve(Json{{"total", 5}}); });
  raw.add("dropped", [](RawRequest, RawResponder) {});
  raw.add("held", [&](RawRequest, RawResponder responder) { kept.push_back(std::move(responder)); });

  // Until a route is given, a raw message is an unknown command like any other.
  EXPECT_EQ(send(R"({"command": "recv", "raw": {}})"),
            (std::vector<Json>{Json{{"error", "unknown command \"recv\""}}}));
  bridge_.route_raw(raw);

  const struct {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"({"command": "recv", "raw": {"x-rtc-peer": "7"}})", R"({"bytes": "AAH+/zc="})"},
      {R"({"command": "recv", "raw": {"other": 1}})", R"({"bytes": "AAH+/w=="})"},
      {R"({"command": "json", "raw": {}})", R"({"result": {"total": 5}})"},
      {R"({"command": "dropped", "raw": {}})", R"({"error": "the command ended without an answer"})"},
      // The JSON commands' table is not reached this way, so their argument checks cannot be skipped.
      {R"({"command": "echo", "raw": {}})", R"({"error": "unknown command \"echo\""})"},
      {R"({"command": "recv", "raw": []})", R"({"error": "the headers of recv must be an object"})"},
      {R"({"command": "recv", "raw": {"x-rtc-peer": 7}})",
       R"({"error": "the header \"x-rtc-peer\" of recv must be text"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.message), (std::vector<Json>{Json::parse(c.reply)})) << c.message;
  // Only the two well-formed recv messages sent after routing reached the handler. A header of
  // another name is ignored, even with a number as its value, and leaves peer empty.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer, "7");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].peer, "");
  EXPECT_EQ(runs_, 0);

  // A raw command may answer later; its one answer is the message's one reply.
  std::vector<std::string> replies;
  bridge_.dispatch(R"({"command": "held", "raw": {}})", [&replies](std::string reply) { replies.push_back(reply); });
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(kept.size(), 1u);
  kept[0].bytes("late");
  // The second answer is ignored: the one reply holds only "late", bGF0ZQ== in base64.
  kept[0].bytes("again");
  EXPECT_EQ(replies, std::vector<std::string>{R"({"bytes":"bGF0ZQ=="})"});
}

// Unlike drop, release gives up the call on purpose, so the Responder's end produces no error
// reply.
TEST_F(Bridge, AReleasedCallIsNeverAnswered) { EXPECT_TRUE(send(R"({"command": "release"})").empty()); }

TEST_F(Bridge, AnswersFromOtherThreadsGoOutExactlyOnce) {
  // Commands that finish on worker threads: whichever answer comes first is the only one.
  std::mutex lock;
  std::vector<std::string> replies;
  for (int round = 0; round < 200; ++round) {
    // The callback runs on whichever worker answers first, so the shared vector needs the lock.
    bridge_.dispatch(R"({"command": "keep"})", [&](std::string reply) {
      std::lock_guard guard(lock);
      replies.push_back(std::move(reply));
    });
  }
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([this, worker] {
      // Each worker goes through all 200 kept calls, which makes 800 attempts for 200 replies. The
      // vector itself must not change while the workers walk it.
      for (auto& responder : kept_) {
        if (worker % 2 == 0)
          responder.resolve(worker);
        else
          responder.reject("worker " + std::to_string(worker));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(replies.size(), 200u);
  // Cleared here rather than with the fixture, because the callbacks refer to the local lock and
  // vector, which must still exist if a Responder were to reply as it goes.
  kept_.clear();
  EXPECT_EQ(replies.size(), 200u) << "answered calls are not answered again when their Responders go";
}

}  // namespace
}  // namespace korvel
