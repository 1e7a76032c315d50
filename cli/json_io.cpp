/*
 * Turns chat events into JSON lines and JSON lines back into typed commands. On the way out, each
 * override of JsonOutput builds an object through event() or a helper on top of it, adds its
 * fields and hands it to write(), which alone touches the stream. On the way in, parse_command
 * checks the shape of a line before it reads any field, then gives either one JsonCommand or a
 * Failure with words for the sender. Nothing is remembered between calls, so a bad line leaves no
 * trace on the next.
 */
#include "json_io.hpp"

#include "creator_flow.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <ostream>

namespace korvel::cli {

namespace {

using Json = nlohmann::ordered_json;

// One event on its own line, flushed at once so a program reading a pipe sees it as it happens.
// Text that isn't UTF-8 (a local file's name) is written with "�" in its place.
void write(std::ostream& out, const Json& event) {
  // The indent of -1 keeps the object on one line, and line breaks inside text are escaped, so one
  // event can never span two lines. Without the replace handler, dump would throw on text that
  // isn't UTF-8.
  out << event.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// The ordered JSON type keeps fields as they were added, so "event" comes first on every line
// built from this.
Json event(std::string_view name) { return Json{{"event", name}}; }

// Who wrote a quoted message: "me", "them", or null once it is gone.
Json quote_json(const Quote& quote) {
  // The sender is told from the label's exact wording, so changing "You" or "Them" where quotes
  // are made would turn "from" into null here.
  Json from = quote.label == "You" ? Json("me") : quote.label == "Them" ? Json("them") : Json(nullptr);
  return Json{{"id", quote.id}, {"from", from}, {"text", quote.snippet}};
}

// Shared by received and sent messages, which differ only in the event's name. "replyTo" and
// "expiresIn" are left out when they don't apply, rather than written as null or 0, so a reader
// must test for their presence.
Json message_json(std::string_view name, const ShownMessage& message) {
  Json json = event(name);
  json["id"] = message.id;
  json["text"] = message.text;
  json["time"] = iso_time(message.at);
  if (message.reply) json["replyTo"] = quote_json(*message.reply);
  if (message.expires_in > 0) json["expiresIn"] = message.expires_in;
  return json;
}

// The common head of the file events. The direction is seen from this side: "out" is a file this
// side sends.
Json file_json(std::string_view name, const std::string& id, const std::string& file, bool outgoing) {
  Json json = event(name);
  json["id"] = id;
  json["name"] = file;
  json["direction"] = outgoing ? "out" : "in";
  return json;
}

Failure bad(std::string why) { return Failure{std::move(why)}; }

// A required text field of a command.
Result<std::string> text_field(const Json& command, const char* name) {
  // A missing field and one of another type give the same failure. An empty string passes, so a
  // limit on content is left to whoever runs the command.
  auto found = command.find(name);
  if (found == command.end() || !found->is_string()) return bad(std::string("\"") + name + "\" must be text");
  return found->get<std::string>();
}

}  // namespace

// Splits milliseconds since 1970 into whole seconds for the calendar part and a remainder for the
// fraction: 1500 gives 1 and 500, so "1970-01-01T00:00:01.500Z". It uses gmtime_r because the
// closing Z promises UTC, whatever the local time zone.
std::string iso_time(WallTime at) {
  std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  // strftime has no field for milliseconds, so they are added by hand. The padding matters: 7 must
  // become ".007Z", as ".7Z" would mean 700.
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(at % 1000));
  return std::string(text, length) + millis;
}

void JsonOutput::invite(const std::string& link) {
  Json json = event("invite");
  json["link"] = link;
  write(out_, json);
}

// Both roles give the same event; the flag for the creator is not passed on.
void JsonOutput::connecting(bool) { write(out_, event("connecting")); }

void JsonOutput::opened(const std::string& sas) {
  Json json = event("open");
  json["code"] = sas;
  write(out_, json);
}

void JsonOutput::message(const ShownMessage& message) { write(out_, message_json("message", message)); }

void JsonOutput::sent(const ShownMessage& message) { write(out_, message_json("sent", message)); }

void JsonOutput::edited(const ShownEdit& edit) {
  Json json = event("edit");
  json["id"] = edit.id;
  json["text"] = edit.text;
  json["time"] = iso_time(edit.at);
  write(out_, json);
}

void JsonOutput::deleted(const ShownDelete& deletion) {
  Json json = event("delete");
  json["id"] = deletion.id;
  json["time"] = iso_time(deletion.at);
  write(out_, json);
}

void JsonOutput::reacted(const ShownReaction& reaction) {
  Json json = event("reaction");
  json["id"] = reaction.id;
  json["emoji"] = reaction.emoji;
  json["on"] = reaction.on;
  json["time"] = iso_time(reaction.at);
  write(out_, json);
}

void JsonOutput::receipt(const ShownReceipt& receipt) {
  Json json = event("receipt");
  json["id"] = receipt.id;
  json["kind"] = receipt.kind;
  json["time"] = iso_time(receipt.at);
  write(out_, json);
}

void JsonOutput::typing(bool typing) {
  Json json = event("typing");
  json["typing"] = typing;
  write(out_, json);
}

void JsonOutput::file_progress(const FileProgress& progress) {
  Json json = file_json("file-progress", progress.id, progress.name, progress.outgoing);
  json["done"] = progress.done;
  json["size"] = progress.size;
  json["bytesPerSecond"] = progress.bytes_per_second;
  // Left out while there is no estimate, so a missing field means unknown and not 0.
  if (progress.seconds_left) json["secondsLeft"] = *progress.seconds_left;
  write(out_, json);
}

void JsonOutput::file_saved(const FileSaved& saved) {
  // Only a received file is saved, so the direction here is fixed to "in".
  Json json = file_json("file-saved", saved.id, saved.name, false);
  json["path"] = saved.path;
  json["size"] = saved.size;
  write(out_, json);
}

void JsonOutput::file_cancelled(const FileCancelled& cancelled) {
  Json json = file_json("file-cancelled", cancelled.id, cancelled.name, cancelled.outgoing);
  json["byThem"] = cancelled.by_them;
  write(out_, json);
}

void JsonOutput::notice(const std::string& text) {
  Json json = event("notice");
  json["text"] = text;
  write(out_, json);
}

void JsonOutput::command_error(const std::string& text) {
  Json json = event("error");
  json["text"] = text;
  write(out_, json);
}

void JsonOutput::ended(const std::string& reason, int status) {
  // The reason goes out as it came, for programs to compare, while end_text supplies the title and
  // text meant for people.
  EndText text = end_text(reason);
  Json json = event("ended");
  json["reason"] = reason;
  json["status"] = status;
  json["title"] = text.title;
  json["text"] = text.text;
  write(out_, json);
}

// The checks run from the outside in: valid JSON, then an object, then a text "command", then that
// command's own fields. The first one that fails decides the answer, so {"command":"reply"} hears
// only about "to", though "text" is missing too. Fields a command doesn't know are ignored.
Result<JsonCommand> parse_command(std::string_view line) {
  // With exceptions turned off, broken input comes back as a discarded value, which has to be
  // tested before anything else is asked of it.
  Json command = Json::parse(line, nullptr, false);
  if (command.is_discarded()) return bad("not JSON");
  if (!command.is_object()) return bad("a command is a JSON object");
  auto name_field = command.find("command");
  if (name_field == command.end() || !name_field->is_string()) return bad("\"command\" must name the command");
  const std::string name = name_field->get<std::string>();
  if (name == "text") {
    auto text = text_field(command, "text");
    if (!text) return Failure{text.error()};
    return JsonCommand{command::Text{std::move(*text)}};
  }
  if (name == "reply") {
    auto to = text_field(command, "to");
    if (!to) return Failure{to.error()};
    auto text = text_field(command, "text");
    if (!text) return Failure{text.error()};
    return JsonCommand{command::Reply{std::move(*to), std::move(*text)}};
  }
  if (name == "edit") {
    auto id = text_field(command, "id");
    if (!id) return Failure{id.error()};
    auto text = text_field(command, "text");
    if (!text) return Failure{text.error()};
    return JsonCommand{command::Edit{std::move(*id), std::move(*text)}};
  }
  if (name == "delete") {
    auto id = text_field(command, "id");
    if (!id) return Failure{id.error()};
    return JsonCommand{command::Delete{std::move(*id)}};
  }
  if (name == "react") {
    auto id = text_field(command, "id");
    if (!id) return Failure{id.error()};
    auto emoji = text_field(command, "emoji");
    if (!emoji) return Failure{emoji.error()};
    // Stays empty when "on" is absent, which asks for a toggle. An explicit null is not the same
    // as absent: it is found, isn't a boolean and is refused.
    std::optional<bool> on;
    if (auto found = command.find("on"); found != command.end()) {
      if (!found->is_boolean()) return bad("\"on\" must be true or false");
      on = found->get<bool>();
    }
    return JsonCommand{command::React{std::move(*id), std::move(*emoji), on}};
  }
  if (name == "verify") {
    // "match" has to be given, even though the struct defaults to true; otherwise a command that
    // forgot it would count as confirming the code.
    auto found = command.find("match");
    if (found == command.end() || !found->is_boolean()) return bad("\"match\" must be true or false");
    return JsonCommand{command::Verify{found->get<bool>()}};
  }
  if (name == "cancel") return JsonCommand{command::Cancel{}};
  if (name == "bye") return JsonCommand{command::Bye{}};
  if (name == "send") {
    auto found = command.find("files");
    if (found == command.end() || !found->is_array() || found->empty()) return bad("\"files\" must list files");
    command::Send send;
    for (const Json& file : *found) {
      // One bad or empty entry refuses the whole command, so no part of a list is sent. The type
      // is tested first because get_ref throws on a value that isn't a string.
      if (!file.is_string() || file.get_ref<const std::string&>().empty()) return bad("\"files\" must list files");
      send.files.push_back(file.get<std::string>());
    }
    return JsonCommand{std::move(send)};
  }
  // Names are compared exactly, case included, so "Text" ends up here as well.
  return bad("unknown command " + printable_line(name));
}

}  // namespace korvel::cli
