#include "bridge/command_table.h"

#include <fmt/format.h>

namespace ky::bridge {

void CommandTable::add(Command command) {
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

Outcome<const Command*> CommandTable::accept(std::string_view name, const Json& args) const {
  const auto found = commands_.find(name);
  if (found == commands_.end()) return fail(fmt::format("Comando no registrado: {}", name));
  const Command& command = found->second;
  if (!args.is_object() && !args.is_null()) {
    return fail(fmt::format("Los argumentos del comando {} deben ser un objeto.", name));
  }
  for (const auto& rule : command.args) {
    const auto value = args.is_object() ? args.find(rule.name) : args.end();
    const bool present = args.is_object() && value != args.end();
    if (rule.kind == ArgKind::optional_text) {
      if (present && !value->is_null() && !value->is_string()) {
        return fail(fmt::format("El argumento {} del comando {} debe ser un texto o null.", rule.name, name));
      }
      continue;
    }
    if (!present) return fail(fmt::format("Falta el argumento {} del comando {}.", rule.name, name));
    if (rule.kind == ArgKind::boolean) {
      if (!value->is_boolean()) {
        return fail(fmt::format("El argumento {} del comando {} debe ser true o false.", rule.name, name));
      }
      continue;
    }
    if (!value->is_string()) {
      return fail(fmt::format("El argumento {} del comando {} debe ser un texto.", rule.name, name));
    }
  }
  return &command;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

std::string text_arg(const Json& args, std::string_view name) { return args.at(name).get<std::string>(); }

bool boolean_arg(const Json& args, std::string_view name) { return args.at(name).get<bool>(); }

std::optional<std::string> optional_text_arg(const Json& args, std::string_view name) {
  const auto value = args.find(name);
  if (value == args.end() || value->is_null()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace ky::bridge
