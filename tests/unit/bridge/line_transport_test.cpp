#include "bridge/line_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

namespace ky::bridge {
namespace {

CommandTable sample_table() {
  CommandTable table;
  table.add({"echo", {{"targetPath", ArgKind::text}, {"previousTargetPath", ArgKind::optional_text}}, RunsOn::caller,
             [](const Json& args) -> Outcome<Json> {
               const auto previous = optional_text_arg(args, "previousTargetPath");
               return Json(text_arg(args, "targetPath") + "|" + previous.value_or("-"));
             }});
  table.add({"broken", {}, RunsOn::caller, [](const Json&) -> Outcome<Json> { return fail("No se pudo."); }});
  return table;
}

std::vector<Json> serve(const CommandTable& table, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  LineWriter writer(out);
  serve_lines(table, in, writer);
  std::vector<Json> lines;
  std::istringstream read_back(out.str());
  for (std::string line; std::getline(read_back, line);) lines.push_back(Json::parse(line));
  return lines;
}

TEST(CommandTable, RefusesBeforeTheBodyRuns) {
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"nope"})", "Comando no registrado: nope"},
      {R"({"id":2,"cmd":"echo","args":{}})", "Falta el argumento targetPath del comando echo."},
      {R"({"id":3,"cmd":"echo","args":{"targetPath":7}})", "El argumento targetPath del comando echo debe ser un texto."},
      {R"({"id":4,"cmd":"echo","args":{"targetPath":"a","previousTargetPath":1}})",
       "El argumento previousTargetPath del comando echo debe ser un texto o null."},
  };
  for (const auto& c : cases) {
    const auto lines = serve(sample_table(), c.request + "\n");
    ASSERT_EQ(lines.size(), 1u) << c.request;
    EXPECT_EQ(lines[0]["error"], c.error) << c.request;
  }
}

TEST(CommandTable, AnswersInOrderWithOptionalArgumentsAndExtraKeys) {
  const auto lines = serve(sample_table(),
                           R"({"id":1,"cmd":"echo","args":{"targetPath":"a","extra":true}})"
                           "\n\n"
                           R"({"id":2,"cmd":"echo","args":{"targetPath":"b","previousTargetPath":null}})"
                           "\n"
                           R"({"id":3,"cmd":"echo","args":{"targetPath":"c","previousTargetPath":"p"}})"
                           "\n"
                           R"({"id":4,"cmd":"broken"})"
                           "\nnot json\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].dump(), R"({"id":1,"ok":"a|-"})");
  EXPECT_EQ(lines[1]["ok"], "b|-");
  EXPECT_EQ(lines[2]["ok"], "c|p");
  EXPECT_EQ(lines[3].dump(), R"({"id":4,"error":"No se pudo."})");
  EXPECT_TRUE(lines[4]["error"].get<std::string>().starts_with("Petición no válida"));
}

// The output as it is written, readable by another thread while it grows.
class WatchedOutput final : public std::streambuf {
 public:
  // Whether `line` was written within a few seconds.
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, std::chrono::seconds(5), [&] { return text_.find(line) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) append(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    append(std::string(data, static_cast<std::size_t>(size)));
    return size;
  }

 private:
  void append(const std::string& piece) {
    {
      std::lock_guard lock(mutex_);
      text_ += piece;
    }
    grown_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
};

TEST(Bridge, BackgroundCallsAnswerLaterAndEventsStreamMeanwhile) {
  // The background call waits for the answer to the request read after it:
  // run in the reading thread, it would hold that request back, and its own
  // lines would come first.
  CommandTable table;
  WatchedOutput watched;
  std::ostream out(&watched);
  LineWriter writer(out);
  const std::string quick_answer = R"({"id":2,"ok":null})";
  table.add({"slow", {}, RunsOn::background, [&](const Json&) -> Outcome<Json> {
               watched.wait_for(quick_answer);
               emit_install_progress(writer, "UNO", "", 1.0);
               return Json("hecho");
             }});
  table.add({"quick", {}, RunsOn::caller, [](const Json&) -> Outcome<Json> { return Json(nullptr); }});
  std::istringstream in(R"({"id":1,"cmd":"slow"})" "\n" R"({"id":2,"cmd":"quick"})" "\n");
  serve_lines(table, in, writer);
  EXPECT_EQ(watched.text(),
            quick_answer + "\n" +
                R"({"event":"install-progress","payload":{"progress":1.0,"status":"UNO","speed":""}})" "\n"
                R"({"id":1,"ok":"hecho"})" "\n");
}

}  // namespace
}  // namespace ky::bridge
