/*
 * Turns log calls into single text lines and writes them out. Logger::Log drops records below the
 * minimum level, stamps the rest with the current time and passes them to its handler, which
 * builds the complete line in memory before writing it under its own mutex. Both handlers format
 * attributes through the same helpers and differ in the prefix and in whether the message is
 * quoted. The default logger and the stderr writer are function-local statics created on first
 * use, and a separate mutex guards replacement of the default.
 */
#include "pkg/lib/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <system_error>
#include <utility>

#include "pkg/lib/text/quote.h"
#include "pkg/lib/timefmt/timefmt.h"

namespace pgvaulter::lib::log {
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices.
// to_chars adds no terminator, hence the explicit end pointer.
void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Each attribute brings its own leading space, so callers add no separator. Order and duplicate
// keys are kept as given.
void appendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    out.push_back(' ');
    out += QuoteIfNeeded(a.key);
    out.push_back('=');
    out += FormatValue(a.value);
  }
}

// Borrows the descriptor and never closes it.
class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        // A signal arrived before any byte was transferred, so the same range is tried again.
        if (errno == EINTR) continue;
        return {done, errors::Errno("write", "/dev/stderr", errno)};
      }
      // Without this exit, a write that makes no progress would loop forever.
      if (n == 0) return {done, io::ErrShortWrite};
      done += static_cast<std::size_t>(n);
    }
    return {done, errors::Error()};
  }

 private:
  int fd_;
};

std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

// Hold defaultMu() while using the returned reference, since SetDefault assigns through it.
// Building the logger calls StderrWriter() first, so the writer it refers to is destroyed after it
// at exit.
std::shared_ptr<Logger>& defaultLogger() {
  static std::shared_ptr<Logger> l =
      std::make_shared<Logger>(std::make_shared<DefaultHandler>(StderrWriter()));
  return l;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value cast to Level that matches no enumerator.
  return "INFO";
}

errors::Result<Level> ParseLevel(std::string_view s) {
  std::string lower(s);
  // Folds ASCII letters only, so the result does not depend on the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return errors::Unexpected(errors::New("log: unknown level " + Quote(s)));
}

Attr String(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
Attr Int(std::string key, std::int64_t v) { return {std::move(key), v}; }
Attr Float(std::string key, double v) { return {std::move(key), v}; }
Attr Bool(std::string key, bool v) { return {std::move(key), v}; }
Attr Time(std::string key, SysTime tp, bool utc) { return {std::move(key), TimeValue{tp, utc}}; }
Attr Err(std::string key, const errors::Error& e) { return {std::move(key), e}; }

bool NeedsQuoting(std::string_view s) { return text::NeedsQuoting(s); }

std::string Quote(std::string_view s) { return text::Quote(s); }

std::string QuoteIfNeeded(std::string_view s) {
  return NeedsQuoting(s) ? Quote(s) : std::string(s);
}

std::string FormatTime(const TimeValue& t) { return timefmt::RFC3339Millis(t.tp, t.utc); }

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but rejects a plus, so the plus is skipped: "e+05" is read
  // from "05".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // 0.00123 arrives as 1.23e-03: digits 123 and exponent -3 give "0.", two zeros, then 123.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto intLen = static_cast<std::size_t>(exp) + 1;
  // 604800 arrives as 6.048e+05: four digits for six integer places, so two zeros are added. In
  // the other branch, 1234.5 has five digits for four places and is split by the point.
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
  return out;
}

std::string FormatValue(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return QuoteIfNeeded(s); }
    std::string operator()(std::int64_t i) const {
      std::string out;
      appendInt(out, i);
      return out;
    }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const TimeValue& t) const { return FormatTime(t); }
    std::string operator()(const errors::Error& e) const {
      // An Error that tests false prints as <nil> without its message being read.
      return e ? QuoteIfNeeded(e.Message()) : std::string("<nil>");
    }
  };
  return std::visit(Visitor{}, v);
}

void LineHandler::WriteLine(const std::string& line) {
  // The line is already complete here, so the lock is held only for the write and not for
  // formatting.
  std::lock_guard lock(mu_);
  (void)io::WriteAll(w_, io::AsBytes(line));
}

void TextHandler::Handle(const Record& r) {
  std::string line = "time=";
  line += FormatTime(TimeValue{r.time, false});
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  line += QuoteIfNeeded(r.message);
  appendAttrs(line, r.attrs);
  line.push_back('\n');
  WriteLine(line);
}

void DefaultHandler::Handle(const Record& r) {
  std::string line = timefmt::LocalDateTime(r.time);
  line.push_back(' ');
  line += LevelName(r.level);
  line.push_back(' ');
  line += r.message;
  appendAttrs(line, r.attrs);
  line.push_back('\n');
  WriteLine(line);
}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) {
  // Returning first spares dropped records the clock read and the message copy; the caller has
  // already built the attributes. A logger without a handler discards everything.
  if (!h_ || !Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  h_->Handle(r);
}

// Returns a shared_ptr copy, so a logger replaced by SetDefault stays alive while a caller still
// uses it.
std::shared_ptr<Logger> Default() {
  std::lock_guard lock(defaultMu());
  return defaultLogger();
}

// A null pointer is stored as given, and Default() then returns null.
void SetDefault(std::shared_ptr<Logger> l) {
  std::lock_guard lock(defaultMu());
  defaultLogger() = std::move(l);
}

io::Writer& StderrWriter() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

}  // namespace pgvaulter::lib::log
