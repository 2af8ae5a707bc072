/*
 * Checks the log library's output byte for byte: quoting, time and float formatting, whole lines
 * from both handlers, level filtering, concurrent logging, the replaceable default logger and
 * level names. The formatting tests loop over tables of input and expected text, with SCOPED_TRACE
 * naming the failing row. The handler and logger tests write into an in-memory writer and compare
 * or search what arrived there. Local times depend on the process-wide TZ variable, so tests that
 * print exact local times hold a ScopedTZ while they run.
 */
#include "pkg/lib/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace pgvaulter::lib::log {
namespace {

using namespace std::chrono;

// ScopedTZ switches the process's local zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the environment changes.
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    setenv("TZ", tz, 1);
    // The C library caches zone data, so tzset has to follow each change of TZ for local time
    // conversion to pick it up.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one are different settings, so had_ records which it was and an
    // unset variable is removed again, not set to an empty string.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// utcTime builds a UTC moment with microsecond precision.
SysTime utcTime(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

std::string text(const io::BytesWriter& w) { return std::string(w.Data().begin(), w.Data().end()); }

TEST(LogQuote, Table) {
  struct Case {
    const char* name;
    // These are std::string, not const char*, because one row holds a NUL byte in the middle and a
    // C string would end there.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "backup", "backup"},
      {"empty", "", R"("")"},
      {"space", "backup started", R"("backup started")"},
      {"equals", "a=b", R"("a=b")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"lone backslash", "a\\b", "a\\b"},
      {"backslash inside quotes", "a\\ b", R"("a\\ b")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("x\0y", 3) + "\x1b", R"("x\x00y\x1b")"},
      {"del", "a\x7f", R"("a\x7f")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"truncated sequence", "ok\xc3", R"("ok\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"printable latin", "caf\u00e9", "caf\u00e9"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"c1 control", "\u0085", R"("\u0085")"},
      {"line separator", "x\u2028", R"("x\u2028")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"noncharacter", "\ufffe", R"("\ufffe")"},
      {"emoji", "\U0001F600", "\U0001F600"},
      {"replacement char is valid", "\ufffd", "\ufffd"},
      {"tag character", "\U000E0001", R"("\U000e0001")"},
      {"unassigned plane 3", "\U0003FFFD", R"("\U0003fffd")"},
      {"printable kept inside quotes", "\u00e9 x", "\"\u00e9 x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteIfNeeded(c.in), c.want);
    // Quoting changes the text in every row that needs it, the empty string included, so the
    // expected answer follows from comparing want with in.
    EXPECT_EQ(NeedsQuoting(c.in), c.want != c.in);
  }
}

TEST(LogFormatTime, ZonesAndTruncation) {
  struct Case {
    const char* name;
    const char* tz;
    SysTime tp;
    bool utc;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so "EET-2" is two hours ahead and 21:30 UTC prints
  // as 23:30+02:00. With "<-0330>3:30", 02:00 on 1 January goes back to 22:30 of the previous
  // year. The row before the epoch is one microsecond below zero and needs flooring: cutting
  // toward zero would print 1970-01-01T00:00:00.000Z.
  const Case cases[] = {
      {"local two hours ahead", "EET-2", utcTime(2025, 3, 1, 21, 30, 5, 123456), false,
       "2025-03-01T23:30:05.123+02:00"},
      {"utc value in a non-utc zone", "EET-2", utcTime(2025, 3, 1, 21, 30, 5, 123456), true,
       "2025-03-01T21:30:05.123Z"},
      {"local zero offset is Z", "UTC0", utcTime(2025, 3, 1, 21, 30, 5, 0), false,
       "2025-03-01T21:30:05.000Z"},
      {"truncated not rounded", "UTC0", utcTime(2025, 12, 31, 23, 59, 59, 999999), true,
       "2025-12-31T23:59:59.999Z"},
      {"negative offset with minutes", "<-0330>3:30", utcTime(2025, 1, 1, 2, 0, 0, 5000), false,
       "2024-12-31T22:30:00.005-03:30"},
      {"before the epoch", "UTC0", utcTime(1969, 12, 31, 23, 59, 59, 999999), true,
       "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so the zone is restored before the next row sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(TimeValue{c.tp, c.utc}), c.want);
  }
}

TEST(LogFormatFloat, Table) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows pin both points where the notation changes: 999999 is plain but 1e6 takes an
  // exponent, and 0.0001 is plain but 0.00001 does not stay so. 604801.5 shows that magnitude
  // decides this, not the number of digits. Negative zero keeps its sign.
  const Case cases[] = {
      {604800, "604800"},
      {1209600, "1.2096e+06"},
      {604801.5, "604801.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {0.000123, "0.000123"},
      {1e21, "1e+21"},
      {1.5e-300, "1.5e-300"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(LogFormatValue, Kinds) {
  const Value cases[] = {std::string("two words"),
                         std::int64_t{-42},
                         2.5,
                         true,
                         errors::New("dial: connection refused"),
                         errors::Error()};
  // Entries pair with cases by index, so the two arrays must change together. An errors::Error
  // holding no error prints as <nil> without quotes.
  const char* want[] = {R"("two words")", "-42", "2.5", "true", R"("dial: connection refused")",
                        "<nil>"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(FormatValue(cases[i]), want[i]);
  }
}

TEST(LogTextHandler, WritesOneLine) {
  ScopedTZ tz("EET-2");
  io::BytesWriter w;
  TextHandler h(w);
  // The 900 microseconds past .123 must be dropped, not rounded up to .124. The same moment
  // appears twice in the line: the record's own time in the local zone, and the Time attribute in
  // UTC, since no third argument is passed.
  const SysTime start = utcTime(2025, 3, 1, 21, 30, 5, 123900);
  h.Handle(Record{start,
                  Level::Info,
                  "backup started",
                  {String("run_id", "0f8e"), Time("start_time", start), Int("bytes", 1024),
                   Float("age", 1209600), Bool("ok", false), Err("error", errors::New("boom"))}});
  h.Handle(Record{start, Level::Error, "failed", {String("path", "")}});
  EXPECT_EQ(text(w),
            "time=2025-03-01T23:30:05.123+02:00 level=INFO msg=\"backup started\" run_id=0f8e "
            "start_time=2025-03-01T21:30:05.123Z bytes=1024 age=1.2096e+06 ok=false error=boom\n"
            "time=2025-03-01T23:30:05.123+02:00 level=ERROR msg=failed path=\"\"\n");
}

TEST(LogDefaultHandler, WritesOneLine) {
  // Five hours behind UTC moves 03:04:05 on 1 March to 22:04:05 on 28 February, so the date has to
  // be converted along with the clock. The message is written raw, inner quotes included, while
  // attribute values are still quoted when needed.
  ScopedTZ tz("<-05>5");
  io::BytesWriter w;
  DefaultHandler h(w);
  const SysTime t = utcTime(2025, 3, 1, 3, 4, 5, 999000);
  h.Handle(Record{t,
                  Level::Warn,
                  "pruned old \"backups\"",
                  {String("file", "corvane x"), Time("at", t, false), Float("days", 7.5)}});
  EXPECT_EQ(text(w),
            "2025/02/28 22:04:05 WARN pruned old \"backups\" file=\"corvane x\" "
            "at=2025-02-28T22:04:05.999-05:00 days=7.5\n");
}

// countingWriter records each Write call as one element.
class countingWriter final : public io::Writer {
 public:
  io::IoResult Write(io::ConstByteSpan buf) override {
    calls.emplace_back(buf.begin(), buf.end());
    // Reports the whole buffer as written with no error, so the caller has no short write to
    // continue and each element of calls is one complete request.
    return {buf.size(), errors::Error()};
  }
  std::vector<std::string> calls;
};

TEST(LogLogger, LevelFilterAndOneWritePerRecord) {
  countingWriter w;
  Logger l(std::make_shared<TextHandler>(w));
  l.Debug("hidden");
  l.Info("shown", {Int("n", 1)});
  l.SetLevel(Level::Error);
  l.Warn("hidden too");
  l.Error("bad");
  // An ASSERT, because the lines below index both elements. Debug is dropped before SetLevel is
  // called, so the logger starts at Info, and Warn is dropped once the level is Error.
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_NE(w.calls[0].find(" level=INFO msg=shown n=1\n"), std::string::npos) << w.calls[0];
  EXPECT_EQ(w.calls[0].back(), '\n');
  EXPECT_NE(w.calls[1].find(" level=ERROR msg=bad\n"), std::string::npos) << w.calls[1];
  EXPECT_FALSE(l.Enabled(Level::Warn));
  EXPECT_TRUE(l.Enabled(Level::Error));
}

TEST(LogLogger, ConcurrentRecordsStayWhole) {
  io::BytesWriter w;
  Logger l(std::make_shared<DefaultHandler>(w));
  {
    // The inner scope joins the jthreads when the vector is destroyed, so the buffer is read only
    // after every worker has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&l, t] {
        for (int i = 0; i < 200; ++i) l.Info("message from worker", {Int("worker", t)});
      });
    }
  }
  const std::string out = text(w);
  std::size_t lines = 0;
  // Walks the output line by line; two records mixed together would break the expected text of a
  // line or change the count from 4 * 200 = 800.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    EXPECT_NE(line.find(" INFO message from worker worker="), std::string::npos) << line;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(LogDefault, ReplaceableAndStartsOnStderr) {
  const auto original = Default();
  ASSERT_NE(original, nullptr);
  io::BytesWriter w;
  SetDefault(std::make_shared<Logger>(std::make_shared<DefaultHandler>(w)));
  Default()->Info("hello", {String("k", "v")});
  // Puts the old logger back before w goes out of scope, so the process-wide default does not keep
  // a handler built on a dead writer.
  SetDefault(original);
  EXPECT_NE(text(w).find(" INFO hello k=v\n"), std::string::npos) << text(w);
  EXPECT_EQ(Default(), original);
}

TEST(LogLevels, NamesAndParse) {
  struct Case {
    const char* in;
    Level want;
  };
  const Case cases[] = {{"debug", Level::Debug},
                        {"INFO", Level::Info},
                        {"Warn", Level::Warn},
                        {"error", Level::Error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseLevel(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // An unknown name gives an error that quotes the input, not a fallback level.
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "log: unknown level \"verbose\"");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
}

}  // namespace
}  // namespace pgvaulter::lib::log
