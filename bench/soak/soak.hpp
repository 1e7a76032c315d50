#pragma once

// The server soak: a long run of everything a public server meets at once, with the server's
// memory, descriptors and CPU sampled throughout.

#include "client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::bench {

struct SoakSettings {
  std::size_t idle = 10000;                     // connections that stay open and idle for the whole run
  std::size_t open_at_once = 100;               // handshakes under way at once while they open
  std::size_t pairs = 20;                       // well-behaved pairs pairing over and over, at once
  int signals = 10;                             // signals each way per pairing
  std::chrono::milliseconds pair_pause{100};    // between one lane's pairings
  std::size_t slow_readers = 2;                 // pairs where one side floods and the other reads one a second
  std::size_t silent = 50;                      // clients that never read, so never answer a ping, at once
  std::chrono::seconds idle_timeout{60};        // the server's, which the silent clients wait out
  std::chrono::milliseconds abuse_every{1000};  // one client of each misbehaving kind this often
  std::chrono::seconds duration{600};           // of load, after the idle connections are open
  std::chrono::seconds warm_up{120};            // the first part of it, left out of the growth check
  std::chrono::seconds sample_every{10};
  double memory_growth_limit = 0.05;  // of resident memory, from early to late after warm-up
  std::int64_t descriptor_growth_limit = 32;
};

struct SoakSample {
  double seconds = 0;  // since the load started
  std::uint64_t resident_bytes = 0;
  std::int64_t descriptors = 0;
  double cpu_share = 0;        // of one core, since the previous sample
  std::uint64_t pairings = 0;  // well-behaved pairings completed so far
  std::uint64_t signals = 0;   // their signals delivered and checked so far
};

struct SoakResult {
  std::vector<SoakSample> samples;
  std::uint64_t pairings = 0;
  std::uint64_t signals = 0;
  std::uint64_t slow_readers_dropped = 0;
  std::uint64_t silent_dropped = 0;
  std::uint64_t oversized_refused = 0;
  std::uint64_t malformed_frames_refused = 0;
  std::uint64_t garbage_survived = 0;  // sockets that sent bad messages, then paired normally
  std::uint64_t bad_http_closed = 0;
  std::uint64_t half_open_closed = 0;
  double open_seconds = 0;  // to open the idle connections
};

// Runs the soak against `server` and returns what it saw. Throws at once when a well-behaved
// client loses a message or is dropped, a misbehaving one is not dealt with in time, or the
// server exits; the growth check is the caller's, on the samples.
SoakResult run_soak(ServerUnderTest& server, const SoakSettings& settings);

}  // namespace korvel::bench
