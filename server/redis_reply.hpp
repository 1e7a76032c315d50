#pragma once

#include <string>
#include <vector>

namespace korvel::server {

// One answer from Redis as the room logic sees it, free of the client library's types. `lost`
// stands for the answer that will never come because the connection went first.
struct RedisReply {
  enum class Kind { nil, integer, text, array, error, lost };

  Kind kind = Kind::nil;
  long long integer = 0;
  std::string text;  // a bulk or status string, or an error's message
  std::vector<RedisReply> elements;

  static RedisReply nil() { return {}; }
  static RedisReply number(long long value) { return {Kind::integer, value, {}, {}}; }
  static RedisReply string(std::string value) { return {Kind::text, 0, std::move(value), {}}; }
  static RedisReply list(std::vector<RedisReply> elements) { return {Kind::array, 0, {}, std::move(elements)}; }
  static RedisReply failure(std::string message) { return {Kind::error, 0, std::move(message), {}}; }
  static RedisReply gone() { return {Kind::lost, 0, {}, {}}; }

  bool is_text() const { return kind == Kind::text; }
  bool is_text(std::string_view expected) const { return kind == Kind::text && text == expected; }

  bool operator==(const RedisReply&) const = default;
};

}  // namespace korvel::server
