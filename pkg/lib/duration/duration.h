// Durations in the text syntax used by the configuration and cron descriptors:
// a signed sequence of decimal numbers with optional fractions, each followed
// by a unit ns, us (or µs), ms, s, m or h, for example 30s, 1m30s, 1.5h; the
// text 0 alone is also accepted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::lib::duration {

using Duration = std::chrono::nanoseconds;

// Parse reads a duration. Failures: `time: invalid duration "<text>"`,
// `time: missing unit in duration "<text>"`,
// `time: unknown unit "<unit>" in duration "<text>"` (texts quoted with
// backslash escapes). Values outside the signed 64-bit nanosecond range are
// refused as invalid.
errors::Result<Duration> Parse(std::string_view s);

// Format writes d in the same syntax, largest units first: "1h30m0s", "1.5s",
// "500ms", "0s".
std::string Format(Duration d);

}  // namespace pgvaulter::lib::duration
