// Structured logging: records with a level, a message and ordered key=value
// attributes, written one whole line per write call. Two output formats: the
// text format (time=... level=... msg=... k=v) and the default format
// (YYYY/MM/DD HH:MM:SS LEVEL message k=v). A process-wide default logger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::lib::log {

// Level orders records; a logger drops records below its minimum.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// LevelName returns "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level l);

// ParseLevel reads debug, info, warn or error in any letter case.
errors::Result<Level> ParseLevel(std::string_view s);

using SysTime = std::chrono::system_clock::time_point;

// TimeValue is a point in time and the zone it is written in: UTC (written
// with Z) or the machine's local zone (written with its offset, Z when zero).
struct TimeValue {
  SysTime tp;
  bool utc = true;
};

// Value is an attribute value. Text is quoted when needed; integers print in
// decimal; doubles in the shortest form that reads back; errors as message.
using Value = std::variant<std::string, std::int64_t, double, bool, TimeValue, errors::Error>;

// Attr is one key=value attribute.
struct Attr {
  std::string key;
  Value value;
};

Attr String(std::string key, std::string v);
Attr Int(std::string key, std::int64_t v);
Attr Float(std::string key, double v);
Attr Bool(std::string key, bool v);
// Time writes tp in UTC (utc = true) or in the local zone.
Attr Time(std::string key, SysTime tp, bool utc = true);
// Err writes the error's message as text.
Attr Err(std::string key, const errors::Error& e);

// Record is one log event.
struct Record {
  SysTime time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

// Handler formats and writes records. Implementations are thread-safe: each
// record is written with one Write call under the handler's mutex.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const Record& r) = 0;
};

// LineHandler is a handler that writes each record as one line to a writer;
// lines of records handled at the same time never interleave.
class LineHandler : public Handler {
 protected:
  explicit LineHandler(io::Writer& w) : w_(w) {}
  // WriteLine writes line whole. A logger has nowhere to report its own
  // write failures, so they are dropped.
  void WriteLine(const std::string& line);

 private:
  io::Writer& w_;
  std::mutex mu_;  // serialises writes to w_
};

// TextHandler writes the text format: time=<RFC 3339 ms, local zone>
// level=<LEVEL> msg=<message> then the attributes, each value quoted when
// needed (see QuoteIfNeeded).
class TextHandler final : public LineHandler {
 public:
  explicit TextHandler(io::Writer& w) : LineHandler(w) {}
  void Handle(const Record& r) override;
};

// DefaultHandler writes the default format: local "YYYY/MM/DD HH:MM:SS",
// the level, the message unquoted, then key=value attributes.
class DefaultHandler final : public LineHandler {
 public:
  explicit DefaultHandler(io::Writer& w) : LineHandler(w) {}
  void Handle(const Record& r) override;
};

// Logger stamps records with the current time and hands them to its handler
// when their level is at or above the logger's minimum (Info by default).
// Thread-safe.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> h, Level min = Level::Info)
      : h_(std::move(h)), min_(static_cast<int>(min)) {}

  void Log(Level l, std::string_view msg, std::vector<Attr> attrs = {});
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) {
    Log(Level::Debug, msg, std::move(attrs));
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) {
    Log(Level::Info, msg, std::move(attrs));
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) {
    Log(Level::Warn, msg, std::move(attrs));
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) {
    Log(Level::Error, msg, std::move(attrs));
  }

  void SetLevel(Level l) { min_.store(static_cast<int>(l)); }
  [[nodiscard]] bool Enabled(Level l) const { return static_cast<int>(l) >= min_.load(); }

 private:
  std::shared_ptr<Handler> h_;
  std::atomic<int> min_;
};

// Default returns the process-wide default logger: a DefaultHandler on the
// process's standard error, minimum Info, unless SetDefault replaced it.
std::shared_ptr<Logger> Default();
// SetDefault replaces the process-wide default logger (tests, start-up).
void SetDefault(std::shared_ptr<Logger> l);

// StderrWriter returns a writer on file descriptor 2 (one write(2) per call,
// retried until all bytes are out).
io::Writer& StderrWriter();

// --- Formatting helpers, exposed for tests and fuzzing. ---

// NeedsQuoting reports whether text must be quoted: empty, or containing a
// space, '=', '"', an ASCII control character, invalid UTF-8, or a non-ASCII
// character that is a space or not printable.
bool NeedsQuoting(std::string_view s);
// Quote writes s between double quotes with the escapes of the text format.
std::string Quote(std::string_view s);
// QuoteIfNeeded returns s unchanged or Quote(s).
std::string QuoteIfNeeded(std::string_view s);
// FormatTime writes RFC 3339 with exactly three fractional digits, truncated;
// Z for a zero offset (always for utc), else +hh:mm / -hh:mm of the local zone.
std::string FormatTime(const TimeValue& t);
// FormatFloat writes the shortest decimal that reads back as v, in exponent
// form when the decimal exponent is below -4 or at least 6: 604800 prints
// "604800", 1209600 prints "1.2096e+06", 0.00001 prints "1e-05".
std::string FormatFloat(double v);
// FormatValue writes a value as it appears after "key=".
std::string FormatValue(const Value& v);

}  // namespace pgvaulter::lib::log
