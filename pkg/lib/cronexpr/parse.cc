/*
 * Turns a cron expression into a Schedule, which holds either a FieldSchedule of bit masks or an
 * IntervalSchedule. Parse strips an optional time zone prefix, hands text starting with '@' to
 * parseDescriptor, and splits anything else into five or six fields. Each field goes through
 * parseField, which joins the masks that parseItem builds, with bit v standing for the value v.
 * The first fault ends the parse and is returned as an error value, so the order of the checks
 * decides which message a caller gets.
 */
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "pkg/lib/cronexpr/cronexpr.h"
#include "pkg/lib/duration/duration.h"

namespace pgvaulter::lib::cronexpr {

namespace {

// Position matters: "mar" has index 2, and 2 plus the month minimum of 1 gives 3. Entries must be
// lower case because parseIntOrName lowers the input before comparing.
constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Both ends are inclusive, and max must stay below 64 because values become bit positions in a
// 64-bit mask. With empty names a field takes numbers only.
struct bounds {
  int min;
  int max;
  std::span<const std::string_view> names;  // names[i] stands for the value min + i
};

constexpr bounds kSeconds{0, 59, {}};
constexpr bounds kMinutes{0, 59, {}};
constexpr bounds kHours{0, 23, {}};
constexpr bounds kDaysOfMonth{1, 31, {}};
constexpr bounds kMonths{1, 12, kMonthNames};
constexpr bounds kDaysOfWeek{0, 6, kDayNames};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A run of whitespace counts as one separator, so no piece is ever empty and a blank input gives
// no pieces. The views point into the caller's text.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty pieces, unlike splitFields: "1,,3" gives "1", "" and "3". There is at least one
// piece even for empty input, which lets parseItem read element 0 unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

Error fail(std::string message) { return errors::New(std::move(message)); }

// parseInt reads a signed decimal number and refuses negative ones.
Result<std::int64_t> parseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars still moves ptr past all the digits, so this tells a number that is
  // merely too large from one with other text after it, which is reported as invalid syntax.
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size()) {
    return errors::Unexpected(
        fail(fmt::format("failed to parse int from {}: value out of range", text)));
  }
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return errors::Unexpected(
        fail(fmt::format("failed to parse int from {}: invalid syntax", text)));
  }
  if (v < 0) {
    return errors::Unexpected(fail(fmt::format("negative number ({}) not allowed: {}", v, text)));
  }
  return v;
}

// A name must match whole, in either case. Anything else falls through to parseInt with its
// original spelling, so the error quotes what the user wrote.
Result<std::int64_t> parseIntOrName(std::string_view text, const bounds& b) {
  if (!b.names.empty()) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < b.names.size(); ++i) {
      if (b.names[i] == lower) return static_cast<std::int64_t>(i) + b.min;
    }
  }
  return parseInt(text);
}

// The flag can't be recovered from the mask: in the day of month field "1-31" and "*" set the same
// bits, but only "*" is unrestricted.
struct itemBits {
  std::uint64_t bits = 0;
  bool unrestricted = false;
};

// parseItem reads one list item: *, ?, a value or a range, optionally with a
// step. The parts are checked in a fixed order so the first fault reported
// is always the same one.
Result<itemBits> parseItem(std::string_view item, const bounds& b) {
  // The slash is split off first so that a hyphen in the step isn't taken for a range.
  auto rangeAndStep = split(item, '/');
  auto lowAndHigh = split(rangeAndStep[0], '-');
  bool singleValue = lowAndHigh.size() == 1;
  bool star = false;
  std::int64_t start = 0;
  std::int64_t end = 0;

  if (singleValue && (lowAndHigh[0] == "*" || lowAndHigh[0] == "?")) {
    start = b.min;
    end = b.max;
    star = true;
  } else {
    auto s = parseIntOrName(lowAndHigh[0], b);
    if (!s) return errors::Unexpected(s.error());
    start = *s;
    switch (lowAndHigh.size()) {
      case 1:
        end = start;
        break;
      case 2: {
        auto e = parseIntOrName(lowAndHigh[1], b);
        if (!e) return errors::Unexpected(e.error());
        end = *e;
        break;
      }
      default:
        return errors::Unexpected(fail(fmt::format("too many hyphens: {}", item)));
    }
  }

  std::int64_t step = 1;
  switch (rangeAndStep.size()) {
    case 1:
      break;
    case 2: {
      auto st = parseInt(rangeAndStep[1]);
      if (!st) return errors::Unexpected(st.error());
      step = *st;
      // A lone value with a step runs to the field's maximum.
      if (singleValue) end = b.max;
      if (step > 1) star = false;
      break;
    }
    default:
      return errors::Unexpected(fail(fmt::format("too many slashes: {}", item)));
  }

  // This check and the next two together keep every value between min and max, which the shift
  // below relies on.
  if (start < b.min) {
    return errors::Unexpected(
        fail(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, item)));
  }
  if (end > b.max) {
    return errors::Unexpected(
        fail(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, item)));
  }
  if (start > end) {
    return errors::Unexpected(fail(
        fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, item)));
  }
  // A zero step would keep the loop below from ever advancing.
  if (step == 0) {
    return errors::Unexpected(
        fail(fmt::format("step of range should be a positive number: {}", item)));
  }

  itemBits out;
  out.unrestricted = star;
  for (std::int64_t v = start;; v += step) {
    out.bits |= std::uint64_t{1} << v;
    // Comparing the distance left, not v + step, avoids overflow with a huge step. For "5/20" in
    // seconds it sets 5, 25 and 45, then stops because 59 - 45 is 14, less than 20.
    if (end - v < step) break;
  }
  return out;
}

// One unrestricted item is enough to mark the whole field, so "1,*" is unrestricted. Empty items
// are skipped and repeated values merge in the mask.
Result<itemBits> parseField(std::string_view field, const bounds& b) {
  itemBits out;
  for (std::string_view item : split(field, ',')) {
    if (item.empty()) continue;
    auto r = parseItem(item, b);
    if (!r) return r;
    out.bits |= r->bits;
    out.unrestricted = out.unrestricted || r->unrestricted;
  }
  return out;
}

std::uint64_t all(const bounds& b) {
  std::uint64_t bits = 0;
  for (int v = b.min; v <= b.max; ++v) bits |= std::uint64_t{1} << v;
  return bits;
}

// Starts with the narrowest schedule, @yearly, and widens it one field at a time, so the order of
// the tests matters. The last return assumes @hourly, so the caller must pass only known names.
FieldSchedule descriptorSchedule(std::string_view name, const Location& loc) {
  FieldSchedule s;
  s.location = loc;
  // A mask of 1 is bit 0, the value 0. Day of month and month start at 1 and so need bit 1.
  s.second = 1;
  s.minute = 1;
  s.hour = 1;
  s.dayOfMonth = std::uint64_t{1} << 1;
  s.month = std::uint64_t{1} << 1;
  s.dayOfWeek = all(kDaysOfWeek);
  s.dayOfWeekUnrestricted = true;
  if (name == "@yearly" || name == "@annually") return s;
  s.month = all(kMonths);
  if (name == "@monthly") return s;
  s.dayOfMonth = all(kDaysOfMonth);
  s.dayOfMonthUnrestricted = true;
  if (name == "@weekly") {
    s.dayOfWeek = 1;
    s.dayOfWeekUnrestricted = false;
    return s;
  }
  if (name == "@daily" || name == "@midnight") return s;
  s.hour = all(kHours);  // @hourly
  return s;
}

// Names match exactly, including case and trailing blanks.
Result<Schedule> parseDescriptor(std::string_view spec, const Location& loc) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly"};
  for (std::string_view n : kNames) {
    if (spec == n) return Schedule(descriptorSchedule(n, loc));
  }
  constexpr std::string_view kEvery = "@every ";
  if (spec.starts_with(kEvery)) {
    auto d = duration::Parse(spec.substr(kEvery.size()));
    if (!d) {
      return errors::Unexpected(errors::WithCause(
          fmt::format("failed to parse duration {}: {}", spec, d.error().Message()), d.error()));
    }
    if (*d > MaxInterval) {
      return errors::Unexpected(fail(fmt::format(
          "interval of {} above the maximum of {}h (100 years)", spec, MaxInterval.count())));
    }
    auto secs = std::chrono::floor<std::chrono::seconds>(*d);
    // Catches zero and negative durations as well as fractions, so an interval is at least one
    // second.
    if (*d < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
    return Schedule(IntervalSchedule{secs});
  }
  return errors::Unexpected(fail(fmt::format("unrecognized descriptor: {}", spec)));
}

std::string bracketed(const std::vector<std::string_view>& fields) {
  std::string out = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i];
  }
  out += ']';
  return out;
}

}  // namespace

Result<Schedule> Parse(std::string_view spec) {
  if (spec.empty()) return errors::Unexpected(fail("empty spec string"));

  Location loc = Local();
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    std::size_t eq = spec.find('=');
    std::size_t sp = spec.find(' ', eq);
    // For "TZ=UTC @daily", eq is 2 and sp is 6, which leaves 6 - 2 - 1 = 3 characters. Without a
    // space the name runs to the end.
    std::string_view name = spec.substr(eq + 1, sp == std::string_view::npos ? sp : sp - eq - 1);
    auto l = LoadLocation(name);
    if (!l) {
      return errors::Unexpected(errors::WithCause(
          fmt::format("provided bad location {}: {}", name, l.error().Message()), l.error()));
    }
    loc = *l;
    // Trimming lets a descriptor after several blanks still be seen by its leading '@'.
    std::string_view rest =
        sp == std::string_view::npos ? std::string_view() : trim(spec.substr(sp + 1));
    if (rest.empty()) {
      return errors::Unexpected(
          fail(fmt::format("missing expression after time zone {}", spec.substr(0, sp))));
    }
    spec = rest;
  }

  if (spec.starts_with('@')) return parseDescriptor(spec, loc);

  auto fields = splitFields(spec);
  if (fields.size() != 5 && fields.size() != 6) {
    return errors::Unexpected(fail(
        fmt::format("expected 5 or 6 fields, found {}: {}", fields.size(), bracketed(fields))));
  }

  FieldSchedule s;
  s.location = loc;
  // The index moves past a seconds field only if there is one, so both forms share the code for
  // the other five.
  std::size_t i = 0;
  if (fields.size() == 6) {
    auto r = parseField(fields[i++], kSeconds);
    if (!r) return errors::Unexpected(r.error());
    s.second = r->bits;
  } else {
    s.second = 1;  // five fields: on the minute
  }
  auto minute = parseField(fields[i++], kMinutes);
  if (!minute) return errors::Unexpected(minute.error());
  auto hour = parseField(fields[i++], kHours);
  if (!hour) return errors::Unexpected(hour.error());
  auto dom = parseField(fields[i++], kDaysOfMonth);
  if (!dom) return errors::Unexpected(dom.error());
  auto month = parseField(fields[i++], kMonths);
  if (!month) return errors::Unexpected(month.error());
  auto dow = parseField(fields[i++], kDaysOfWeek);
  if (!dow) return errors::Unexpected(dow.error());

  s.minute = minute->bits;
  s.hour = hour->bits;
  s.dayOfMonth = dom->bits;
  s.dayOfMonthUnrestricted = dom->unrestricted;
  s.month = month->bits;
  s.dayOfWeek = dow->bits;
  s.dayOfWeekUnrestricted = dow->unrestricted;
  return Schedule(std::move(s));
}

}  // namespace pgvaulter::lib::cronexpr
