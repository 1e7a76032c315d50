/*
 * Turns the command line into an Options value, or into a request for help, a request for the
 * version, or an error message. One table of flags drives both parsing and the usage text, so a
 * new entry there shows up in both. parse_options copies the defaults, lets the matching table
 * entry check and store each value, and looks at combinations of flags only once all arguments are
 * read. defaults_for supplies starting values for an installed server, and parse_redis_url breaks
 * a Redis address into its parts for the table.
 */
#include "options.hpp"

#include "origin.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace korvel::server {
namespace {

// The whole text must be the number: "12x", "" and " 5" all give nothing, and so does "+5", since
// from_chars skips neither spaces nor a plus sign. The type sets the range, so 65536 fails for a
// std::uint16_t and "-1" for an unsigned type.
template <typename Number>
std::optional<Number> parse_number(const std::string& text) {
  Number value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

struct Flag {
  const char* name;
  const char* argument;  // nullptr for a switch
  const char* help;
  // Returns nothing on success, or a complaint without the flag's name. parse_options puts the
  // name in front, as in "--port must be a port number from 0 to 65535".
  std::function<std::optional<std::string>(Options&, const std::string&)> apply;
};

// The target keeps its old value when the text is refused. The minimum belongs to the flag: with
// 60 for --turn-ttl, "59" is refused and "60" accepted.
std::optional<std::string> seconds(std::chrono::seconds& target, const std::string& text, long min) {
  auto value = parse_number<long>(text);
  if (!value || *value < min) return "must be a whole number of seconds, at least " + std::to_string(min);
  target = std::chrono::seconds{*value};
  return std::nullopt;
}

std::optional<std::string> positive_count(std::size_t& target, const std::string& text) {
  auto value = parse_number<std::size_t>(text);
  if (!value || *value == 0) return "must be a whole number above 0";
  target = *value;
  return std::nullopt;
}

std::optional<std::string> positive_rate(double& target, const std::string& text) {
  auto value = parse_number<double>(text);
  // Written as !(value > 0) so that NaN, which from_chars can read, is refused too: it compares
  // false with everything. The upper bound also stops infinity.
  if (!value || !(*value > 0) || *value > 1e9) return "must be a number above 0";
  target = *value;
  return std::nullopt;
}

std::optional<std::string> non_empty(std::string& target, const std::string& text) {
  if (text.empty()) return "must not be empty";
  target = text;
  return std::nullopt;
}

// Appends where the other helpers overwrite, so a repeated flag adds to the list, after whatever
// the defaults already held.
std::optional<std::string> add_to(std::vector<std::string>& target, const std::string& text) {
  if (text.empty()) return "must not be empty";
  target.push_back(text);
  return std::nullopt;
}

// Built on first use and kept for the life of the process, so pointers to its entries stay valid.
// The order here is the order of the help text.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--host", "ADDRESS", "address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)",
       [](Options& o, const std::string& v) { return non_empty(o.host, v); }},
      {"--port", "N", "port to listen on (default 3000; 0 picks a free one)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         auto port = parse_number<std::uint16_t>(v);
         if (!port) return "must be a port number from 0 to 65535";
         o.port = *port;
         return std::nullopt;
       }},
      {"--public-dir", "DIR",
       "the chat page and site pages (default: /usr/share/korvel-server/public for /usr/bin/korvel-server, "
       "else public)",
       [](Options& o, const std::string& v) { return non_empty(o.public_dir, v); }},
      {"--vendor-dir", "DIR",
       "served under /vendor/ (default: /usr/share/korvel-server/vendor for /usr/bin/korvel-server, else "
       "node_modules/qrcode-generator/dist)",
       [](Options& o, const std::string& v) { return non_empty(o.vendor_dir, v); }},
      {"--downloads-dir", "DIR", "served under /downloads/: update manifest and packages (default: none)",
       [](Options& o, const std::string& v) { return non_empty(o.downloads_dir, v); }},
      {"--public-origin", "URL", "the origin people reach this server at, e.g. https://chat.example",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) return "must start with http:// or https://";
         if (v.find_first_of(" ;,'\"\r\n\t") != std::string::npos) return "must be a plain origin";
         o.public_origin = v;
         while (!o.public_origin.empty() && o.public_origin.back() == '/') o.public_origin.pop_back();
         return std::nullopt;
       }},
      {"--allow-origin", "ORIGIN",
       "another page origin that may open /ws, e.g. a phone app's (repeatable); the public origin, this server's "
       "own and the desktop program's always may",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         std::string origin = normalized_origin(v);
         if (origin.empty()) return "must be an origin: scheme://host[:port]";
         o.allowed_origins.push_back(origin);
         return std::nullopt;
       }},
      {"--room-expiry", "SECONDS", "how long a room waits for its joiner (default 600)",
       [](Options& o, const std::string& v) { return seconds(o.room_expiry, v, 1); }},
      {"--capacity", "N",
       "rooms open at once, with --redis on all instances together, before new chats are refused as busy "
       "(default 10000)",
       [](Options& o, const std::string& v) { return positive_count(o.capacity, v); }},
      {"--max-connections", "N", "sockets open at once (default 20000)",
       [](Options& o, const std::string& v) { return positive_count(o.max_connections, v); }},
      {"--max-connections-per-address", "N",
       "connections of any kind open at once from one IPv4 address or IPv6 /64 (default 128)",
       [](Options& o, const std::string& v) { return positive_count(o.max_connections_per_address, v); }},
      {"--max-sockets-per-address", "N",
       "signaling sockets open at once from one IPv4 address or IPv6 /64 (default 32)",
       [](Options& o, const std::string& v) { return positive_count(o.max_sockets_per_address, v); }},
      {"--max-signals", "N", "signals one member may pass on in one chat before its socket is closed (default 256)",
       [](Options& o, const std::string& v) { return positive_count(o.max_signals, v); }},
      {"--max-signal-bytes", "N", "bytes of signals one member may pass on in one chat (default 262144)",
       [](Options& o, const std::string& v) { return positive_count(o.max_signal_bytes, v); }},
      {"--rate-burst", "N", "chats one client address may start in a burst (default 20)",
       [](Options& o, const std::string& v) { return positive_rate(o.rate_burst, v); }},
      {"--rate-per-minute", "N", "chats per minute one client address may start after a burst (default 10)",
       [](Options& o, const std::string& v) { return positive_rate(o.rate_per_minute, v); }},
      {"--stun", "URL", "a STUN server for every member's list (repeatable)",
       [](Options& o, const std::string& v) { return add_to(o.stun_urls, v); }},
      {"--turn", "URL", "a TURN server for members that ask for a relay (repeatable)",
       [](Options& o, const std::string& v) { return add_to(o.turn_urls, v); }},
      {"--turn-secret-file", "FILE", "file holding the TURN server's shared secret (coturn static-auth-secret)",
       [](Options& o, const std::string& v) { return non_empty(o.turn_secret_file, v); }},
      {"--turn-ttl", "SECONDS", "how long a relay credential may open new allocations (default 3600)",
       [](Options& o, const std::string& v) { return seconds(o.turn_ttl, v, 60); }},
      {"--tls-cert", "FILE", "PEM certificate chain: serve https and wss directly",
       [](Options& o, const std::string& v) { return non_empty(o.tls_cert, v); }},
      {"--tls-key", "FILE", "PEM private key for --tls-cert",
       [](Options& o, const std::string& v) { return non_empty(o.tls_key, v); }},
      {"--trusted-proxy", "ADDRESS[/BITS]", "a proxy whose X-Forwarded-For is believed (repeatable)",
       [](Options& o, const std::string& v) { return add_to(o.trusted_proxies, v); }},
      {"--handshake-timeout", "SECONDS",
       "time allowed for a request, a WebSocket handshake, and a new socket to ask for a chat (default 10)",
       [](Options& o, const std::string& v) { return seconds(o.handshake_timeout, v, 1); }},
      {"--idle-timeout", "SECONDS", "a silent socket is pinged, then dropped after this (default 60)",
       [](Options& o, const std::string& v) { return seconds(o.idle_timeout, v, 2); }},
      {"--redis", "URL",
       "share rooms with every instance on this Redis: redis://HOST[:PORT][/DB] (default: this process alone)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         std::string problem;
         // The parser writes its own explanation into problem, and o.redis changes only when the
         // whole address was good.
         auto address = parse_redis_url(v, problem);
         if (!address) return problem;
         o.redis = *address;
         return std::nullopt;
       }},
      {"--redis-password-file", "FILE", "file holding Redis's password",
       [](Options& o, const std::string& v) { return non_empty(o.redis_password_file, v); }},
      {"--log-addresses", nullptr, "log client addresses (off by default)",
       [](Options& o, const std::string&) {
         o.log_addresses = true;
         return std::optional<std::string>{};
       }},
      {"--log-events", nullptr,
       "log one line per room made, paired and ended, per refusal and per rate limit (no addresses unless "
       "--log-addresses)",
       [](Options& o, const std::string&) {
         o.log_events = true;
         return std::optional<std::string>{};
       }},
      {"--metrics", nullptr, "answer /metrics in the Prometheus text format",
       [](Options& o, const std::string&) {
         o.metrics = true;
         return std::optional<std::string>{};
       }},
      {"--metrics-listen", "ADDRESS:PORT",
       "answer /metrics only on this address of its own, e.g. 127.0.0.1:9100 or [::1]:9100 (implies --metrics)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // The last colon splits off the port, since an IPv6 address has colons of its own:
         // "[::1]:9100" gives the host "[::1]" and the port "9100".
         auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) return "must be ADDRESS:PORT";
         std::string host = v.substr(0, colon);
         if (host.front() == '[') {
           // A length below 3 means "[" or "[]", with no address inside. The brackets are then
           // removed, so "::1" is what gets stored.
           if (host.size() < 3 || host.back() != ']') return "must be ADDRESS:PORT, an IPv6 address in brackets";
           host = host.substr(1, host.size() - 2);
         } else if (host.find(':') != std::string::npos) {
           // Without brackets the split would be ambiguous: "::1:9100" could be a host with a port
           // or one whole address, so it is refused.
           return "must be ADDRESS:PORT, an IPv6 address in brackets";
         }
         auto port = parse_number<std::uint16_t>(v.substr(colon + 1));
         if (!port) return "must end in a port number from 0 to 65535";
         // Reached only after host and port have both passed, so a refused value does not switch
         // metrics on.
         o.metrics = true;
         o.metrics_listen = std::pair(host, *port);
         return std::nullopt;
       }},
  };
  return table;
}

}  // namespace

// Reads from left to right and stops at the first problem. A flag given twice keeps its last
// value, except for the repeatable ones, which collect them.
ParsedOptions parse_options(const std::vector<std::string>& args, const Options& defaults) {
  Options options = defaults;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Matched against the whole argument, so "--help=1" falls through to the unknown option error.
    // An earlier bad flag is reported before a later --help is seen.
    if (arg == "--help" || arg == "-h") return HelpRequested{};
    if (arg == "--version") return VersionRequested{};
    std::string name = arg;
    std::optional<std::string> value;
    // Only the first "=" splits, so a value may contain more of them: "--stun=a=b" gives the value
    // "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const Flag* flag = nullptr;
    for (const Flag& candidate : flags()) {
      if (name == candidate.name) flag = &candidate;
    }
    if (!flag) return OptionsError{"unknown option " + name + " (see --help)"};
    if (!flag->argument) {
      // "--metrics=" is refused too: its value is empty but present, which is why value is an
      // optional and not a plain string.
      if (value) return OptionsError{name + " takes no value"};
      flag->apply(options, "");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return OptionsError{name + " needs a value"};
      // Takes the next argument as it stands, even one that begins with dashes, and moves i past
      // it so that it is not read as a flag.
      value = args[++i];
    }
    if (auto problem = flag->apply(options, *value)) return OptionsError{name + " " + *problem};
  }
  // These checks wait until the loop is done so that the order of flags does not matter. They see
  // the merged result, so a setting that came from the defaults counts as well.
  if (options.tls_cert.empty() != options.tls_key.empty()) return OptionsError{"--tls-cert and --tls-key go together"};
  if (!options.turn_urls.empty() && options.turn_secret_file.empty())
    return OptionsError{"--turn needs --turn-secret-file"};
  if (!options.redis_password_file.empty() && !options.redis)
    return OptionsError{"--redis-password-file needs --redis"};
  return options;
}

// An executable at /opt/x/bin/server leads to /opt/x/share/korvel-server. If the folder is not
// named bin, or there is no public directory there, the built-in defaults come back unchanged.
Options defaults_for(const std::filesystem::path& executable) {
  Options options;
  std::error_code ec;
  const auto bin = executable.parent_path();
  if (bin.filename() != "bin") return options;
  const auto share = bin.parent_path() / "share" / "korvel-server";
  // The error_code overload makes a failed lookup count as no directory instead of throwing. Only
  // public is tested; vendor is taken to lie beside it.
  if (!std::filesystem::is_directory(share / "public", ec)) return options;
  options.public_dir = (share / "public").string();
  options.vendor_dir = (share / "vendor").string();
  return options;
}

std::optional<RedisAddress> parse_redis_url(std::string_view text, std::string& problem) {
  constexpr std::string_view scheme = "redis://";
  // Set in advance as the answer for the plain returns below, so it holds text even on success.
  // Callers must go by the returned optional, not by problem.
  problem = "must look like redis://HOST:PORT or redis://HOST:PORT/DB";
  if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  if (rest.find('@') != std::string_view::npos) {
    // A password here would show in every process listing.
    problem = "must not hold a user or password: put the password in --redis-password-file";
    return std::nullopt;
  }
  RedisAddress address;
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  std::string_view port;
  if (authority.substr(0, 1) == "[") {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    address.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    // After the bracket only a port may follow, so "[::1]x" is refused.
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    // Checks the characters only, not whether they form a valid address.
    if (address.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
  } else {
    // The first colon ends the host, so an IPv6 address without brackets does not get through:
    // "::1" leaves an empty host, and "fe80::1" leaves ":1", which is not a port number.
    auto colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (address.host.empty() ||
        address.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos)
      return std::nullopt;
  }
  // "host:" leaves port empty, just as "host" does, and would quietly get the default port. This
  // tells the two apart and refuses the first.
  if (authority.find(':') != std::string_view::npos && authority.back() == ':') return std::nullopt;
  if (!port.empty()) {
    auto number = parse_number<std::uint16_t>(std::string(port));
    if (!number || *number == 0) return std::nullopt;
    address.port = *number;
  }
  // No path, or a lone "/", keeps database 0. Otherwise all that follows the slash must be one
  // number, so "/2" selects 2 while "/2/3" and "/-1" are refused.
  if (!path.empty() && path != "/") {
    auto database = parse_number<int>(std::string(path.substr(1)));
    if (!database || *database < 0) return std::nullopt;
    address.database = *database;
  }
  return address;
}

std::string usage_text() {
  std::ostringstream out;
  out << "Usage: korvel-server [options]\n\n"
         "Pairs two Korvel devices over WebSocket at /ws and serves the chat page.\n\nOptions:\n";
  for (const Flag& flag : flags()) {
    std::string left = std::string("  ") + flag.name + (flag.argument ? std::string(" ") + flag.argument : "");
    out << left;
    // Help starts in column 34. "  --port N" is 10 characters long and gets 24 spaces; an entry of
    // 34 or more puts its help on the next line instead.
    if (left.size() < 34)
      out << std::string(34 - left.size(), ' ');
    else
      out << "\n" << std::string(34, ' ');
    out << flag.help << "\n";
  }
  // These two are handled in parse_options and are not in the table, so they are written out here,
  // padded by hand to the same column.
  out << "  --version                       show the version\n"
         "  --help                          show this text\n";
  return out.str();
}

}  // namespace korvel::server
