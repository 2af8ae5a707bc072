#include "pkg/lib/log/log.h"

#include "pkg/lib/text/quote.h"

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

namespace pgvaulter::lib::log {
namespace {


void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// brokenDown splits tp into calendar fields of UTC or the local zone, with the
// zone's offset in seconds east of UTC and the millisecond truncated towards
// the past.
struct BrokenDown {
  std::tm tm{};
  long offset = 0;
  int millis = 0;
};

BrokenDown breakDown(SysTime tp, bool utc) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(tp);
  const auto secs = floor<seconds>(ms);
  BrokenDown b;
  b.millis = static_cast<int>((ms - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (utc) {
    gmtime_r(&t, &b.tm);
  } else {
    localtime_r(&t, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

void appendYear(std::string& out, int year) {
  if (year >= 0 && year < 10000) {
    out.push_back(static_cast<char>('0' + year / 1000));
    out.push_back(static_cast<char>('0' + year / 100 % 10));
    appendTwo(out, year % 100);
  } else {
    appendInt(out, year);
  }
}

void appendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    out.push_back(' ');
    out += QuoteIfNeeded(a.key);
    out.push_back('=');
    out += FormatValue(a.value);
  }
}

void writeLine(std::mutex& mu, io::Writer& w, const std::string& line) {
  std::lock_guard lock(mu);
  // A logger has nowhere to report its own write failures.
  (void)io::WriteAll(w, io::AsBytes(line));
}

class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, errors::New(std::string("write /dev/stderr: ") + std::strerror(errno))};
      }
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
  return "INFO";
}

errors::Result<Level> ParseLevel(std::string_view s) {
  std::string lower(s);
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

std::string FormatTime(const TimeValue& t) {
  const BrokenDown b = breakDown(t.tp, t.utc);
  std::string out;
  out.reserve(29);
  appendYear(out, b.tm.tm_year + 1900);
  out.push_back('-');
  appendTwo(out, b.tm.tm_mon + 1);
  out.push_back('-');
  appendTwo(out, b.tm.tm_mday);
  out.push_back('T');
  appendTwo(out, b.tm.tm_hour);
  out.push_back(':');
  appendTwo(out, b.tm.tm_min);
  out.push_back(':');
  appendTwo(out, b.tm.tm_sec);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + b.millis / 100));
  appendTwo(out, b.millis % 100);
  if (b.offset == 0) {
    out.push_back('Z');
  } else {
    // Offsets with a seconds part (old local mean times) drop the seconds.
    long minutes = b.offset / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    appendTwo(out, static_cast<int>(minutes / 60));
    out.push_back(':');
    appendTwo(out, static_cast<int>(minutes % 60));
  }
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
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
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto intLen = static_cast<std::size_t>(exp) + 1;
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
      return e ? QuoteIfNeeded(e.Message()) : std::string("<nil>");
    }
  };
  return std::visit(Visitor{}, v);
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
  writeLine(mu_, w_, line);
}

void DefaultHandler::Handle(const Record& r) {
  const BrokenDown b = breakDown(r.time, false);
  std::string line;
  appendYear(line, b.tm.tm_year + 1900);
  line.push_back('/');
  appendTwo(line, b.tm.tm_mon + 1);
  line.push_back('/');
  appendTwo(line, b.tm.tm_mday);
  line.push_back(' ');
  appendTwo(line, b.tm.tm_hour);
  line.push_back(':');
  appendTwo(line, b.tm.tm_min);
  line.push_back(':');
  appendTwo(line, b.tm.tm_sec);
  line.push_back(' ');
  line += LevelName(r.level);
  line.push_back(' ');
  line += r.message;
  appendAttrs(line, r.attrs);
  line.push_back('\n');
  writeLine(mu_, w_, line);
}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) {
  if (!h_ || !Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  h_->Handle(r);
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(defaultMu());
  return defaultLogger();
}

void SetDefault(std::shared_ptr<Logger> l) {
  std::lock_guard lock(defaultMu());
  defaultLogger() = std::move(l);
}

io::Writer& StderrWriter() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

}  // namespace pgvaulter::lib::log
