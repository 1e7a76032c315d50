#pragma once
// korvel-cli for programs (--json): every event one JSON object on a line of standard output,
// named by its "event" field, and nothing else there; commands come in as JSON objects, one a
// line, named by their "command" field. A line that is no command gives an "error" event and the
// chat goes on.
#include "chat_output.hpp"

#include "common/result.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::cli {

class JsonOutput final : public ChatOutput {
 public:
  explicit JsonOutput(std::ostream& out) : out_(out) {}
  void invite(const std::string& link) override;
  void connecting(bool creator) override;
  void opened(const std::string& sas) override;
  void message(const ShownMessage& message) override;
  void sent(const ShownMessage& message) override;
  void edited(const ShownEdit& edit) override;
  void deleted(const ShownDelete& deletion) override;
  void reacted(const ShownReaction& reaction) override;
  void receipt(const ShownReceipt& receipt) override;
  void typing(bool typing) override;
  void file_progress(const FileProgress& progress) override;
  void file_saved(const FileSaved& saved) override;
  void file_cancelled(const FileCancelled& cancelled) override;
  void notice(const std::string& text) override;
  void command_error(const std::string& text) override;
  void ended(const std::string& reason, int status) override;

 private:
  std::ostream& out_;
};

// A time as JavaScript's toISOString writes it: "2026-12-20T14:03:27.000Z".
std::string iso_time(WallTime at);

namespace command {
struct Text {
  std::string text;
};
struct Reply {
  std::string to;
  std::string text;
};
struct Edit {
  std::string id;
  std::string text;
};
struct Delete {
  std::string id;
};
struct React {
  std::string id;
  std::string emoji;
  std::optional<bool> on;  // absent: turn it over
};
struct Verify {
  bool match = true;
};
struct Cancel {};
struct Bye {};
struct Send {
  std::vector<std::string> files;
};
}  // namespace command

using JsonCommand = std::variant<command::Text, command::Reply, command::Edit, command::Delete, command::React,
                                 command::Verify, command::Cancel, command::Bye, command::Send>;

// One line of standard input as a command; a failure says what is wrong with it.
Result<JsonCommand> parse_command(std::string_view line);

}  // namespace korvel::cli
