// Host only: it provokes write failures with a file-size limit (setrlimit), which Windows does not have.
#include "securelog/secure_log.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "fakes/fake_log_ports.h"
#include "platform/file.h"
#include "support/file_size_limit.h"
#include "unit/securelog/log_fixture.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;
using securelog::SecureLog;

class SecureLogTest : public LogFolderTest {
 protected:
  SecureLog log_{platform::system_data_protection(), platform::system_file_attributes()};
};

TEST_F(SecureLogTest, FirstLineMakesHeaderAndOneRecordAndHidesTheFile) {
  ASSERT_TRUE(log_.append(folder(), "primera línea"));

  const std::string bytes = log_bytes();
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 8), header);
  EXPECT_EQ(bytes.size(), 8 + 4 + u32_at(bytes, 8));
  EXPECT_EQ(texts(), std::vector<std::string>{"primera línea"});

  auto word = platform::system_file_attributes().get(log_path());
  ASSERT_TRUE(word) << word.error();
  EXPECT_EQ(*word & (attribute::hidden | attribute::not_content_indexed),
            attribute::hidden | attribute::not_content_indexed);
}

TEST_F(SecureLogTest, SecondLineAddsOnlyItsLengthAndBlob) {
  ASSERT_TRUE(log_.append(folder(), "uno"));
  const std::size_t before = log_bytes().size();
  ASSERT_TRUE(log_.append(folder(), "dos, algo más larga"));

  const std::string bytes = log_bytes();
  ASSERT_GT(bytes.size(), before + 4);
  EXPECT_EQ(bytes.size() - before, 4 + u32_at(bytes, before));
  EXPECT_EQ(bytes.find(header, 1), std::string::npos);
  EXPECT_EQ(texts(), (std::vector<std::string>{"uno", "dos, algo más larga"}));
}

TEST_F(SecureLogTest, ExistingEmptyFileGetsTheHeaderFirst) {
  write_file(log_path(), "");
  ASSERT_TRUE(log_.append(folder(), "hola"));
  const std::string bytes = log_bytes();
  EXPECT_EQ(bytes.substr(0, 8), header);
  EXPECT_EQ(bytes.size(), 8 + 4 + u32_at(bytes, 8));
  EXPECT_EQ(texts(), std::vector<std::string>{"hola"});
}

TEST_F(SecureLogTest, ForeignOrShortHeaderReceivesNothing) {
  const auto short_read_error = [this] {
    auto file = platform::File::open(log_path(), platform::OpenMode::read);
    std::array<std::byte, 8> buffer{};
    return file->read_exact_at(0, buffer).error();
  };
  const std::string foreign = std::string("KYALOG3\0", 8) + "resto del archivo";
  const std::string almost = std::string("KYALOG4\x01", 8) + std::string(20, 'x');
  for (const std::string& content : {foreign, almost, std::string("KYA"), std::string("KYALOG4")}) {
    SCOPED_TRACE(::testing::PrintToString(content));
    write_file(log_path(), content);
    auto appended = log_.append(folder(), "no debe entrar");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), content.size() < 8 ? short_read_error() : std::string(securelog::invalid_header_text));
    EXPECT_EQ(log_bytes(), content);
    EXPECT_EQ(*platform::system_file_attributes().get(log_path()), attribute::normal);
  }
}

TEST_F(SecureLogTest, ProtectedFormLargerThanOneMebibyteIsRefused) {
  FakeDataProtection protection;
  FakeFileAttributes attributes;
  SecureLog log(protection, attributes);
  for (const std::size_t size : {std::size_t{1'048'577}, std::size_t{1'048'576}}) {
    SCOPED_TRACE(size);
    protection.on_protect = [size](std::string_view) { return std::vector<std::byte>(size, std::byte{7}); };
    auto appended = log.append(folder(), "x");
    if (size > securelog::max_record_size) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error(), "El registro cifrado excede el tamaño permitido.");
      EXPECT_FALSE(fs::exists(log_path()));
    } else {
      ASSERT_TRUE(appended) << appended.error();
      EXPECT_EQ(fs::file_size(log_path()), 8 + 4 + size);
      EXPECT_EQ(u32_at(log_bytes(), 8), size);
    }
  }

  // The real protection adds its own bytes, so a text of the limit is too much.
  fs::remove(log_path());
  auto appended = log_.append(folder(), std::string(securelog::max_record_size, 'a'));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "El registro cifrado excede el tamaño permitido.");
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(SecureLogTest, EncryptionFailuresWriteNothing) {
  struct Case {
    std::function<Outcome<std::vector<std::byte>>(std::string_view)> protect;
    std::string error;
  };
  const Case cases[] = {
      {[](std::string_view) -> Outcome<std::vector<std::byte>> { return fail("Acceso denegado. (os error 5)"); },
       "Windows no pudo cifrar el registro: Acceso denegado. (os error 5)"},
      {[](std::string_view) { return std::vector<std::byte>{}; }, "Windows devolvió un registro cifrado vacío."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeDataProtection protection;
    FakeFileAttributes attributes;
    protection.on_protect = c.protect;
    SecureLog log(protection, attributes);
    auto appended = log.append(folder(), "hola");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.error);
    log.write_line(folder(), "tampoco esta");  // swallowed
    EXPECT_EQ(protection.protected_texts.size(), 2u);
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_TRUE(attributes.set_calls.empty());
  }
}

TEST_F(SecureLogTest, ProtectsTheExactTextWithTheBuildEntropy) {
  FakeDataProtection protection;
  FakeFileAttributes attributes;
  SecureLog log(protection, attributes);
  ASSERT_TRUE(log.append(folder(), "texto\tcon  espacios "));
  ASSERT_EQ(protection.entropies.size(), 1u);
  // As the build was configured (not through the generated header).
  EXPECT_EQ(protection.entropies[0], KY_CONFIGURED_LOG_ENTROPY);
  EXPECT_EQ(protection.entropies[0].size(), 33u);
  EXPECT_EQ(protection.protected_texts[0], "texto\tcon  espacios ");
}

TEST_F(SecureLogTest, HidingAddsTheTwoFlagsAndKeepsTheOthers) {
  FakeDataProtection protection;
  FakeFileAttributes attributes;
  attributes.word = 0x20 | 0x4;  // archive, system
  SecureLog log(protection, attributes);
  ASSERT_TRUE(log.append(folder(), "uno"));
  EXPECT_EQ(attributes.set_calls, std::vector<std::uint32_t>{0x2026});
}

TEST_F(SecureLogTest, AttributeFailuresComeAfterTheRecordWasWritten) {
  struct Case {
    std::string get_error, set_error, expected;
  };
  const Case cases[] = {
      {"Acceso denegado. (os error 5)", "",
       "Windows no pudo consultar los atributos del registro seguro: Acceso denegado. (os error 5)"},
      {"", "Infracción de uso compartido. (os error 32)",
       "Windows no pudo ocultar el registro seguro: Infracción de uso compartido. (os error 32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove(log_path());
    FakeDataProtection protection;
    FakeFileAttributes attributes;
    attributes.get_error = c.get_error;
    attributes.set_error = c.set_error;
    SecureLog log(protection, attributes);
    auto appended = log.append(folder(), "escrita igualmente");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.expected);
    EXPECT_EQ(texts(protection), std::vector<std::string>{"escrita igualmente"});
  }
}

TEST_F(SecureLogTest, FileSystemFailuresCarryTheSystemText) {
  auto missing = log_.append(folder() / "no-existe", "hola");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A full disk: the write fails after the open succeeded.
  Outcome<void> full;
  {
    const FileSizeLimit disk_full(4);
    full = log_.append(folder(), "hola");
  }
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "File too large (os error 27)");
}

TEST_F(SecureLogTest, ALinkAtTheLogsPlaceIsRefusedAndWhatItPointsToStays) {
  TempDir elsewhere;
  write_file(elsewhere / "ajeno.txt", "");
  fs::create_symlink(elsewhere / "ajeno.txt", log_path());
  const auto appended = log_.append(folder(), "hola");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(elsewhere / "ajeno.txt"), "");
  EXPECT_TRUE(fs::is_symlink(log_path()));
}

TEST_F(SecureLogTest, ConcurrentThreadsNeverMixRecords) {
  constexpr int threads = 4;
  constexpr int lines = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < lines; ++i) ASSERT_TRUE(log_.append(folder(), fmt::format("{}:{}", t, i)));
    });
  }
  for (auto& writer : writers) writer.join();

  const auto all = texts();
  ASSERT_EQ(all.size(), std::size_t{threads * lines});
  std::vector<int> next(threads, 0);
  for (const auto& text : all) {
    const auto colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    const int t = std::stoi(text.substr(0, colon));
    EXPECT_EQ(text, fmt::format("{}:{}", t, next[static_cast<std::size_t>(t)]++));
  }
}

}  // namespace
}  // namespace ky::test
