#pragma once

#include "client.hpp"

#include <cstddef>
#include <cstdint>

namespace korvel::bench {

inline constexpr int SIGNALS_EACH_WAY = 10;

// How the two sides exchange their signals once paired.
enum class SignalPattern {
  Turns,  // one at a time, each sent when the other side's previous one arrived
  Burst,  // as browsers trickle ICE: the creator sends all of its signals at once; the joiner
          // sends all of its own as soon as the offer (the first) arrives
};

struct PairingSettings {
  std::size_t pairs = 2000;
  SignalPattern pattern = SignalPattern::Turns;
  std::size_t concurrency = 50;  // pairs under way at once
  Patience patience;
};

struct PairingResult {
  std::size_t pairs = 0;
  double seconds = 0;
  double pairingsPerSecond = 0;
  std::size_t relaySamples = 0;
  double relayP50Micros = 0, relayP99Micros = 0, relayMaxMicros = 0;
  double pairP50Millis = 0, pairP99Millis = 0;  // one pairing from the creator's connect to both closed
  double serverCpuSeconds = 0, clientCpuSeconds = 0;
  std::uint64_t serverStartBytes = 0, serverEndBytes = 0;  // VmRSS before and after: a leak shows here
};

// Each pair: the creator connects and sends create; on created, the joiner connects and joins;
// then SIGNALS_EACH_WAY signals go each way in the settings' pattern; then the creator closes
// and the joiner closes on peer-left. Every message is checked, and each signal's relay is timed
// from just before its sender writes it to when the other side has read it. Any failed pairing
// fails the measurement.
PairingResult measurePairing(ServerUnderTest& server, const PairingSettings& settings);

}  // namespace korvel::bench
