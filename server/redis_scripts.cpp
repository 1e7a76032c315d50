#include "redis_scripts.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace korvel::server {
namespace {

constexpr std::string_view alive_prefix = "korvel:alive:";
constexpr std::string_view room_prefix = "korvel:room:";
constexpr std::string_view rate_prefix = "korvel:rate:";
constexpr std::string_view channel_prefix = "korvel:to:";
constexpr std::string_view owned_prefix = "korvel:rooms:";

// Shared by every script: the names above, Redis's own clock (so every instance measures
// deadlines and budgets alike), a client's token bucket and the count of open rooms.
std::string prelude() {
  return "local ALIVE = '" + std::string(alive_prefix) + "'\n" +  //
         "local ROOM = '" + std::string(room_prefix) + "'\n" +    //
         "local TO = '" + std::string(channel_prefix) + "'\n" +   //
         "local OWNED = '" + std::string(owned_prefix) + "'\n" +  //
         R"lua(
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

-- Takes one token from a bucket of `burst` that refills at `per_minute`; false when empty.
local function take_token(key, burst, per_minute, now)
  local state = redis.call('HMGET', key, 'tokens', 'at')
  local tokens = tonumber(state[1]) or burst
  local at = tonumber(state[2]) or now
  if now > at then tokens = math.min(burst, tokens + (now - at) * per_minute / 60000) end
  if tokens < 1 then return false end
  tokens = tokens - 1
  redis.call('HSET', key, 'tokens', tokens, 'at', now)
  redis.call('PEXPIRE', key, math.ceil((burst - tokens) * 60000 / per_minute) + 1000)
  return true
end

-- Rooms open on the instances still alive; the rooms of dead ones are forgotten.
local function open_rooms(instances)
  local total = 0
  for _, instance in ipairs(redis.call('SMEMBERS', instances)) do
    if redis.call('EXISTS', ALIVE .. instance) == 1 then
      total = total + redis.call('SCARD', OWNED .. instance)
    else
      redis.call('SREM', instances, instance)
      redis.call('DEL', OWNED .. instance)
    end
  end
  return total
end

local function split(address)
  return string.match(address, '^(%x+):(%d+)$')
end
)lua";
}

// KEYS: room, rate bucket, instances, this instance's rooms.
// ARGV: room id, creator address, expiry ms, grace ms, capacity, burst, per minute.
constexpr std::string_view create_body = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 'taken' end
local now = now_ms()
if not take_token(KEYS[2], tonumber(ARGV[6]), tonumber(ARGV[7]), now) then return 'rate-limited' end
if open_rooms(KEYS[3]) >= tonumber(ARGV[5]) then return 'busy' end
local expiry = tonumber(ARGV[3])
redis.call('HSET', KEYS[1], 'creator', ARGV[2], 'deadline', now + expiry)
redis.call('PEXPIRE', KEYS[1], expiry + tonumber(ARGV[4]))
redis.call('SADD', KEYS[4], ARGV[1])
return 'created'
)lua";

// KEYS: room, rate bucket. ARGV: room id, joiner address, burst, per minute.
// The creator's instance hears of the pairing in the same step, so a room is paired exactly
// when its creator is told.
constexpr std::string_view join_body = R"lua(
local now = now_ms()
if not take_token(KEYS[2], tonumber(ARGV[3]), tonumber(ARGV[4]), now) then return {'rate-limited'} end
local room = redis.call('HMGET', KEYS[1], 'creator', 'deadline', 'joiner')
if not room[1] or room[3] or now >= tonumber(room[2]) then return {'unavailable'} end
local instance, member = split(room[1])
if not instance or redis.call('EXISTS', ALIVE .. instance) == 0 then
  redis.call('DEL', KEYS[1])
  return {'unavailable'}
end
redis.call('HSET', KEYS[1], 'joiner', ARGV[2])
redis.call('PUBLISH', TO .. instance, 'P ' .. member .. ' ' .. ARGV[2] .. ' ' .. ARGV[1])
return {'joined', room[1]}
)lua";

// A waiting room's creator left ('leave') or its wait ran out ('expire').
// KEYS: room, this instance's rooms. ARGV: room id, creator address, 'leave' or 'expire'.
// A joiner that got in first stands: an expiry then answers who it is (in case that news was
// missed), a leave tells it.
constexpr std::string_view close_body = R"lua(
local room = redis.call('HMGET', KEYS[1], 'creator', 'joiner')
if room[1] == ARGV[2] and room[2] then
  if ARGV[3] == 'expire' then return {'paired', room[2]} end
  local instance, member = split(room[2])
  if instance then redis.call('PUBLISH', TO .. instance, 'L ' .. member .. ' ' .. ARGV[2]) end
end
redis.call('SREM', KEYS[2], ARGV[1])
if room[1] ~= ARGV[2] then return {'gone'} end
redis.call('DEL', KEYS[1])
return {'closed'}
)lua";

// An instance (re)joins: after connecting, and whenever it finds that it was taken for dead.
// KEYS: alive, instances, this instance's rooms, rate secret.
// ARGV: instance, alive ms, proposed rate secret, grace ms, the number of open rooms made here,
// their ids, then for each room still waiting: room id, creator address, ms left. Rooms lost
// meanwhile are put back; rooms paired meanwhile are answered with their joiner, since that
// news may have been missed.
constexpr std::string_view enroll_body = R"lua(
local was_alive = redis.call('SET', KEYS[1], '1', 'PX', ARGV[2], 'GET')
redis.call('SADD', KEYS[2], ARGV[1])
redis.call('DEL', KEYS[3])
local owned = tonumber(ARGV[5])
for i = 6, 5 + owned do redis.call('SADD', KEYS[3], ARGV[i]) end
redis.call('SET', KEYS[4], ARGV[3], 'NX')
local now = now_ms()
local paired = {}
for i = 6 + owned, #ARGV, 3 do
  local key = ROOM .. ARGV[i]
  local room = redis.call('HMGET', key, 'creator', 'joiner')
  local left = tonumber(ARGV[i + 2])
  if not room[1] then
    redis.call('HSET', key, 'creator', ARGV[i + 1], 'deadline', now + left)
    redis.call('PEXPIRE', key, left + tonumber(ARGV[4]))
  elseif room[1] == ARGV[i + 1] and room[2] then
    paired[#paired + 1] = ARGV[i]
    paired[#paired + 1] = room[2]
  end
end
return {was_alive and 1 or 0, redis.call('GET', KEYS[4]), paired}
)lua";

// ARGV: instance ids. Answers those that no longer keep their alive key.
constexpr std::string_view dead_body = R"lua(
local dead = {}
for i = 1, #ARGV do
  if redis.call('EXISTS', ALIVE .. ARGV[i]) == 0 then dead[#dead + 1] = ARGV[i] end
end
return dead
)lua";

std::string sha1_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0f]);
  }
  return hex;
}

RedisScript make(Script id, std::string_view body) {
  std::string text = prelude() + std::string(body);
  std::string sha = sha1_hex(text);
  return {id, std::move(text), std::move(sha)};
}

}  // namespace

const std::vector<RedisScript>& redis_scripts() {
  static const std::vector<RedisScript> scripts = {
      make(Script::create, create_body), make(Script::join, join_body), make(Script::close, close_body),
      make(Script::enroll, enroll_body), make(Script::dead, dead_body),
  };
  return scripts;
}

const RedisScript& redis_script(Script id) { return redis_scripts().at(static_cast<std::size_t>(id)); }

std::string alive_key(std::string_view instance) { return std::string(alive_prefix) + std::string(instance); }
std::string room_key(std::string_view room_id) { return std::string(room_prefix) + std::string(room_id); }
std::string rate_key(std::string_view bucket) { return std::string(rate_prefix) + std::string(bucket); }
std::string channel_of(std::string_view instance) { return std::string(channel_prefix) + std::string(instance); }
std::string owned_rooms_key(std::string_view instance) { return std::string(owned_prefix) + std::string(instance); }

}  // namespace korvel::server
