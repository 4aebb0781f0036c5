#include "securelog/log_reader.h"

#include <filesystem>
#include <fstream>

#include "securelog/secure_log.h"
#include "unit/securelog/log_fixture.h"
#include "support/host_only.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

class LogReaderTest : public LogFolderTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(securelog::append_secure_log(folder(), "uno"));
    ASSERT_TRUE(securelog::append_secure_log(folder(), "dos"));
  }

  void append_raw(std::string_view bytes) const {
    std::ofstream out(log_path(), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string u32_le(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
  }
};

TEST_F(LogReaderTest, DamagedTailIsMarkedAfterTheGoodRecords) {
  KY_HOST_ONLY("it expects the host's data-protection failure and '/' in the paths");
  struct Case {
    std::string name, tail, mark;
  };
  const Case cases[] = {
      {"length cut short", std::string("\x05\x00", 2), "<dañado: longitud incompleta (2 de 4 bytes)>"},
      {"length no writer writes", u32_le(1'048'577) + "xyz", "<dañado: longitud imposible (1048577 bytes)>"},
      {"huge length", u32_le(0xFFFFFFFF), "<dañado: longitud imposible (4294967295 bytes)>"},
      {"data cut short", u32_le(100) + std::string(10, 'z'), "<dañado: registro incompleto (10 de 100 bytes)>"},
      {"data that does not decrypt", u32_le(60) + std::string(60, 'z'),
       "<dañado: no se pudo descifrar: Bad message (os error 74)>"},
  };
  const std::string good = log_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log_path(), good);
    append_raw(c.tail);
    EXPECT_EQ(texts(), (std::vector<std::string>{"uno", "dos", c.mark}));
  }
}

TEST_F(LogReaderTest, UndecryptableRecordInTheMiddleDoesNotHideTheRest) {
  KY_HOST_ONLY("it expects the host's data-protection failure and '/' in the paths");
  std::string bytes = log_bytes();
  bytes[8 + 4 + 10] = static_cast<char>(bytes[8 + 4 + 10] ^ 0x01);  // inside the first record's blob
  write_file(log_path(), bytes);
  ASSERT_TRUE(securelog::append_secure_log(folder(), "tres"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"<dañado: no se pudo descifrar: Bad message (os error 74)>", "dos",
                                               "tres"}));
}

TEST_F(LogReaderTest, RecordsOfAnotherUserDoNotDecrypt) {
  KY_HOST_ONLY("it expects the host's data-protection failure and '/' in the paths");
  IsolatedHome other_user;
  EXPECT_EQ(texts(), std::vector<std::string>(2, "<dañado: no se pudo descifrar: Bad message (os error 74)>"));
}

TEST_F(LogReaderTest, HeaderProblems) {
  KY_HOST_ONLY("it expects the host's data-protection failure and '/' in the paths");
  write_file(log_path(), "");
  EXPECT_TRUE(texts().empty());

  write_file(log_path(), "KYALO");
  EXPECT_EQ(texts(), std::vector<std::string>{"<dañado: encabezado incompleto (5 de 8 bytes)>"});

  for (const std::string& foreign : {std::string("KYALOG3\0", 8) + "????", std::string("MZ")}) {
    write_file(log_path(), foreign);
    auto entries = securelog::read_secure_log(folder());
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), "El encabezado del registro seguro no es válido.");
  }

  fs::remove(log_path());
  auto missing = securelog::read_secure_log(folder());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No se pudo abrir el registro seguro: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ky::test
