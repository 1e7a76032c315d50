#pragma once

// What the instances keep in Redis, and the scripts that change it. Every change that reads
// before it writes runs as one script, so two instances can never both take the last place in a
// room, the last room under the capacity or the last token of a client's budget.
//
//   korvel:alive:<instance>  "1" while the instance lives; it renews the key, and peers that
//                            find it gone take the instance for dead
//   korvel:instances         set of the instances that ever enrolled and were not yet found dead
//   korvel:rooms:<instance>  set of the open rooms the instance made: the capacity counts these
//   korvel:room:<room id>    hash: creator and (once paired) joiner address, deadline in Redis
//                            milliseconds; lives a little past the deadline, never longer
//   korvel:rate:<bucket>     hash: tokens and when they were counted; gone once full again
//   korvel:rate-key          the key that turns client addresses into bucket names
//   korvel:to:<instance>     the channel each instance hears its members' news on
//
// An address is "<instance>:<member>". Nothing a client sends is kept: signals only pass
// through the channels.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::server {

enum class Script { create, join, close, enroll, dead };

struct RedisScript {
  Script id;
  std::string text;
  std::string sha1;  // what EVALSHA names it by
};

const std::vector<RedisScript>& redis_scripts();
const RedisScript& redis_script(Script id);

std::string alive_key(std::string_view instance);
std::string room_key(std::string_view room_id);
std::string rate_key(std::string_view bucket);
std::string channel_of(std::string_view instance);
std::string owned_rooms_key(std::string_view instance);
inline constexpr std::string_view instances_key = "korvel:instances";
inline constexpr std::string_view rate_secret_key = "korvel:rate-key";

}  // namespace korvel::server
