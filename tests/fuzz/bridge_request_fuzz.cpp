// One request line from the page on arbitrary text: the dispatcher answers
// it exactly once, with a JSON object carrying the request's id (null when
// there is none to read) and exactly one of "ok" and "error" with a text.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/dispatcher.h"

namespace {

using ky::Json;

const ky::bridge::CommandTable& table() {
  static const ky::bridge::CommandTable commands = [] {
    using namespace ky::bridge;
    CommandTable made;
    made.add({"echo", {{"targetPath", ArgKind::text}, {"previousTargetPath", ArgKind::optional_text}},
              RunsOn::caller, [](const Json& args) -> ky::Outcome<Json> { return Json(text_arg(args, "targetPath")); }});
    made.add({"flag", {{"keep", ArgKind::boolean}}, RunsOn::background,
              [](const Json& args) -> ky::Outcome<Json> { return Json(boolean_arg(args, "keep")); }});
    made.add({"refuse", {}, RunsOn::caller, [](const Json&) -> ky::Outcome<Json> { return ky::fail("No."); }});
    made.add({"throw", {}, RunsOn::caller, [](const Json&) -> ky::Outcome<Json> { throw 7; }});
    return made;
  }();
  return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  int answers = 0;
  std::string answer;
  // Background jobs run at once: what matters here is what they answer.
  ky::bridge::dispatch(
      table(), request,
      [&](std::string text) {
        ++answers;
        answer = std::move(text);
      },
      [](std::function<void()> job) { job(); });
  if (answers != 1) __builtin_trap();

  const Json parsed = Json::parse(answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("id")) __builtin_trap();
  const bool ok = parsed.contains("ok");
  const bool error = parsed.contains("error");
  if (ok == error || parsed.size() != 2) __builtin_trap();
  if (error && (!parsed["error"].is_string() || parsed["error"].get<std::string>().empty())) __builtin_trap();

  // The id comes back as it was sent, whenever the request was an object.
  const Json sent = Json::parse(request, nullptr, false);
  if (sent.is_object() && sent.contains("id") && ky::parse_strict_json_object(request) && parsed["id"] != sent["id"]) {
    __builtin_trap();
  }
  return 0;
}
