/*
 * Checks the page files embedded in the program against the web folder of the source tree, and the
 * batching of events sent to the page. An asset is found by its URL path, decoded from its
 * compressed bytes and served with a type taken from its extension; the tests follow those steps
 * and also try damaged data. The page itself is searched for inline code that the content policy
 * would block. The last two tests cover the event side: older progress events are dropped, and
 * what remains goes out as one script call.
 */
#include "platform/page/page_assets.h"

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/page/event_batch.h"
#include "support/temp_dir.h"

namespace ky::platform::page {
namespace {

// KY_SOURCE_DIR has to be defined by the build, and the tree it names must still be there when the
// tests run.
const std::filesystem::path web_dir = std::filesystem::path(KY_SOURCE_DIR) / "web";

TEST(PageAssets, EveryPageFileIsEmbeddedAndDecodesToItsBytes) {
  std::set<std::string> expected;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web_dir)) {
    const auto relative = std::filesystem::relative(entry.path(), web_dir).generic_string();
    // Everything but media-src/ must be embedded. generic_string gives forward slashes, so the
    // names match asset paths on any platform.
    if (entry.is_regular_file() && !relative.starts_with("media-src/")) expected.insert("/" + relative);
  }
  std::set<std::string> embedded;
  for (const auto& asset : page_assets()) {
    embedded.insert(std::string(asset.path));
    auto bytes = decode_page_asset(asset);
    ASSERT_TRUE(bytes) << asset.path << ": " << bytes.error();
    // substr(1) removes the leading slash. Joining an absolute path would discard web_dir and look
    // in the root of the file system.
    EXPECT_EQ(*bytes, test::read_file(web_dir / std::string(asset.path.substr(1)))) << asset.path;
    // Files that are already compressed, such as images, may grow a little, so up to 63 bytes of
    // overhead pass.
    EXPECT_LT(asset.compressed.size(), bytes->size() + 64) << asset.path;
  }
  // Comparing whole sets catches both a page file that was not embedded and an embedded one that
  // is no longer in the folder.
  EXPECT_EQ(embedded, expected);
  EXPECT_TRUE(embedded.contains("/index.html"));
  EXPECT_TRUE(embedded.contains("/vendor/bootstrap.min.css"));
}

TEST(PageAssets, LookupByPathTheRootMeansThePage) {
  ASSERT_NE(find_page_asset("/"), nullptr);
  EXPECT_EQ(find_page_asset("/")->path, "/index.html");
  EXPECT_NE(find_page_asset("/assets/logo-gold.png"), nullptr);
  // Apart from "/", lookup is by exact path: a missing leading slash, a folder or a ".." segment
  // is not resolved to a file.
  for (const auto* missing : {"/nada.html", "index.html", "/media-src/", "/assets/", "/../web/index.html", ""}) {
    EXPECT_EQ(find_page_asset(missing), nullptr) << missing;
  }
}

TEST(PageAssets, TypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/main.js", "text/javascript; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/assets/logo-gold.png", "image/png"},
      {"/sounds/intro.mp3", "audio/mpeg"},
      {"/sounds/alert_ok.wav", "audio/wav"},
      {"/vendor/fonts/inter-latin-400-normal.woff2", "font/woff2"},
      {"/a.svg", "image/svg+xml"},
      {"/datos.json", "application/json"},
      {"/sin-extension", "application/octet-stream"},
      {"/carpeta.html/fichero", "application/octet-stream"},
      {"/fichero.exe", "application/octet-stream"},
  };
  // Only the last path segment counts, so "/carpeta.html/fichero" has no extension and gets the
  // fallback type.
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
  // A page file added with an extension that content_type_for does not know fails here.
  for (const auto& asset : page_assets()) {
    EXPECT_NE(content_type_for(asset.path), "application/octet-stream") << asset.path << " has no type";
  }
}

// The content policy lets nothing inline run or apply; the page must not
// rely on it.
TEST(PageAssets, ThePageHoldsNothingInlineThePolicyBlocks) {
  const auto* page = find_page_asset("/index.html");
  ASSERT_NE(page, nullptr);
  const auto html = decode_page_asset(*page);
  ASSERT_TRUE(html);
  // Matches a script tag with no src attribute before its closing bracket. The next pattern finds
  // attributes such as onclick=, and the last two find style attributes and style elements.
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase);
  const std::regex handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  const std::regex style_attribute(R"(<[^>]*\sstyle\s*=)", std::regex::icase);
  const std::regex style_element(R"(<style[\s>])", std::regex::icase);
  EXPECT_FALSE(std::regex_search(*html, inline_script));
  EXPECT_FALSE(std::regex_search(*html, handler));
  EXPECT_FALSE(std::regex_search(*html, style_attribute));
  EXPECT_FALSE(std::regex_search(*html, style_element));
  EXPECT_TRUE(content_policy.starts_with("default-src 'self';"));
  // Rules out 'unsafe-inline' and 'unsafe-eval' in every directive at once.
  EXPECT_EQ(content_policy.find("unsafe-"), std::string_view::npos);
}

TEST(PageAssets, DamagedDataIsAnErrorNotATruncatedFile) {
  const auto* page = find_page_asset("/index.html");
  ASSERT_NE(page, nullptr);
  // The first half of the real data starts out valid, so the decoder has to notice that the end is
  // missing instead of returning what it has so far.
  const PageAsset truncated{page->path, page->compressed.first(page->compressed.size() / 2)};
  EXPECT_FALSE(decode_page_asset(truncated));
  const std::byte junk[] = {std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}};
  EXPECT_FALSE(decode_page_asset({"/x.html", junk}));
}

TEST(EventBatch, KeepsOnlyTheLastProgressOfEachKindAndEveryOtherEventInOrder) {
  const std::vector<QueuedEvent> events = {
      {"install-progress", "1"},    {"otro", "\"a\""},           {"fichero-extrayendo", "\"x\""},
      {"install-progress", "2"},    {"otro", "\"b\""},           {"fichero-extrayendo", "\"y\""},
      {"uninstall-progress", "{}"}, {"install-progress", "3"},
  };
  const auto kept = coalesce_events(events);
  std::vector<std::string> seen;
  for (const auto& event : kept) seen.push_back(event.name + "=" + event.payload);
  // Of the three install-progress events only "3" stays, at its own late place after
  // uninstall-progress. fichero-extrayendo is not a progress kind here, so both of its events are
  // kept.
  EXPECT_EQ(seen, (std::vector<std::string>{"otro=\"a\"", "fichero-extrayendo=\"x\"", "otro=\"b\"",
                                            "fichero-extrayendo=\"y\"", "uninstall-progress={}",
                                            "install-progress=3"}));
}

TEST(EventBatch, OneFlushPerBatchAndOneDispatchCall) {
  EventBatch batch;
  EXPECT_EQ(batch.take_script(), "");
  // push answers true only for the first event of a batch, which tells the caller to schedule a
  // flush. Later pushes answer false because that flush will carry them too.
  EXPECT_TRUE(batch.push("install-progress", R"({"progress":1})"));
  EXPECT_FALSE(batch.push("install-progress", R"({"progress":2})"));
  EXPECT_FALSE(batch.push("nombre \"raro\"", "null"));
  // Names are escaped as JSON strings, while payloads go in as they are and must already be JSON.
  // The && makes the script do nothing if the page has not defined the function yet.
  EXPECT_EQ(batch.take_script(),
            R"(window.__kyDispatchEvents && window.__kyDispatchEvents([["install-progress",{"progress":2}],)"
            R"(["nombre \"raro\"",null]]);)");
  // take_script emptied the batch, so the next push asks for a flush again.
  EXPECT_TRUE(batch.push("otro", "1"));
}

}  // namespace
}  // namespace ky::platform::page
