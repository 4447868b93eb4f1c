/*
 * Checks which events a logger lets through and the exact text it emits as JSON or console lines.
 * The fixture builds loggers over one shared in-memory sink and a fixed clock, so a test can log
 * through several loggers and compare the collected lines in call order. Two helper classes cover
 * what the sink cannot show: one counts clock reads, the other fails its writes.
 */
#include "core/log/logger.h"

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace tavro::log {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // Colour is off so that expected lines hold plain text. The logger gets a pointer to clock_, so
  // it must not outlive the fixture.
  Logger Make(Level level, Format format = Format::kJson) {
    LoggerOptions o;
    o.level = level;
    o.format = format;
    o.color = false;
    o.clock = &clock_;
    return Logger(sink_, o);
  }
  // This is 2020-03-01T10:20:30.123Z; the JSON lines expected below carry whole seconds,
  // 1583058030.
  base::FakeClock clock_{base::Time::FromUnix(1'583'058'030, 123'000'000)};
  std::shared_ptr<MemoryWriter> sink_ = std::make_shared<MemoryWriter>();
};

TEST_F(LoggerTest, FieldOrderAndTypesMatchGolden) {
  const Logger base = Make(Level::kDebug).With({{"pid", 4242}}).With({{"svc", "ap"}});
  const Logger comp = base.With({{"comp", "storage"}});
  const base::Error err = base::Error::New("open /x: permission denied");
  // The values stress the encoder: characters that JSON or HTML would escape, a negative number,
  // the largest uint64_t, which int64_t cannot hold, and an error passed without a key.
  comp.Info("stored", {{"key", "a<b>&\"q\"\n"},
                       {"count", int64_t{-7}},
                       {"size", uint64_t{18446744073709551615ull}},
                       {"ok", true},
                       {"ratio", 0.25},
                       {"when", base::Time::FromUnix(1'600'000'000)},
                       err});
  // NaN has no JSON number form, so the golden file pins what is written instead.
  base.Warn("", {{"nan", std::numeric_limits<double>::quiet_NaN()}});
  base.Print("no level");
  comp.Error("nil error skipped", {base::Error()});
  Make(Level::kDebug).Debug("bare");

  // If the golden file cannot be opened, want stays empty and the comparison fails.
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/core/log/testdata/lines.golden");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(sink_->Text(), want.str());
}

TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    int8_t logger_level;
    Level event;
    bool written;
  };
  // Level 3 drops kWarn but passes kPanic, level 5 still passes kPanic, and level 6 drops both
  // kPanic and kNoLevel.
  const Case cases[] = {
      {0, Level::kDebug, true},  {1, Level::kDebug, false}, {1, Level::kInfo, true},
      {3, Level::kWarn, false},  {3, Level::kPanic, true},  {5, Level::kPanic, true},
      {6, Level::kPanic, false}, {6, Level::kNoLevel, false}, {7, Level::kError, false},
      {-1, Level::kDebug, true}, {2, Level::kNoLevel, true},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    Make(static_cast<Level>(c.logger_level)).Log(c.event, "m", {});
    EXPECT_EQ(sink_->Lines().size(), c.written ? 1u : 0u)
        << "logger " << int(c.logger_level) << " event " << int(c.event);
  }
}

// Counts time look-ups: a filtered event must not even read the clock.
class CountingClock : public base::FakeClock {
 public:
  base::Time Now() override {
    ++reads;
    return base::FakeClock::Now();
  }
  int reads = 0;
};

TEST_F(LoggerTest, FilteredEventsDoNoWork) {
  CountingClock clock;
  LoggerOptions o;
  o.level = Level::kError;
  o.clock = &clock;
  const Logger l = Logger(sink_, o).With({{"svc", "ap"}});
  l.Info("filtered", {{"k", "v"}});
  EXPECT_EQ(clock.reads, 0);
  l.Error("written");
  // A written event reads the clock exactly once.
  EXPECT_EQ(clock.reads, 1);
  EXPECT_EQ(sink_->Lines().size(), 1u);
}

// If With added to fields shared with its source, line "a" would also carry comp, because b is
// derived before a logs.
TEST_F(LoggerTest, WithLeavesOriginalUnchanged) {
  const Logger a = Make(Level::kInfo).With({{"svc", "core"}});
  const Logger b = a.With({{"comp", "x"}});
  a.Info("a");
  b.Info("b");
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"lvl\":\"info\",\"svc\":\"core\",\"ts\":1583058030,\"msg\":\"a\"}\n");
  EXPECT_EQ(lines[1], "{\"lvl\":\"info\",\"svc\":\"core\",\"comp\":\"x\",\"ts\":1583058030,\"msg\":\"b\"}\n");
}

TEST_F(LoggerTest, JsonFieldWrittenAsItIs) {
  // Raw JSON has to appear unquoted and unescaped both as a bound field and as a per-call one; as
  // an ordinary string, [1,2] would come out in quotes.
  const Logger l = Make(Level::kDebug).With({Field::Json("fixed", "[1,2]")});
  l.Warn("state", {Field::Json("state", R"({"ok":true,"ret":"0"})")});
  EXPECT_EQ(sink_->Text(),
            "{\"lvl\":\"warn\",\"fixed\":[1,2],\"state\":{\"ok\":true,\"ret\":\"0\"},\"ts\":1583058030,"
            "\"msg\":\"state\"}\n");
}

TEST_F(LoggerTest, DefaultLoggerWritesNothing) {
  Logger nop;
  EXPECT_FALSE(nop.Enabled(Level::kPanic));
  nop.With({{"a", 1}}).Error("nothing");  // must not crash
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(LoggerTest, ConsoleLine) {
  // The expected stamps are in UTC, so the zone is pinned; tzset makes the C library pick up the
  // changed TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  const Logger l = Make(Level::kWarn, Format::kConsole).With({{"svc", "ap"}, {"comp", "scan"}});
  l.Debug("console loggers still honour their own level");
  l.Error("failed", {{"path", "/a b"}, {"n", 3}, {"empty", ""}, base::Error::New("boom")});
  l.Print("");
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Fields come out sorted by key, bound and per-call ones mixed, not in the order they were
  // added. The value with a space is quoted, and an empty value leaves nothing after its equals
  // sign.
  EXPECT_EQ(lines[0],
            "2020-03-01T10:20:30Z |ERRO| failed comp=scan empty= error=boom n=3 path=\"/a b\" svc=ap\n");
  EXPECT_EQ(lines[1], "2020-03-01T10:20:30Z |????|  comp=scan svc=ap\n");
}

TEST_F(LoggerTest, ConsoleColours) {
  LoggerOptions o;
  o.format = Format::kConsole;
  o.clock = &clock_;
  Logger(sink_, o).Info("m", {{"k", 1}});
  const std::string line = sink_->Text();
  // In ANSI codes 32 is green and 36 is cyan. The key's colour covers the equals sign and is reset
  // before the value.
  EXPECT_NE(line.find("\x1b[32mINFO\x1b[0m"), std::string::npos) << line;
  EXPECT_NE(line.find("\x1b[36mk=\x1b[0m1"), std::string::npos) << line;
}

class FailingWriter : public Writer {
 public:
  base::Error Write(std::string_view) override {
    ++calls;
    return base::Error::New("disk full");
  }
  int calls = 0;
};

TEST_F(LoggerTest, FailedWriteIsNotFatal) {
  auto w = std::make_shared<FailingWriter>();
  Logger l(w, LoggerOptions{});
  ::testing::internal::CaptureStderr();
  l.Info("lost");
  l.Info("lost too");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two calls show that the first failure does not stop later lines from reaching the writer.
  EXPECT_EQ(w->calls, 2);
  EXPECT_NE(err.find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace tavro::log
