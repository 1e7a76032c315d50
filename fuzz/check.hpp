#pragma once
// What every harness reports a broken property with: the property's name and the input's size,
// then an abort, which libFuzzer records as a crash and saves the input for.
#include <cstdio>
#include <cstdlib>

namespace korvel::fuzz {

[[noreturn]] inline void fail(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) fail(property);
}

}  // namespace korvel::fuzz
