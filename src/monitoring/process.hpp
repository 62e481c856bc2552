#pragma once
// Figures of the running process read from /proc.

namespace monitoring {

// When the process started, in seconds since the Unix epoch (0 when /proc does not tell).
double ProcessStartTime();

}  // namespace monitoring
