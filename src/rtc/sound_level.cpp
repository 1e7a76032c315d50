/*
 * Gives the RMS level of samples in dBFS, minus infinity for none or for silence.
 */
#include "rtc/sound_level.hpp"

#include <cmath>
#include <limits>

namespace korvel {

double rms_dbfs(const std::int16_t* samples, std::size_t count) {
  if (count == 0) return -std::numeric_limits<double>::infinity();
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double sample = samples[i] / 32768.0;
    sum += sample * sample;
  }
  if (sum == 0) return -std::numeric_limits<double>::infinity();
  // Ten, not twenty, as the mean is still squared: a constant 16384 gives about -6.02.
  return 10 * std::log10(sum / static_cast<double>(count));
}

}  // namespace korvel
