// Server soak: the real korvel-server on a loopback port under a long mixed load (idle sockets,
// churning pairs, slow readers, clients that never answer pings, oversized and malformed frames),
// its memory, descriptors and CPU sampled throughout. Fails if a well-behaved client loses a
// message, a misbehaving one is not dealt with, or memory or descriptors grow after the warm-up.

#include "server_under_test.hpp"
#include "soak.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvel::bench;

namespace {

// What the command line sets; options left out keep the defaults here and in SoakSettings.
struct Settings {
  std::string server = KORVEL_SERVER_BIN;
  // Empty means that no CSV is written.
  std::string samples_file;
  SoakSettings soak;
};

const char* USAGE =
    "Usage: korvel_server_soak [options]\n\n"
    "Starts korvel-server on a free loopback port and holds it under a mixed load.\n\n"
    "Options:\n"
    "  --server PATH        the korvel-server binary (default: the one built beside this program)\n"
    "  --minutes N          minutes of load after the idle connections are open (default 10)\n"
    "  --warm-up N          seconds at its start left out of the growth check (default 120)\n"
    "  --idle N             connections held open and idle throughout (default 10000)\n"
    "  --pairs N            well-behaved pairs pairing over and over at once (default 20)\n"
    "  --slow-readers N     pairs where one side floods a reader that reads one a second (default 2)\n"
    "  --silent N           clients that never answer a ping, at once (default 50)\n"
    "  --sample-every N     seconds between samples (default 10)\n"
    "  --samples FILE       also write the samples there, as CSV\n";

// Accepts a whole number between min and max, both included. The end pointer must reach the end of
// the text, so "10x" is refused, as are "-1", an empty text and a number too large for size_t.
std::size_t number(const std::string& name, const std::string& text, std::size_t min, std::size_t max) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
    throw std::invalid_argument(name + " must be a whole number from " + std::to_string(min) + " to " +
                                std::to_string(max));
  return value;
}

// Returns nothing after --help, which main takes as a successful end, and throws invalid_argument
// on bad input. When an option is given twice the last value counts.
std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::cout << USAGE;
      return std::nullopt;
    }
    // Options other than --help take a value, so this comes before the name is looked at: an
    // unknown name at the very end is reported as lacking a value.
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value (see --help)");
    std::string value = argv[++i];
    SoakSettings& soak = settings.soak;
    if (name == "--server") {
      settings.server = value;
    } else if (name == "--samples") {
      settings.samples_file = value;
    } else if (name == "--minutes") {
      soak.duration = std::chrono::minutes(number(name, value, 1, 24 * 60));
    } else if (name == "--warm-up") {
      soak.warm_up = std::chrono::seconds(number(name, value, 0, 24 * 3600));
    } else if (name == "--idle") {
      soak.idle = number(name, value, 0, 100000);
    } else if (name == "--pairs") {
      soak.pairs = number(name, value, 0, 1000);
    } else if (name == "--slow-readers") {
      soak.slow_readers = number(name, value, 0, 100);
    } else if (name == "--silent") {
      soak.silent = number(name, value, 0, 1000);
    } else if (name == "--sample-every") {
      soak.sample_every = std::chrono::seconds(number(name, value, 1, 3600));
    } else {
      throw std::invalid_argument("unknown option " + name + " (see --help)");
    }
  }
  // chrono compares across units: 120 s against 10 minutes passes, while --minutes 2 with a
  // warm-up of 120 s is refused, since nothing would be left to judge.
  if (settings.soak.warm_up >= settings.soak.duration)
    throw std::invalid_argument("the warm-up must end before the run");
  return settings;
}

// Both ends of every connection are in this machine: the soak's client side and the server each
// need a descriptor per socket, and the server inherits this limit.
void raise_descriptor_limit(const SoakSettings& soak) {
  // With 10000 idle, 20 pairs, 2 slow readers and 50 silent clients this is 10000 + 4 * 22 + 50 +
  // 512 = 10650.
  const rlim_t wanted = soak.idle + 4 * (soak.pairs + soak.slow_readers) + soak.silent + 512;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A limit that is already high enough stays as it is; the soft limit is not lowered.
  if (limit.rlim_cur >= wanted) return;
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // allowed with CAP_SYS_RESOURCE
  // The soft limit may not exceed the hard one, which is why the hard limit was lifted first where
  // needed.
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    throw std::runtime_error("cannot raise the open-file limit to " + std::to_string(wanted) +
                             " (raise it with ulimit -n, or ask for fewer --idle)");
}

// Takes the samples from `from` up to but not including `to`, and the member to look at as a
// pointer to member, so one function serves memory and descriptors. For an even count it gives the
// upper of the two middle values: 1, 2, 3, 4 gives 3. An empty range gives 0.
template <class Field>
double median_of(const std::vector<SoakSample>& samples, std::size_t from, std::size_t to, Field field) {
  std::vector<double> values;
  for (std::size_t i = from; i < to; ++i) values.push_back(static_cast<double>(samples[i].*field));
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void write_samples(const std::string& file, const std::vector<SoakSample>& samples) {
  std::ofstream out(file);
  out << "seconds,resident_kib,descriptors,cpu_percent,pairings,signals\n";
  // Seconds are cut to whole numbers, while the CPU share is rounded to a whole percent: 0.347
  // becomes 34.7 + 0.5 and is written as 35.
  for (const auto& s : samples) {
    out << static_cast<int>(s.seconds) << "," << s.resident_bytes / 1024 << "," << s.descriptors << ","
        << static_cast<int>(s.cpu_share * 100 + 0.5) << "," << s.pairings << "," << s.signals << "\n";
  }
}

// Compares the first third of the samples after the warm-up with the last third, by their
// medians: a leak shows as a steady climb, while one sample's spike does not move a median.
bool grew(const Settings& settings, const SoakResult& result) {
  const auto& samples = result.samples;
  // Becomes the index of the first sample taken at or after the end of the warm-up; this relies on
  // the samples being in order of time.
  std::size_t first = 0;
  while (first < samples.size() && samples[first].seconds < settings.soak.warm_up.count()) ++first;
  const std::size_t count = samples.size() - first;
  // Six samples make thirds of two; with fewer, a third would be a single sample or none, and its
  // median would mean little.
  if (count < 6) throw std::runtime_error("too few samples after the warm-up to judge growth");
  // Whole division leaves the remainder in the unused middle: of 49 samples the first 16 and the
  // last 16 are compared, and 17 lie between them.
  const std::size_t third = count / 3;
  const double early_memory = median_of(samples, first, first + third, &SoakSample::resident_bytes);
  const double late_memory = median_of(samples, samples.size() - third, samples.size(), &SoakSample::resident_bytes);
  const double early_fds = median_of(samples, first, first + third, &SoakSample::descriptors);
  const double late_fds = median_of(samples, samples.size() - third, samples.size(), &SoakSample::descriptors);
  // Growth is relative to the early median: from 40 MiB to 44 MiB is 0.1, printed as 10 %.
  // Shrinking gives a negative value, which passes.
  const double memory_growth = (late_memory - early_memory) / early_memory;
  std::cout << "after the warm-up: resident memory " << early_memory / 1048576 << " MiB early, "
            << late_memory / 1048576 << " MiB late (" << memory_growth * 100 << " %); descriptors " << early_fds
            << " early, " << late_fds << " late\n";
  // Both checks run before the return, so one run can report memory and descriptors together.
  bool failed = false;
  if (memory_growth > settings.soak.memory_growth_limit) {
    std::cout << "FAIL: resident memory grew by more than " << settings.soak.memory_growth_limit * 100 << " %\n";
    failed = true;
  }
  // Unlike memory this is an absolute number of descriptors, not a share.
  if (late_fds - early_fds > static_cast<double>(settings.soak.descriptor_growth_limit)) {
    std::cout << "FAIL: descriptors grew by more than " << settings.soak.descriptor_growth_limit << "\n";
    failed = true;
  }
  return failed;
}

}  // namespace

// Exits with 0 after a pass or --help and with 1 after a failure. Exceptions from parsing,
// starting the server or the load itself all end in the same FAIL line.
int main(int argc, char** argv) {
  try {
    auto settings = parse(argc, argv);
    if (!settings) return 0;
    // Has to come before the server is constructed, because a child gets its limits when it is
    // spawned.
    raise_descriptor_limit(settings->soak);
    // The whole load comes from one loopback address, so the rate limits are set far above what it
    // can reach.
    ServerUnderTest server(settings->server, {"--rate-burst", "1e9", "--rate-per-minute", "1e9"});
    std::cout << "korvel-server on port " << server.port() << ", pid " << server.pid() << "\n";
    SoakResult result = run_soak(server, settings->soak);
    // Written before growth is judged, so the samples of a run that fails for growth can still be
    // looked at.
    if (!settings->samples_file.empty()) write_samples(settings->samples_file, result.samples);
    std::cout << "pairings " << result.pairings << ", signals checked " << result.signals << ", slow readers dropped "
              << result.slow_readers_dropped << ", silent clients dropped " << result.silent_dropped
              << ", oversized refused " << result.oversized_refused << ", malformed frames refused "
              << result.malformed_frames_refused << ", bad messages survived " << result.garbage_survived
              << ", bad HTTP closed " << result.bad_http_closed << ", half-open closed " << result.half_open_closed
              << "\n";
    if (grew(*settings, result)) return 1;
    std::cout << "PASS\n";
    return 0;
  } catch (const std::exception& error) {
    std::cout << "FAIL: " << error.what() << "\n";
    return 1;
  }
}
