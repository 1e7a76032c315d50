/*
 * Pins the line-based JSON interface in both directions: the exact text that JsonOutput writes for
 * its events, and what parse_command makes of a line, whether a typed command or a reason for
 * refusing it. Events are written to string streams, so no chat or process is needed. The last
 * test runs the same two again and compares their names, and the options of the help text, with
 * the manual page. A change to an event's keys, their order or a refusal's wording therefore shows
 * up here as a failed comparison.
 */
#include "json_io.hpp"

#include <gtest/gtest.h>

#include "options.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace korvel::cli {
namespace {

// 2026-12-20 14:03:27.045 UTC.
constexpr WallTime AT = 1797775407045;
// The parentheses matter: with braces these would be strings of two characters and not of 32.
const std::string A(32, 'a'), B(32, 'b');

// The calls and the expected lines are paired by position, so a new event has to go into both at
// the same place. Whole lines are compared, so the order of keys counts too.
TEST(CliJson, EveryEventIsOneObjectOnALine) {
  std::ostringstream out;
  JsonOutput json(out);
  // A quote by "You" is written as "from":"me".
  const Quote mine{"You", "how are you?", A};
  json.invite("https://chat.example/#room.secret");
  // The flag leaves no trace in the JSON.
  json.connecting(true);
  json.opened("012345");
  json.message({B, "fine\n\x1b[2J \u2764\uFE0F", mine, 30, AT});
  // An empty author becomes null, and a lifetime of 0 leaves "expiresIn" out altogether.
  json.message({B, "x", Quote{"", "Original message isn\u2019t available", A}, 0, AT});
  json.sent({A, "how are you?", std::nullopt, 0, AT});
  // The quote passed here and in the next three calls isn't written: these events name their
  // message by id alone.
  json.edited({B, "new", mine, AT});
  json.deleted({B, mine, AT});
  json.reacted({A, "\U0001F44D", false, mine, AT});
  json.receipt({A, "seen", mine, AT});
  json.typing(true);
  json.file_progress({B, "notes.txt", true, 100, 1000, 50.5, 18});
  // Without an estimate "secondsLeft" is left out and not written as null. The flag picks the
  // direction, true for "out" and false for "in".
  json.file_progress({B, "notes.txt", false, 0, 1000, 0, std::nullopt});
  json.file_saved({B, "notes.txt", "/tmp/in/notes.txt", 1000});
  json.file_cancelled({B, "notes.txt", false, true});
  json.notice("They turned off disappearing messages.");
  json.command_error("not JSON");
  // Only the reason and the status are passed; the title and text in the expected line are looked
  // up from the reason.
  json.ended("tampered", 1);
  const std::string expected[] = {
      R"({"event":"invite","link":"https://chat.example/#room.secret"})",
      R"({"event":"connecting"})",
      R"({"event":"open","code":"012345"})",
      R"({"event":"message","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","text":"fine\n\u001b[2J )"
      "\u2764\uFE0F"
      R"(","time":"2026-12-20T14:03:27.045Z","replyTo":{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","from":"me","text":"how are you?"},"expiresIn":30})",
      R"({"event":"message","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","text":"x","time":"2026-12-20T14:03:27.045Z","replyTo":{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","from":null,"text":"Original message isn)"
      "\u2019"
      R"(t available"}})",
      R"({"event":"sent","id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","text":"how are you?","time":"2026-12-20T14:03:27.045Z"})",
      R"({"event":"edit","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","text":"new","time":"2026-12-20T14:03:27.045Z"})",
      R"({"event":"delete","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","time":"2026-12-20T14:03:27.045Z"})",
      R"({"event":"reaction","id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","emoji":")"
      "\U0001F44D"
      R"(","on":false,"time":"2026-12-20T14:03:27.045Z"})",
      R"({"event":"receipt","id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","kind":"seen","time":"2026-12-20T14:03:27.045Z"})",
      R"({"event":"typing","typing":true})",
      R"({"event":"file-progress","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","name":"notes.txt","direction":"out","done":100,"size":1000,"bytesPerSecond":50.5,"secondsLeft":18.0})",
      R"({"event":"file-progress","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","name":"notes.txt","direction":"in","done":0,"size":1000,"bytesPerSecond":0.0})",
      R"({"event":"file-saved","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","name":"notes.txt","direction":"in","path":"/tmp/in/notes.txt","size":1000})",
      R"({"event":"file-cancelled","id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","name":"notes.txt","direction":"in","byThem":true})",
      R"({"event":"notice","text":"They turned off disappearing messages."})",
      R"({"event":"error","text":"not JSON"})",
      R"({"event":"ended","reason":"tampered","status":1,"title":"Chat closed for safety","text":"Something unexpected arrived over the secure connection, so the chat was closed. Start a new chat."})",
  };
  std::istringstream lines(out.str());
  std::string line;
  for (const std::string& want : expected) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, want);
  }
  // Nothing may follow the last event. An event broken over two lines would already have upset the
  // comparisons above.
  EXPECT_FALSE(std::getline(lines, line)) << line;

  // A local file's name that isn't UTF-8 still makes valid JSON.
  std::ostringstream odd;
  JsonOutput(odd).file_saved({B, "bad\xff.txt", "/tmp/bad\xff.txt", 1});
  EXPECT_NE(odd.str().find("bad\uFFFD.txt"), std::string::npos) << odd.str();
  // Zero milliseconds are still written with three digits, as the 45 of AT is written "045".
  EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
}

TEST(CliJson, CommandsAreReadOrRefusedWithAReason) {
  using namespace command;
  // The value passed in serves by its type, which names the alternative the line must parse to. On
  // a mismatch it is also returned, so the caller's comparison can go on where std::get would
  // throw. ADD_FAILURE is used because the ASSERT macros don't work in a function that returns a
  // value.
  auto is = [](std::string_view line, auto expected) {
    using Kind = decltype(expected);
    auto parsed = parse_command(line);
    if (!parsed || !std::holds_alternative<Kind>(*parsed)) {
      ADD_FAILURE() << line << (parsed ? "" : ": " + parsed.error());
      return expected;
    }
    return std::get<Kind>(*parsed);
  };
  EXPECT_EQ(is(R"({"command":"text","text":"hi \u2764"})", Text{}).text, "hi \u2764");
  EXPECT_EQ(is(R"( {"text":"x","command":"text","extra":[1]} )", Text{}).text, "x") << "order and extras don't matter";
  auto reply = is(R"({"command":"reply","to":")" + A + R"(","text":"yes"})", Reply{});
  EXPECT_EQ(reply.to, A);
  EXPECT_EQ(reply.text, "yes");
  auto edit = is(R"({"command":"edit","id":")" + A + R"(","text":"new"})", Edit{});
  EXPECT_EQ(edit.id, A);
  EXPECT_EQ(edit.text, "new");
  EXPECT_EQ(is(R"({"command":"delete","id":")" + A + R"("})", Delete{}).id, A);
  auto toggle = is(R"({"command":"react","id":")" + A +
                       R"(","emoji":")"
                       "\U0001F44D"
                       R"("})",
                   React{});
  // Leaving "on" out is kept apart from false, so whoever carries out the command can tell that no
  // state was asked for.
  EXPECT_EQ(toggle.on, std::nullopt);
  // The id "x" is accepted: parse_command asks for text and doesn't check for the 32 characters of
  // the ids above.
  EXPECT_EQ(is(R"({"command":"react","id":"x","emoji":"e","on":false})", React{}).on, false);
  EXPECT_EQ(is(R"({"command":"verify","match":false})", Verify{}).match, false);
  // Nothing to compare in this one or the next: the check is the type test inside the lambda.
  is(R"({"command":"bye"})", Bye{});
  is(R"({"command":"cancel"})", Cancel{});
  EXPECT_EQ(is(R"({"command":"send","files":["a b.txt","/tmp/c"]})", Send{}).files,
            (std::vector<std::string>{"a b.txt", "/tmp/c"}));

  // The rows follow the order of the checks: valid JSON, then an object, then a known command,
  // then its fields. So 100,000 closed brackets are valid JSON but no object, while the same
  // without their ends are not JSON. The pairs hold std::string because those rows are built at
  // run time and a view of them would dangle.
  const std::pair<std::string, std::string> refused[] = {
      {"", "not JSON"},
      {"hello", "not JSON"},
      {R"({"command":"text","text":"x")", "not JSON"},
      {"{\"command\":\"text\",\"text\":\"\xff\"}", "not JSON"},
      {R"(["text","x"])", "a command is a JSON object"},
      {"null", "a command is a JSON object"},
      // Deep nesting is no reason to run out of stack.
      {std::string(100000, '[') + std::string(100000, ']'), "a command is a JSON object"},
      {std::string(100000, '['), "not JSON"},
      {R"({"text":"x"})", "\"command\" must name the command"},
      {R"({"command":1})", "\"command\" must name the command"},
      {R"({"command":"shout","text":"x"})", "unknown command shout"},
      {R"({"command":"\u001b[2J"})", "unknown command \uFFFD[2J"},
      {R"({"command":"text"})", "\"text\" must be text"},
      {R"({"command":"text","text":7})", "\"text\" must be text"},
      {R"({"command":"reply","text":"x"})", "\"to\" must be text"},
      {R"({"command":"edit","id":"x"})", "\"text\" must be text"},
      {R"({"command":"delete"})", "\"id\" must be text"},
      {R"({"command":"react","id":"x"})", "\"emoji\" must be text"},
      {R"({"command":"react","id":"x","emoji":"e","on":"yes"})", "\"on\" must be true or false"},
      {R"({"command":"verify"})", "\"match\" must be true or false"},
      {R"({"command":"send","files":[]})", "\"files\" must list files"},
      {R"({"command":"send","files":"a.txt"})", "\"files\" must list files"},
      {R"({"command":"send","files":["a",""]})", "\"files\" must list files"},
  };
  for (const auto& [line, why] : refused) {
    auto parsed = parse_command(line);
    // Stops at a line that was accepted, since error() is read next.
    ASSERT_FALSE(parsed) << line;
    EXPECT_EQ(parsed.error(), why) << line;
  }
}

// The manual page names every option of --help, every event JsonOutput writes and every command
// parse_command reads, and nothing else.
TEST(CliManual, NamesWhatIsBuilt) {
  std::ifstream file(KORVEL_SOURCE_DIR "/cli/korvel-cli.1");
  std::stringstream read;
  read << file.rdbuf();
  const std::string manual = read.str();
  // A manual that can't be opened reads as empty, and stopping here tells that apart from one that
  // lacks a name.
  ASSERT_FALSE(manual.empty());
  // Collects the first group of each match. As a set it ignores order and repeats, so the manual
  // may mention a name as often as it likes.
  auto all = [](const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
    return found;
  };
  std::set<std::string> documented_options;
  // The manual writes a hyphen as \-, so --save-dir stands there as \-\-save\-dir. The group
  // catches save\-dir, and the loop puts back the plain hyphens and the leading two.
  for (const std::string& option : all(manual, std::regex(R"(\\-\\-([a-z][a-z\\-]*[a-z]))"))) {
    documented_options.insert("--" + std::regex_replace(option, std::regex(R"(\\-)"), "-"));
  }
  // Only an option that begins a line of the help, after two spaces, is counted. One inside a
  // line, as in "receive LINK --save-dir DIR", is not.
  EXPECT_EQ(all(usage_text("https://chat.example"), std::regex(R"(\n  (--[a-z-]+))")), documented_options);

  std::ostringstream out;
  JsonOutput json(out);
  // Default values will do from here on because only the event names are compared. A new event
  // needs a call here as well, or its entry in the manual has nothing to match.
  json.invite("l");
  json.connecting(false);
  json.opened("1");
  json.message({});
  json.sent({});
  json.edited({});
  json.deleted({});
  json.reacted({});
  json.receipt({});
  json.typing(false);
  json.file_progress({});
  json.file_saved({});
  json.file_cancelled({});
  json.notice("");
  json.command_error("");
  json.ended("you-ended", 0);
  EXPECT_EQ(all(manual, std::regex(R"re(\{"event":"([a-z-]+)")re")),
            all(out.str(), std::regex(R"re(\{"event":"([a-z-]+)")re")));

  auto commands = all(manual, std::regex(R"re(\{"command":"([a-z-]+)")re"));
  // Keeps the loop below from passing because the pattern found nothing.
  EXPECT_GE(commands.size(), 6u);
  for (const std::string& name : commands) {
    auto parsed = parse_command(R"({"command":")" + name + R"("})");
    // Most commands need further fields, so a bare name may well be refused. Any reason other than
    // an unknown command shows that the name is known: "text" fails with "text" must be text.
    EXPECT_TRUE(parsed || parsed.error().find("unknown command") == std::string::npos) << name;
  }
  // Shows that a name parse_command doesn't know is refused, without which the loop above would
  // prove little.
  EXPECT_FALSE(parse_command(R"({"command":"undocumented"})"));
}

}  // namespace
}  // namespace korvel::cli
