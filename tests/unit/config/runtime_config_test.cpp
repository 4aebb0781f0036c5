#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config_rules.h"
#include "ky/build_settings.h"

namespace ky::config {
namespace {

constexpr std::string_view version_error = "La versión integrada en el instalador no es válida.";
constexpr std::string_view url_error = "La URL integrada en el instalador no es válida.";
constexpr std::string_view url_rule_error =
    "La URL del cliente debe usar HTTPS, tener un servidor y no incluir credenciales ni fragmentos.";
constexpr std::string_view display_error = "El nombre visible integrado no es válido.";
constexpr std::string_view folder_error = "El nombre de la carpeta predeterminada no es válido.";
constexpr std::string_view publisher_error = "El nombre del editor integrado no es válido.";
constexpr std::string_view digest_error = "El resumen SHA-256 del paquete integrado en el instalador no es válido.";
constexpr std::string_view incomplete = "La configuración integrada del instalador está incompleta.";

struct Fields {
  std::string schema = "1";
  std::string version = "\"5.2\"";
  std::string url = "\"https://cdn.example.com/c.tar.zst\"";
  std::string display = "\"Ky Arvendel - Episodio 5.2\"";
  std::string folder = "\"Ky Arvendel - Cliente 5.2\"";
  std::string publisher = "\"Comunidad Arvendel\"";
  std::string extra;  // further keys, each with its leading comma

  std::string json() const {
    return "{\"schemaVersion\":" + schema + ",\"clientVersion\":" + version + ",\"downloadUrl\":" + url +
           ",\"displayName\":" + display + ",\"defaultInstallFolder\":" + folder + ",\"publisher\":" + publisher +
           extra + "}";
  }
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

class MemorySource final : public BlockSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  Outcome<std::uint64_t> size() override { return bytes_.size(); }
  Outcome<void> read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (offset + buffer.size() > bytes_.size()) return fail("failed to fill whole buffer");
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }

 private:
  std::string bytes_;
};

BlockOutcome read_bytes(std::string bytes) {
  MemorySource source(std::move(bytes));
  return read_config_block(source);
}

TEST(ConfigJson, AcceptsAndNormalisesAGoodRecord) {
  Fields fields;
  fields.version = quoted("  5.2  ");
  fields.url = quoted(" HTTPS://CDN.Example.COM:443/a/./b/../Cliente Nuevo.tar.zst?v=2 ");
  fields.display = quoted("Ky Arvendel   ");
  fields.extra = ",\"unknown\":[1,2]";
  const auto config = parse_config_json(fields.json());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->client_version, "5.2");
  EXPECT_EQ(config->download_url, "https://cdn.example.com/a/Cliente%20Nuevo.tar.zst?v=2");
  EXPECT_EQ(config->display_name, "Ky Arvendel");
  EXPECT_EQ(config->publisher, "Comunidad Arvendel");
}

TEST(ConfigJson, FirstFailingRuleDecidesTheText) {
  struct Case {
    const char* what;
    void (*change)(Fields&);
    std::string_view error;
  };
  const Case cases[] = {
      {"schema 2", [](Fields& f) { f.schema = "2"; }, version_error},
      {"schema 2 wins over a bad url", [](Fields& f) { f.schema = "2"; f.url = quoted("x"); }, version_error},
      {"version without digit", [](Fields& f) { f.version = quoted("beta"); }, version_error},
      {"version with inner space", [](Fields& f) { f.version = quoted("5 2"); }, version_error},
      {"version of 33 bytes", [](Fields& f) { f.version = quoted(std::string(32, 'a') + "1"); }, version_error},
      {"empty version", [](Fields& f) { f.version = quoted("   "); }, version_error},
      {"unparseable url", [](Fields& f) { f.url = quoted("https://exa mple.com/"); }, url_error},
      {"relative url", [](Fields& f) { f.url = quoted("/cliente.tar.zst"); }, url_error},
      {"http url", [](Fields& f) { f.url = quoted("http://cdn.example.com/c"); }, url_rule_error},
      {"user name", [](Fields& f) { f.url = quoted("https://user@cdn.example.com/c"); }, url_rule_error},
      {"password", [](Fields& f) { f.url = quoted("https://:pw@cdn.example.com/c"); }, url_rule_error},
      {"fragment", [](Fields& f) { f.url = quoted("https://cdn.example.com/c#x"); }, url_rule_error},
      {"empty fragment", [](Fields& f) { f.url = quoted("https://cdn.example.com/c#"); }, url_rule_error},
      {"display ends in dot", [](Fields& f) { f.display = quoted("Ky."); }, display_error},
      {"display dot dot", [](Fields& f) { f.display = quoted(".."); }, display_error},
      {"display 101 bytes", [](Fields& f) { f.display = quoted(std::string(101, 'k')); }, display_error},
      {"display control", [](Fields& f) { f.display = quoted("Ky\\u0085A"); }, display_error},
      {"folder with colon", [](Fields& f) { f.folder = quoted("Ky: 5"); }, folder_error},
      {"empty publisher", [](Fields& f) { f.publisher = quoted("  "); }, publisher_error},
      {"publisher 101 bytes untrimmed", [](Fields& f) { f.publisher = quoted(std::string(99, 'p') + "  "); },
       publisher_error},
      {"publisher with tab", [](Fields& f) { f.publisher = quoted("\\tPub"); }, publisher_error},
      {"digest of 63 digits", [](Fields& f) { f.extra = R"(,"packageSha256":")" + std::string(63, 'a') + "\""; },
       digest_error},
      {"digest of 65 digits", [](Fields& f) { f.extra = R"(,"packageSha256":")" + std::string(65, 'a') + "\""; },
       digest_error},
      {"digest with a non-hex letter",
       [](Fields& f) { f.extra = R"(,"packageSha256":")" + std::string(63, 'a') + "g\""; }, digest_error},
      {"digest with spaces around it",
       [](Fields& f) { f.extra = R"(,"packageSha256":" )" + std::string(64, 'a') + " \""; }, digest_error},
      {"empty digest", [](Fields& f) { f.extra = R"(,"packageSha256":"")"; }, digest_error},
      {"publisher wins over a bad digest",
       [](Fields& f) { f.publisher = quoted(" "); f.extra = R"(,"packageSha256":"x")"; }, publisher_error},
  };
  for (const auto& c : cases) {
    Fields fields;
    c.change(fields);
    const auto config = parse_config_json(fields.json());
    ASSERT_FALSE(config) << c.what;
    EXPECT_EQ(config.error(), c.error) << c.what;
  }
}

TEST(ConfigJson, PackageDigestIsOptionalAndKeptInLowerCase) {
  EXPECT_EQ(parse_config_json(Fields{}.json())->package_sha256, std::nullopt);
  Fields fields;
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
  fields.extra = R"(,"packageSha256":")" + mixed + "\"";
  const auto config = parse_config_json(fields.json());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->package_sha256, "0123456789abcdefabcdef" + std::string(42, 'f'));
  // Shown after the six keys, so a record read back stamps the same block.
  EXPECT_EQ(to_json(*config).dump(), R"({"schemaVersion":1,"clientVersion":"5.2",)"
                                     R"("downloadUrl":"https://cdn.example.com/c.tar.zst",)"
                                     R"("displayName":"Ky Arvendel - Episodio 5.2",)"
                                     R"("defaultInstallFolder":"Ky Arvendel - Cliente 5.2",)"
                                     R"("publisher":"Comunidad Arvendel","packageSha256":")" +
                                         *config->package_sha256 + "\"}");
  EXPECT_EQ(parse_config_json(to_json(*config).dump()), config);
}

// What a tool writing blocks is told: every problem at once, each with its
// key and the installer's own text, where the reader stops at the first.
TEST(BlockProblems, ListsEveryProblemWithItsKeyAndTheNearestKnownNameOfAnUnknownOne) {
  Fields fields;
  fields.schema = "2";
  fields.url = "\"http://cdn.example.com/c.tar.zst\"";
  fields.publisher = "7";
  fields.extra = R"(,"packagesha256":"00","defaultInstalFolder":"x","zzz":1,"packageSha256":"5e1f")";
  const auto problems = block_problems(fields.json());
  std::vector<std::string> shown;
  for (const auto& problem : problems) shown.push_back(problem.key + ": " + problem.text);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "schemaVersion: " + std::string(version_error),
                       "downloadUrl: " + std::string(url_rule_error),
                       "publisher: La configuración integrada no es válida: invalid type for `publisher`: unsigned integer, "
                       "expected a string",
                       "packageSha256: " + std::string(digest_error),
                       "packagesha256: clave desconocida: el instalador la ignoraría; ¿quisiste decir `packageSha256`?",
                       "defaultInstalFolder: clave desconocida: el instalador la ignoraría; ¿quisiste decir "
                       "`defaultInstallFolder`?",
                       "zzz: clave desconocida: el instalador la ignoraría; las claves son `schemaVersion`, "
                       "`clientVersion`, `downloadUrl`, `displayName`, `defaultInstallFolder`, `publisher`, "
                       "`packageSha256`, `contentUrl`, `contentSha256`",
                   }));
  // The reader itself still decides by the first rule, and ignores the rest.
  EXPECT_EQ(parse_config_json(fields.json()).error(),
            "La configuración integrada no es válida: invalid type for `publisher`: unsigned integer, expected a string");
  EXPECT_TRUE(block_problems(Fields{}.json()).empty());
  EXPECT_EQ(block_problems("").front().text, "el JSON ocupa 0 bytes y un bloque admite de 1 a 16384");
}

// The key table is the one list: every key a record is written back with
// is one the tools accept, so a key the reader learns is never refused.
TEST(BlockProblems, EveryKeyARecordIsShownWithIsKnown) {
  RuntimeInstallerConfig config = default_config();
  config.package_sha256 = std::string(64, 'a');
  const auto json = to_json(config);
  EXPECT_TRUE(block_problems(json.dump()).empty()) << json.dump();
  // And a block of the required keys alone is complete.
  Json required = Json::object();
  for (const auto& key : block_keys) {
    if (key.required) required[std::string(key.name)] = json[std::string(key.name)];
  }
  EXPECT_TRUE(parse_config_json(required.dump())) << required.dump();
}

TEST(ConfigJson, EveryForbiddenCharacterInANameIsRefused) {
  for (char ch : std::string("<>:\"/\\|?*")) {
    Fields fields;
    fields.display = ch == '"' || ch == '\\' ? quoted(std::string("a\\") + ch + "b") : quoted(std::string("a") + ch + "b");
    EXPECT_EQ(parse_config_json(fields.json()).error(), display_error) << ch;
  }
}

TEST(ConfigJson, EdgesThatPass) {
  Fields fields;
  fields.url = quoted("https://cdn.example.com/c.tar.zst?token=1");
  fields.display = quoted(std::string(100, 'k'));
  fields.publisher = quoted(std::string(98, 'p') + "  ");
  EXPECT_TRUE(parse_config_json(fields.json()));
}

TEST(ConfigJson, StructuralErrorsCarryTheParserText) {
  const std::string prefix = "La configuración integrada no es válida: ";
  Fields missing;
  missing.publisher = "\"x\"";
  std::string without_publisher = missing.json();
  without_publisher.erase(without_publisher.find(",\"publisher\""));
  without_publisher += "}";
  Fields twice;
  twice.extra = ",\"clientVersion\":\"5.3\"";
  Fields big_schema;
  big_schema.schema = "256";
  Fields float_schema;
  float_schema.schema = "1.0";
  Fields number_version;
  number_version.version = "52";
  Fields null_digest;
  null_digest.extra = R"(,"packageSha256":null)";
  Fields digest_twice;
  digest_twice.extra = R"(,"packageSha256":")" + std::string(64, '0') + R"(","packageSha256":")" +
                       std::string(64, '1') + "\"";

  EXPECT_EQ(parse_config_json(without_publisher).error(), prefix + "missing field `publisher`");
  EXPECT_EQ(parse_config_json(twice.json()).error(), prefix + "duplicate field `clientVersion`");
  EXPECT_TRUE(parse_config_json(big_schema.json()).error().text().starts_with(prefix + "invalid value for `schemaVersion`"));
  EXPECT_TRUE(parse_config_json(float_schema.json()).error().text().starts_with(prefix));
  EXPECT_TRUE(parse_config_json(number_version.json()).error().text().starts_with(prefix + "invalid type"));
  EXPECT_EQ(parse_config_json(null_digest.json()).error(),
            prefix + "invalid type for `packageSha256`: null, expected a string");
  EXPECT_EQ(parse_config_json(digest_twice.json()).error(), prefix + "duplicate field `packageSha256`");
  EXPECT_TRUE(parse_config_json(Fields{}.json() + " x").error().text().starts_with(prefix));
  EXPECT_TRUE(parse_config_json(Fields{}.json() + " \n ").has_value());
}

TEST(ConfigBlock, FindsTheBlockBehindAnyPrefix) {
  const std::string json = Fields{}.json();
  const auto found = read_bytes(std::string(1000, '\x7F') + make_config_block(json));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->client_version, "5.2");
}

TEST(ConfigBlock, NoBlockWithoutMarkerOrBelowTwentyBytes) {
  EXPECT_EQ(read_bytes(std::string(19, 'x')), BlockOutcome(std::nullopt));
  EXPECT_EQ(read_bytes(""), BlockOutcome(std::nullopt));
  std::string foreign = make_config_block(Fields{}.json());
  foreign.back() = '?';
  EXPECT_EQ(read_bytes(foreign), BlockOutcome(std::nullopt));
}

TEST(ConfigBlock, LengthLimits) {
  // Pad a valid record with white space to hit the exact sizes.
  const std::string json = Fields{}.json();
  const std::string at_limit = json + std::string(block_max_json_size - json.size(), ' ');
  EXPECT_TRUE(read_bytes(make_config_block(at_limit)).value_or(std::nullopt));
  EXPECT_EQ(read_bytes("x" + make_config_block(at_limit + " ")).error(), incomplete);
  EXPECT_EQ(read_bytes("xxxx" + make_config_block("")).error(), incomplete);

  // N larger than the bytes in front of the trailer.
  std::string short_file = make_config_block(json);
  short_file.erase(0, 10);
  EXPECT_EQ(read_bytes(short_file).error(), incomplete);
}

// A PE image of `body_size` bytes (headers and sections) as a signing tool
// leaves it: `after_body` (a stamped block, or nothing), zero bytes up to an
// 8-byte boundary, then a certificate table that the header's fifth data
// directory names.
std::string signed_pe(bool plus, std::size_t body_size, const std::string& after_body) {
  std::string image(body_size, '\x90');
  image[0] = 'M';
  image[1] = 'Z';
  const auto put = [&](std::size_t at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::size_t header = 0x80;
  put(0x3C, header, 4);
  image.replace(header, 4, std::string("PE\0\0", 4));
  const std::size_t optional = header + 24;
  put(optional, plus ? 0x20B : 0x10B, 2);
  const std::size_t directories = optional + (plus ? 112 : 96);
  put(directories - 4, 16, 4);
  image += after_body;
  image.append((8 - image.size() % 8) % 8, '\0');
  const std::string table = std::string("\x10\x00\x00\x00\x00\x02\x02\x00", 8) + std::string(8, 'c');
  put(directories + 4 * 8, static_cast<std::uint32_t>(image.size()), 4);
  put(directories + 4 * 8 + 4, static_cast<std::uint32_t>(table.size()), 4);
  return image + table;
}

TEST(ConfigBlock, ASignedExecutableKeepsItsBlockRightBeforeTheSignature) {
  const std::string block = make_config_block(Fields{}.json());
  for (const bool plus : {true, false}) {
    // Every padding length the alignment can need, 0 to 7 bytes.
    for (std::size_t body = 1024; body < 1032; ++body) {
      const std::string image = signed_pe(plus, body, block);
      MemorySource source(image);
      const auto start = signature_start(source);
      ASSERT_TRUE(start && *start);
      EXPECT_EQ(**start % 8, 0u);
      const auto found = read_bytes(image);
      ASSERT_TRUE(found && *found) << body << (found ? std::string() : found.error().text());
      EXPECT_EQ((*found)->client_version, "5.2");
    }
    // Signed without a block: no block, as for an unsigned file.
    EXPECT_EQ(read_bytes(signed_pe(plus, 1024, "")), BlockOutcome(std::nullopt));
  }
  // A certificate table that is not the file's tail, or a file that is no
  // PE: the block must be the last bytes, as before.
  std::string trailing = signed_pe(true, 1024, block) + "xx";
  EXPECT_EQ(read_bytes(trailing), BlockOutcome(std::nullopt));
  MemorySource plain("no soy un PE" + block);
  EXPECT_EQ(signature_start(plain), Outcome<std::optional<std::uint64_t>>(std::nullopt));
}

TEST(Defaults, UseTheBuildHostAndVersion) {
  const auto defaults = default_config();
  EXPECT_EQ(defaults.client_version, "5.1");
  EXPECT_EQ(defaults.download_url, "https://" + std::string(build::default_download_host) + "/Client_New.tar.zst");
  EXPECT_EQ(defaults.display_name, "Ky Arvendel - Episodio 5.1");
  EXPECT_EQ(defaults.default_install_folder, "Ky Arvendel - Cliente 5.1");
  EXPECT_EQ(defaults.publisher, "Comunidad Arvendel");
  // The test binary carries no block.
  EXPECT_EQ(runtime_config(), defaults);
  EXPECT_EQ(&runtime_config(), &runtime_config());
  // Once read, the record stays what every component has already seen.
  auto other = defaults;
  other.client_version = "9.9";
  EXPECT_FALSE(override_runtime_config(other));
  EXPECT_EQ(runtime_config(), defaults);
}

TEST(Defaults, JsonKeysInBlockOrder) {
  EXPECT_EQ(to_json(default_config()).dump().substr(0, 36), R"({"schemaVersion":1,"clientVersion":")");
}

TEST(ConfigJson, ContentKeysComeTogetherAndAreCheckedLikeThePackageUrl) {
  const std::string digest = std::string(60, 'A') + "beef";
  const auto with = [&](const std::string& extra) {
    Fields fields;
    fields.extra = extra;
    return parse_config_json(fields.json());
  };
  const auto good = with(R"(,"contentUrl":" HTTPS://CDN.Example.com/store/x.manifest?v=1 ","contentSha256":")" +
                         digest + "\"");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->content_url, "https://cdn.example.com/store/x.manifest?v=1");
  EXPECT_EQ(good->content_sha256, std::string(60, 'a') + "beef");
  EXPECT_EQ(parse_config_json(to_json(*good).dump()), good);
  EXPECT_EQ(with("")->content_url, std::nullopt);

  const std::string together = "El contenido integrado en el instalador necesita su URL y su resumen SHA-256.";
  const std::string bad_url = "La URL del contenido integrada en el instalador no es válida.";
  const std::string bad_digest = "El resumen SHA-256 del contenido integrado en el instalador no es válido.";
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"contentUrl":"https://cdn.example.com/m")", together},
      {R"(,"contentSha256":")" + digest + "\"", together},
      {R"(,"contentUrl":"http://cdn.example.com/m","contentSha256":")" + digest + "\"", bad_url},
      {R"(,"contentUrl":"https://u@cdn.example.com/m","contentSha256":")" + digest + "\"", bad_url},
      {R"(,"contentUrl":"https://cdn.example.com/m#f","contentSha256":")" + digest + "\"", bad_url},
      {R"(,"contentUrl":"/m","contentSha256":")" + digest + "\"", bad_url},
      {R"(,"contentUrl":"https://cdn.example.com/m","contentSha256":"abc")", bad_digest},
  };
  for (const auto& [extra, error] : cases) {
    const auto config = with(extra);
    ASSERT_FALSE(config) << extra;
    EXPECT_EQ(config.error(), error) << extra;
  }
  EXPECT_FALSE(with(R"(,"contentUrl":1,"contentSha256":")" + digest + "\""));
  // Every key a block may carry is in the one list.
  const Json shown = to_json(*good);
  for (const auto& [key, value] : shown.items()) {
    EXPECT_TRUE(is_block_key(key)) << key;
  }
}

}  // namespace
}  // namespace ky::config
