#pragma once
// How loud received sound is, as a level meter shows it: the RMS of 16-bit samples in dB below
// full scale (0 for the loudest square wave, about -3 for the loudest sine, -inf for silence).
#include <cstddef>
#include <cstdint>

namespace korvel {

double rms_dbfs(const std::int16_t* samples, std::size_t count);

}  // namespace korvel
