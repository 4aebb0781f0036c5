#include "shell/bridge.h"

#include <thread>
#include <vector>

namespace ky::shell {

void LineWriter::write(const Json& message) noexcept {
  try {
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::lock_guard lock(mutex_);
    out_ << line << '\n';
    out_.flush();
  } catch (...) {
    // The reader went away; nothing is left to tell it.
  }
}

void LineWriter::emit(std::string_view event, const Json& payload) noexcept {
  try {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    write(message);
  } catch (...) {
  }
}

namespace {

Json answer(const Json& id, const Outcome<Json>& result) {
  Json message = Json::object();
  message["id"] = id;
  if (result) {
    message["ok"] = *result;
  } else {
    message["error"] = result.error();
  }
  return message;
}

}  // namespace

void handle_request_line(const CommandTable& table, std::string_view line, LineWriter& writer,
                         const std::function<void(std::function<void()>)>& spawn) {
  auto request = parse_strict_json_object(line);
  if (!request) {
    writer.write(answer(nullptr, fail("Petición no válida: " + request.error())));
    return;
  }
  const Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
  const auto name = request->find("cmd");
  if (name == request->end() || !name->is_string()) {
    writer.write(answer(id, fail("Petición no válida: falta el nombre del comando.")));
    return;
  }
  const Json args = request->contains("args") ? (*request)["args"] : Json::object();
  const auto command = table.accept(name->get<std::string>(), args);
  if (!command) {
    writer.write(answer(id, fail(command.error())));
    return;
  }
  auto run = [body = (*command)->body, args, id, &writer] {
    Outcome<Json> result = fail("");
    try {
      result = body(args);
    } catch (const std::exception& ex) {
      result = fail(ex.what());
    }
    writer.write(answer(id, result));
  };
  if ((*command)->runs_on == RunsOn::background) {
    spawn(std::move(run));
  } else {
    run();
  }
}

void serve_bridge(const CommandTable& table, std::istream& in, LineWriter& writer) {
  std::vector<std::jthread> workers;
  const auto spawn = [&workers](std::function<void()> job) { workers.emplace_back(std::move(job)); };
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_request_line(table, line, writer, spawn);
  }
}

}  // namespace ky::shell
