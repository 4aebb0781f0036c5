#include "bridge/line_transport.h"

#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.h"

namespace ky::bridge {

void LineWriter::write_line(std::string_view text) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
  } catch (...) {
    // The reader went away; nothing is left to tell it.
  }
}

void LineWriter::emit(std::string_view event, const Json& payload) noexcept {
  try {
    write_line(event_text(event, payload));
  } catch (...) {
  }
}

void serve_lines(const CommandTable& table, std::istream& in, LineWriter& writer) {
  std::vector<std::jthread> workers;
  const Spawn spawn = [&workers](std::function<void()> job) { workers.emplace_back(std::move(job)); };
  const AnswerSink answer = [&writer](std::string text) { writer.write_line(text); };
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    dispatch(table, line, answer, spawn);
  }
}

}  // namespace ky::bridge
