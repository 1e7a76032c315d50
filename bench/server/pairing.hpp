#pragma once

#include "client.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvel::bench {

inline constexpr int signals_each_way = 10;

// How the two sides exchange their signals once paired.
enum class SignalPattern {
  turns,  // one at a time, each sent when the other side's previous one arrived
  burst,  // as browsers trickle ICE: the creator sends all of its signals at once; the joiner
          // sends all of its own as soon as the offer (the first) arrives
};

struct PairingSettings {
  std::size_t pairs = 2000;
  SignalPattern pattern = SignalPattern::turns;
  std::size_t concurrency = 50;  // pairs under way at once
  Patience patience;
};

struct PairingResult {
  std::size_t pairs = 0;
  double seconds = 0;
  double pairings_per_second = 0;
  std::size_t relay_samples = 0;
  double relay_p50_micros = 0, relay_p99_micros = 0, relay_max_micros = 0;
  double pair_p50_millis = 0, pair_p99_millis = 0;  // one pairing from the creator's connect to both closed
  double server_cpu_seconds = 0, client_cpu_seconds = 0;
  std::uint64_t server_start_bytes = 0, server_end_bytes = 0;  // VmRSS before and after: a leak shows here
};

// Each pair: the creator connects to one of `servers` and sends create; on created, the joiner connects and joins;
// then signals_each_way signals go each way in the settings' pattern; then the creator closes
// and the joiner closes on peer-left. Every message is checked, and each signal's relay is timed
// from just before its sender writes it to when the other side has read it. Any failed pairing
// fails the measurement.
// The CPU time of every server counts, and `other_cpu_seconds` (say, a Redis they share) too.
PairingResult measure_pairing(const std::vector<ServerUnderTest*>& servers, const PairingSettings& settings,
                              const std::function<double()>& other_cpu_seconds = {});

}  // namespace korvel::bench
