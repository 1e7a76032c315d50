// Signaling server benchmark: starts the real korvel-server on a free loopback port and measures
// pairing throughput, signal relay latency and resident memory per idle connection.

#include "idle_memory.hpp"
#include "pairing.hpp"
#include "redis_under_test.hpp"
#include "server_under_test.hpp"

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvel::bench;

namespace {

// One korvel-server with its rooms in-process, or two sharing theirs through a Redis.
enum class Setup { single, shared };

// What the command line selects. The pattern inside `pairs` is not set from here directly:
// run_pairing copies `pairs` and fills in one entry of `patterns` for each run.
struct Settings {
  std::string server = KORVEL_SERVER_BIN;
  std::vector<Setup> setups = {Setup::single, Setup::shared};
  bool pairing = true;
  std::vector<SignalPattern> patterns = {SignalPattern::turns, SignalPattern::burst};
  bool memory = true;
  PairingSettings pairs;
  IdleSettings idle;
};

// The defaults are written out by hand, so a changed default in IdleSettings or Patience has to be
// changed in this text too.
const char* USAGE =
    "Usage: korvel_server_bench [options]\n\n"
    "Starts korvel-server on a free loopback port and measures it with WebSocket clients.\n\n"
    "Options:\n"
    "  --server PATH        the korvel-server binary (default: the one built beside this program)\n"
    "  --only WHAT          pairing or memory (default: both)\n"
    "  --setup WHAT         single: one server, rooms in-process; shared: two servers sharing\n"
    "                       their rooms through a redis-server, each pair split across them;\n"
    "                       both (default)\n"
    "  --pairs N            client pairs to run through the pairing (default 2000)\n"
    "  --concurrency N      pairs under way at once (default 50)\n"
    "  --signals PATTERN    turns: each signal answers the other side's last; burst: each side\n"
    "                       sends all of its signals at once, as trickle ICE does; both (default)\n"
    "  --connections N      idle connections for the memory figure (default 10000)\n"
    "  --rounds N           times the idle connections are opened and closed (default 2)\n"
    "  --stall-seconds N    give up when nothing moves for this long (default 15)\n"
    "  --time-limit N       give up on a step after this many seconds (default 300)\n";

// Reads a whole number from 1 to `max`, and names the option in the error. Zero is refused because
// later code divides by these counts and takes the first round without checking that there is one.
std::size_t count(const std::string& name, const std::string& text, std::size_t max) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space and reports overflow through `ec`. It stops quietly
  // at the first character it cannot use, so "50x" parses as 50 and is caught only by comparing
  // `end` with the end of the text.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > max)
    throw std::invalid_argument(name + " must be a whole number from 1 to " + std::to_string(max));
  return value;
}

// Reads options from left to right as name and value pairs. An empty result means the help was
// printed and nothing should run; bad input throws std::invalid_argument, which main turns into
// exit code 2.
std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Tested before a value is demanded, since help is the one option that takes none.
    if (name == "--help" || name == "-h") {
      std::cout << USAGE;
      return std::nullopt;
    }
    // This comes before the name is looked up, so an unknown option in last place is reported as
    // lacking a value.
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value (see --help)");
    std::string value = argv[++i];
    if (name == "--server") {
      settings.server = value;
    } else if (name == "--only") {
      if (value != "pairing" && value != "memory") throw std::invalid_argument("--only takes pairing or memory");
      // Both flags are set from the one value, so choosing one measurement switches the other off.
      settings.pairing = value == "pairing";
      settings.memory = value == "memory";
    } else if (name == "--setup") {
      // "both" matches neither assignment and leaves the list as it is, which by default holds the
      // two setups. --signals works the same way.
      if (value == "single")
        settings.setups = {Setup::single};
      else if (value == "shared")
        settings.setups = {Setup::shared};
      else if (value != "both")
        throw std::invalid_argument("--setup takes single, shared or both");
    } else if (name == "--pairs") {
      settings.pairs.pairs = count(name, value, 10'000'000);
    } else if (name == "--signals") {
      if (value == "turns")
        settings.patterns = {SignalPattern::turns};
      else if (value == "burst")
        settings.patterns = {SignalPattern::burst};
      else if (value != "both")
        throw std::invalid_argument("--signals takes turns, burst or both");
    } else if (name == "--concurrency") {
      settings.pairs.concurrency = count(name, value, 5000);
    } else if (name == "--connections") {
      settings.idle.connections = count(name, value, 200'000);
    } else if (name == "--rounds") {
      settings.idle.rounds = static_cast<int>(count(name, value, 100));
    } else if (name == "--stall-seconds" || name == "--time-limit") {
      std::chrono::seconds seconds(count(name, value, 86400));
      // The two measurements carry separate Patience values, and one option sets the same limit in
      // both.
      for (Patience* patience : {&settings.pairs.patience, &settings.idle.patience}) {
        (name == "--stall-seconds" ? patience->stall_limit : patience->time_limit) = seconds;
      }
    } else {
      throw std::invalid_argument("unknown option " + name + " (see --help)");
    }
  }
  return settings;
}

// Every client socket is a descriptor here, and the server, which inherits the limit, needs one
// per connection too; both need room for the idle connections and a margin.
void allow_open_files(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("cannot read the open-file limit");
  // A soft limit that is already high enough is left alone. Otherwise it is raised to `needed`,
  // and the hard limit with it when that is lower, because setrlimit refuses a soft limit above
  // the hard one.
  if (limit.rlim_cur >= needed) return;
  limit.rlim_cur = needed;
  if (limit.rlim_max < needed) limit.rlim_max = needed;  // works for root only
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error("the benchmark needs " + std::to_string(needed) +
                             " open files; raise the hard limit (ulimit -Hn) or use fewer --connections");
  }
}

std::vector<std::string> server_args() {
  // Limits far above what the benchmark reaches, so nothing it does is refused or slowed.
  return {"--rate-burst", "1e9",    "--rate-per-minute",         "1e9", "--capacity", "1000000", "--max-connections",
          "1000000",      "--stun", "stun:stun.example.org:3478"};
}

// Decimal megabytes, not mebibytes: 52428800 bytes print as "52.4 MB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// The servers of one setup, started and ready for new chats.
struct Deployment {
  // Declared before the servers so that it is destroyed after them: members go in reverse order,
  // and the servers should not lose their Redis while they are still running.
  std::unique_ptr<RedisUnderTest> redis;
  std::vector<std::unique_ptr<ServerUnderTest>> servers;

  // Redis has to be up first, because its URL becomes part of the arguments both servers start
  // with. In the shared setup each server is waited for before the next one is launched.
  Deployment(const Settings& settings, Setup setup) {
    std::vector<std::string> args = server_args();
    if (setup == Setup::shared) {
      redis = std::make_unique<RedisUnderTest>();
      args.insert(args.end(), {"--redis", redis->url()});
    }
    for (int i = 0; i < (setup == Setup::shared ? 2 : 1); ++i) {
      servers.push_back(std::make_unique<ServerUnderTest>(settings.server, args));
      if (redis) wait_until_serving(servers.back()->port());
    }
  }

  std::string name() const {
    return redis ? "two servers sharing rooms through Redis" : "one server, rooms in-process";
  }

  // The pointers own nothing and hold only while this Deployment lives.
  std::vector<ServerUnderTest*> pointers() const {
    std::vector<ServerUnderTest*> out;
    for (const auto& server : servers) out.push_back(server.get());
    return out;
  }

  // Zero without Redis lets callers subtract two readings without asking which setup they are in.
  double redis_cpu_seconds() const { return redis ? cpu_seconds_of(redis->pid()) : 0.0; }

  // Called once the figures are printed, so a server that died on the way still makes the program
  // end with an error.
  void check_alive(const char* after) {
    for (auto& server : servers) {
      if (auto end = server->exited()) throw std::runtime_error("korvel-server " + *end + " after " + after);
    }
  }
};

// Starts a fresh deployment for one pattern and prints its figures. Nothing the servers built up
// in an earlier run carries over, as the deployment ends with this function.
void run_pairing(const Settings& settings, Setup setup, SignalPattern pattern) {
  PairingSettings pairs = settings.pairs;
  pairs.pattern = pattern;
  Deployment deployment(settings, setup);
  std::printf("Pairing, %s: %zu pairs, %zu at a time, %d signals each way in %s\n", deployment.name().c_str(),
              pairs.pairs, pairs.concurrency, signals_each_way, pattern == SignalPattern::turns ? "turns" : "bursts");
  // Standard output is buffered in blocks when it goes to a file or pipe; flushing shows the
  // heading before the long measurement rather than after it.
  std::fflush(stdout);
  double redis_before = deployment.redis_cpu_seconds();
  // The callback lets measure_pairing count Redis within its CPU figure. The readings around the
  // call serve to print the Redis part separately.
  PairingResult r = measure_pairing(deployment.pointers(), pairs, [&] { return deployment.redis_cpu_seconds(); });
  double redis_cpu = deployment.redis_cpu_seconds() - redis_before;
  std::printf("  pairings per second        %.0f (%zu in %.2f s)\n", r.pairings_per_second, r.pairs, r.seconds);
  // The inverse of the CPU cost per pairing printed below: 2000 pairs in 4 CPU seconds are 500
  // pairings per CPU second, or 2.00 ms each.
  std::printf("  per CPU second             %.0f pairings (servers%s)\n",
              static_cast<double>(r.pairs) / r.server_cpu_seconds, setup == Setup::shared ? " and Redis" : "");
  std::printf("  signal relay latency       p50 %.0f µs, p99 %.0f µs, max %.0f µs (%zu signals)\n", r.relay_p50_micros,
              r.relay_p99_micros, r.relay_max_micros, r.relay_samples);
  std::printf("  one pairing, start to end  p50 %.1f ms, p99 %.1f ms\n", r.pair_p50_millis, r.pair_p99_millis);
  std::printf("  CPU time                   server%s %.2f s (%.2f ms a pairing), benchmark clients %.2f s\n",
              setup == Setup::shared ? "s and Redis" : "", r.server_cpu_seconds,
              r.server_cpu_seconds * 1000 / static_cast<double>(r.pairs), r.client_cpu_seconds);
  if (setup == Setup::shared) std::printf("  of which Redis             %.2f s\n", redis_cpu);
  // Summed over the servers; unlike the CPU time, this leaves Redis out in the shared setup.
  std::printf("  server VmRSS               %s before, %s after\n", megabytes(r.server_start_bytes).c_str(),
              megabytes(r.server_end_bytes).c_str());
  deployment.check_alive("the pairing");
}

// All connections go to the first server, and only its memory is read. In the shared setup the
// second server runs but takes no clients, so the figure shows what a connection costs a server
// that is attached to Redis.
void run_memory(const Settings& settings, Setup setup) {
  Deployment deployment(settings, setup);
  ServerUnderTest& server = *deployment.servers.front();
  std::printf("Idle memory, %s: %zu WebSocket connections to one server, %d rounds\n", deployment.name().c_str(),
              settings.idle.connections, settings.idle.rounds);
  std::fflush(stdout);
  IdleResult r = measure_idle_memory(server, settings.idle);
  double n = static_cast<double>(r.connections);
  for (std::size_t i = 0; i < r.rounds.size(); ++i) {
    const IdleRound& round = r.rounds[i];
    std::printf("  round %zu: VmRSS %s before, %s with all open (opened in %.1f s), %s after closing\n", i + 1,
                megabytes(round.before_bytes).c_str(), megabytes(round.open_bytes).c_str(), round.open_seconds,
                megabytes(round.closed_bytes).c_str());
  }
  // Round 1 starts from a server that has held no connections yet; later rounds may reuse memory
  // it kept, which would make a connection look cheaper.
  const IdleRound& first = r.rounds.front();
  // The byte counts are unsigned, so they become doubles before the subtraction; a drop then shows
  // as a negative number instead of wrapping. Growing from 10 MB to 60 MB over 10000 connections
  // gives 5000 bytes each.
  std::printf("  per idle connection        %.0f bytes ((open - before) / %zu, round 1)\n",
              (static_cast<double>(first.open_bytes) - static_cast<double>(first.before_bytes)) / n, r.connections);
  deployment.check_alive("the idle connections");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto settings = parse(argc, argv);
    if (!settings) return 0;
    // Has to happen before a server starts, or it would inherit the old limit. A pair needs two
    // sockets, so 10000 connections and a concurrency of 50 ask for 10000 + 100 + 256 = 10356
    // descriptors.
    allow_open_files(static_cast<rlim_t>(settings->idle.connections + 2 * settings->pairs.concurrency + 256));
    // Setups take turns, so a change in the machine's load falls on both alike.
    if (settings->pairing) {
      // With the defaults the order is turns on one server, turns on two, burst on one, burst on
      // two. Each run takes its deployment down before the next begins.
      for (SignalPattern pattern : settings->patterns) {
        for (Setup setup : settings->setups) run_pairing(*settings, setup, pattern);
      }
    }
    if (settings->memory) {
      for (Setup setup : settings->setups) run_memory(*settings, setup);
    }
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << "korvel_server_bench: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "korvel_server_bench: " << e.what() << "\n";
    return 1;
  }
}
