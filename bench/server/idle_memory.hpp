#pragma once

#include "client.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::bench {

struct IdleSettings {
  std::size_t connections = 10000;
  std::size_t open_at_once = 100;  // handshakes under way at once, to stay inside the listen backlog
  int rounds = 2;                  // later rounds show whether memory comes back and is reused
  Patience patience;
};

struct IdleRound {
  std::uint64_t before_bytes = 0;  // the server's VmRSS before opening
  std::uint64_t open_bytes = 0;    // with every connection open and idle
  std::uint64_t closed_bytes = 0;  // after all of them closed again
  double open_seconds = 0;
};

struct IdleResult {
  std::size_t connections = 0;
  std::vector<IdleRound> rounds;
};

// Opens `connections` WebSocket connections that never send anything, keeps them idle (each
// with a read pending, so the server's keep-alive pings are answered), reads the server's VmRSS,
// then closes them all and reads it again; `rounds` times over. Fails if any connection cannot
// be opened or the server drops one while it is idle.
IdleResult measure_idle_memory(ServerUnderTest& server, const IdleSettings& settings);

}  // namespace korvel::bench
