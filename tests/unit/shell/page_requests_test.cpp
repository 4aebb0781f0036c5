// The window's transport and the line transport of `kyctl bridge` are thin
// adapters over one dispatcher: fed the same requests, they answer byte for
// byte alike, whatever the command does (a thrown non-exception included).
#include "shell/page_requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/line_transport.h"

namespace ky::shell {
namespace {

using bridge::ArgKind;
using bridge::CommandTable;
using bridge::RunsOn;

// One command for each way a body can end: a value, a failure, a standard exception and a thrown
// value of another type. The last two entries repeat success and a throw on a background thread.
CommandTable mixed_table() {
  CommandTable table;
  table.add({"echo", {{"targetPath", ArgKind::text}}, RunsOn::caller,
             [](const Json& args) -> Outcome<Json> { return Json(bridge::text_arg(args, "targetPath")); }});
  table.add({"refuse", {}, RunsOn::caller,
             [](const Json&) -> Outcome<Json> { return fail("La carpeta no es válida.", FailureKind::refused); }});
  table.add({"throws_error", {}, RunsOn::caller,
             [](const Json&) -> Outcome<Json> { throw std::runtime_error("sin memoria"); }});
  // An int has no what(), so the answer can only name the command, while throws_error also carries
  // its "sin memoria".
  table.add({"throws_number", {}, RunsOn::caller, [](const Json&) -> Outcome<Json> { throw 42; }});
  table.add({"later", {}, RunsOn::background, [](const Json&) -> Outcome<Json> { return Json("hecho"); }});
  table.add({"later_throws", {}, RunsOn::background, [](const Json&) -> Outcome<Json> { throw 'x'; }});
  return table;
}

// The ids are distinct and the unparsable line is answered under null, so each request has its own
// key in the maps below. The strings are raw: the doubled backslash is JSON's escape for a single
// one.
const std::vector<std::string> requests = {
    R"({"id":1,"cmd":"echo","args":{"targetPath":"C:\\Juegos\\ñ"}})",
    R"({"id":2,"cmd":"echo","args":{}})",
    R"({"id":3,"cmd":"refuse"})",
    R"({"id":4,"cmd":"throws_error"})",
    R"({"id":5,"cmd":"throws_number","args":{}})",
    R"({"id":6,"cmd":"later"})",
    R"({"id":7,"cmd":"later_throws"})",
    R"({"id":8,"cmd":"nope"})",
    R"({"id":9})",
    R"({"id":10,"cmd":"echo","args":[]})",
    R"(not json)",
};

// The answers of one transport, keyed by the request they answer.
std::map<std::string, std::string> through_lines(const CommandTable& table) {
  std::string input;
  for (const auto& request : requests) input += request + "\n";
  std::istringstream in(input);
  std::ostringstream out;
  bridge::LineWriter writer(out);
  // The output is read as soon as this returns, so the answers of the background commands must
  // have been written by then.
  bridge::serve_lines(table, in, writer);
  std::map<std::string, std::string> answers;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // Keyed by the dumped id, such as "1" or "null", because background answers may arrive out of
    // order.
    const Json id = Json::parse(line).at("id");
    answers[id.dump()] = line;
  }
  return answers;
}

std::map<std::string, std::string> through_window(const CommandTable& table) {
  const auto handler = page_request_handler(table);
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, std::string> answers;
  for (const auto& request : requests) {
    handler(request, [&](std::string answer) {
      // Callbacks may run on several threads at once, and they share the map.
      const std::lock_guard lock(mutex);
      // std::move is only a cast here; the text is moved by the assignment itself, after parse has
      // read the id from it.
      answers[Json::parse(answer).at("id").dump()] = std::move(answer);
      // Notified under the lock, so the waiting function cannot return and destroy the condition
      // variable during this call.
      arrived.notify_all();
    });
  }
  // Locked only after the loop, since a callback that runs on this thread inside handler takes the
  // same mutex and would block.
  std::unique_lock lock(mutex);
  // Background answers come from their own threads.
  arrived.wait(lock, [&] { return answers.size() == requests.size(); });
  return answers;
}

TEST(Transports, AnswerEveryRequestByteForByteAlike) {
  const auto table = mixed_table();
  const auto lines = through_lines(table);
  const auto window = through_window(table);
  // Equality alone would pass if both transports were wrong in the same way, so the literals below
  // pin the text as well. The count then shows that no request went unanswered and no two answers
  // shared a key.
  EXPECT_EQ(lines, window);
  ASSERT_EQ(lines.size(), requests.size());
  EXPECT_EQ(lines.at("1"), R"({"id":1,"ok":"C:\\Juegos\\ñ"})");
  EXPECT_EQ(lines.at("3"), R"({"id":3,"error":"La carpeta no es válida."})");
  EXPECT_EQ(lines.at("4"), R"({"id":4,"error":"La orden throws_error falló: sin memoria"})");
  EXPECT_EQ(lines.at("5"), R"({"id":5,"error":"La orden throws_number falló."})");
  EXPECT_EQ(lines.at("6"), R"({"id":6,"ok":"hecho"})");
  EXPECT_EQ(lines.at("7"), R"({"id":7,"error":"La orden later_throws falló."})");
  EXPECT_EQ(lines.at("8"), R"({"id":8,"error":"Comando no registrado: nope"})");
  EXPECT_EQ(lines.at("10"), R"({"id":10,"error":"Los argumentos del comando echo deben ser un objeto."})");
  EXPECT_EQ(lines.at("9"), R"({"id":9,"error":"Petición no válida: falta el nombre del comando."})");
  // Only the start is compared, because the rest is the parser's own description of the error.
  EXPECT_TRUE(lines.at("null").starts_with(R"({"id":null,"error":"Petición no válida: )")) << lines.at("null");
}

}  // namespace
}  // namespace ky::shell
