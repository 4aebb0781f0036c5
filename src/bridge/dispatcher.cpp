#include "bridge/dispatcher.h"

#include <exception>

#include <fmt/format.h>

namespace ky::bridge {
namespace {

std::string compact(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string answer_text(const Json& id, const Outcome<Json>& result) {
  Json message = Json::object();
  message["id"] = id;
  if (result) {
    message["ok"] = *result;
  } else {
    message["error"] = result.error();
  }
  return compact(message);
}

std::string event_text(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  return compact(message);
}

Outcome<Json> run_command(const Command& command, const Json& args) noexcept {
  try {
    try {
      return command.body(args);
    } catch (const std::exception& error) {
      return fail(fmt::format("La orden {} falló: {}", command.name, error.what()));
    } catch (...) {
      return fail(fmt::format("La orden {} falló.", command.name));
    }
  } catch (...) {
    // Formatting the text itself ran out of memory: the shortest answer left.
    return fail("La orden falló.");
  }
}

void dispatch(const CommandTable& table, std::string_view request, AnswerSink answer, const Spawn& spawn) noexcept {
  try {
    auto parsed = parse_strict_json_object(request);
    if (!parsed) {
      answer(answer_text(nullptr, fail("Petición no válida: " + parsed.error())));
      return;
    }
    const Json id = parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
    const auto name = parsed->find("cmd");
    if (name == parsed->end() || !name->is_string()) {
      answer(answer_text(id, fail("Petición no válida: falta el nombre del comando.")));
      return;
    }
    Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    const auto command = table.accept(name->get<std::string>(), args);
    if (!command) {
      answer(answer_text(id, fail(command.error())));
      return;
    }
    auto run = [command = *command, args = std::move(args), id, answer] {
      std::string text;
      try {
        text = answer_text(id, run_command(*command, args));
      } catch (...) {
        text = R"({"id":null,"error":"La orden falló."})";
      }
      answer(std::move(text));
    };
    if ((*command)->runs_on == RunsOn::background) {
      try {
        spawn(std::move(run));
      } catch (const std::exception& error) {
        answer(answer_text(id, fail(fmt::format("No se pudo iniciar la orden {}: {}", (*command)->name, error.what()))));
      }
    } else {
      run();
    }
  } catch (...) {
    // Out of memory while reading the request or starting the job: the
    // transport's own answer callback may be gone with it; nothing is left
    // that could be answered safely.
  }
}

}  // namespace ky::bridge
