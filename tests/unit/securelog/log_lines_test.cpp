// Time-stamped lines and the migration of the old plain-text log.
#include <filesystem>

#include <fmt/format.h>

#include "fakes/fake_log_ports.h"
#include "securelog/secure_log.h"
#include "unit/securelog/log_fixture.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using securelog::SecureLog;
using Time = std::chrono::system_clock::time_point;

class LogLinesTest : public LogFolderTest {
 protected:
  fs::path plain_path() const { return folder() / "ky_installer_log.txt"; }

  Time now_{};
  SecureLog log_{platform::system_data_protection(), platform::system_file_attributes(), [this] { return now_; }};
};

TEST_F(LogLinesTest, LinesCarryWholeSecondsSince1970) {
  struct Case {
    Time time;
    std::string line;
  };
  const Case cases[] = {
      {Time(1'700'000'000s + 100ms), "[1700000000] mismo segundo"},
      {Time(1'700'000'000s + 999ms), "[1700000000] mismo segundo"},
      {Time(1999ms), "[1] mismo segundo"},
      {Time(0s), "[0] mismo segundo"},
      {Time(-500ms), "[0] mismo segundo"},
      {Time(-86'400s * 365), "[0] mismo segundo"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    now_ = c.time;
    log_.write_line(folder(), "mismo segundo");
    expected.push_back(c.line);
  }
  EXPECT_EQ(texts(), expected);
}

TEST_F(LogLinesTest, WriteLineNeverFails) {
  log_.write_line(folder() / "no-existe", "se pierde");
  write_file(log_path(), "ajeno!!!");
  log_.write_line(folder(), "tampoco");
  EXPECT_EQ(log_bytes(), "ajeno!!!");
}

// The texts as lines carried over from the plain log.
std::vector<std::string> carried(std::vector<std::string> texts) {
  for (auto& text : texts) text = std::string(securelog::carried_over_prefix) + text;
  return texts;
}

TEST_F(LogLinesTest, PlainLogLinesMoveOverAndTheTextFileGoes) {
  struct Case {
    std::string name, plain;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"crlf with an empty line", "a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"last line without terminator", "uno\ndos", {"uno", "dos"}},
      {"trailing empty line kept", "uno\n\n", {"uno", ""}},
      {"only one carriage return dropped", "x\r\r\ny\r", {"x\r", "y\r"}},
      {"invalid utf-8 replaced", "ok \xFF\xC3\n", {"ok \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"no time prefix added", "[12] ya fechada\n", {"[12] ya fechada"}},
      {"empty file", "", {}},
      // Read a piece at a time: lines across the pieces arrive whole, and a
      // line longer than a piece goes over in pieces of 64 KiB.
      {"lines across read pieces", std::string(65'530, 'a') + "\nbb\ncc", {std::string(65'530, 'a'), "bb", "cc"}},
      {"a line longer than a piece", std::string(70'000, 'z') + "\nfin\n",
       {std::string(65'536, 'z'), std::string(4'464, 'z'), "fin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    write_file(plain_path(), c.plain);
    log_.migrate_plain_log(folder());
    EXPECT_FALSE(fs::exists(plain_path()));
    if (c.records.empty()) {
      EXPECT_FALSE(fs::exists(log_path()));
    } else {
      EXPECT_EQ(texts(), carried(c.records));
    }
  }
}

TEST_F(LogLinesTest, MigrationAppendsAfterExistingRecords) {
  now_ = Time(42s);
  log_.write_line(folder(), "antes");
  write_file(plain_path(), "vieja\n");
  log_.migrate_plain_log(folder());
  EXPECT_EQ(texts(), (std::vector<std::string>{"[42] antes", "[registro anterior] vieja"}));
}

TEST_F(LogLinesTest, UnreadablePlainLogStaysAndNothingMoves) {
  // Opens, but every read fails.
  fs::create_directory(plain_path());
  log_.migrate_plain_log(folder());
  EXPECT_TRUE(fs::is_directory(plain_path()));
  EXPECT_FALSE(fs::exists(log_path()));

  fs::remove(plain_path());
  log_.migrate_plain_log(folder());  // no plain log at all
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(LogLinesTest, MigrationStopsAtTheFirstFailingLineAndKeepsTheTextFile) {
  FakeDataProtection protection;
  FakeFileAttributes attributes;
  protection.on_protect = [](std::string_view text) -> Outcome<std::vector<std::byte>> {
    if (text == "[registro anterior] b") return fail("Acceso denegado. (os error 5)");
    return bytes_of("FAKE" + std::string(text));
  };
  SecureLog log(protection, attributes);
  write_file(plain_path(), "a\nb\nc\n");
  log.migrate_plain_log(folder());

  EXPECT_EQ(read_file(plain_path()), "a\nb\nc\n");
  EXPECT_EQ(texts(protection), carried({"a"}));
  EXPECT_EQ(protection.protected_texts, carried({"a", "b"}));

  // Once the log takes lines again, the next migration carries all of them,
  // the first one a second time.
  protection.on_protect = nullptr;
  log.migrate_plain_log(folder());
  EXPECT_FALSE(fs::exists(plain_path()));
  EXPECT_EQ(texts(protection), carried({"a", "a", "b", "c"}));
}

TEST_F(LogLinesTest, OnlyTheEndOfALargePlainLogIsCarriedOverAndTheRestIsSaid) {
  // 1 MiB and a little more: the first line and the one the cut lands in
  // are left out, every whole line after the cut goes over.
  std::string plain = "primera línea\n";
  std::vector<std::string> lines;
  while (plain.size() < securelog::plain_log_migration_limit + 5000) {
    lines.push_back(fmt::format("línea {:06}", lines.size()));
    plain += lines.back() + "\n";
  }
  write_file(plain_path(), plain);
  log_.migrate_plain_log(folder());
  EXPECT_FALSE(fs::exists(plain_path()));
  const auto records = texts();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front(), fmt::format("[registro anterior] Se omitieron los primeros {} bytes del registro de "
                                         "texto anterior.",
                                         plain.size() - securelog::plain_log_migration_limit));
  EXPECT_EQ(records.back(), "[registro anterior] " + lines.back());
  // What went over is the end of the file, whole lines only.
  std::string carried_text;
  for (std::size_t i = 1; i < records.size(); ++i) {
    carried_text += records[i].substr(securelog::carried_over_prefix.size()) + "\n";
  }
  EXPECT_TRUE(plain.ends_with(carried_text));
  EXPECT_LE(carried_text.size(), securelog::plain_log_migration_limit);
  EXPECT_GT(carried_text.size(), securelog::plain_log_migration_limit - 20);
}

}  // namespace
}  // namespace ky::test
