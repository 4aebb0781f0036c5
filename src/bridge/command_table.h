#pragma once
// A table of named commands with their argument rules. The same table
// answers the page in the window and `kyctl bridge` on standard input.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "common/strict_json.h"

namespace ky::bridge {

enum class ArgKind {
  text,           // a JSON string, required
  optional_text,  // a JSON string, null or absent
  boolean,        // a JSON true or false, required
};

struct ArgRule {
  std::string name;
  ArgKind kind = ArgKind::text;
};

enum class RunsOn {
  caller,      // in order, on the thread that reads the calls
  background,  // on a thread of its own; answered whenever it finishes
};

// A command's body gets the call's arguments once they passed the rules.
using CommandBody = std::function<Outcome<Json>(const Json& args)>;

struct Command {
  std::string name;
  std::vector<ArgRule> args;
  RunsOn runs_on = RunsOn::caller;
  CommandBody body;
};

class CommandTable {
 public:
  void add(Command command);
  // The command a call names, if the name is registered and its arguments
  // follow the rules; otherwise the shell's own refusal text. Extra keys
  // are ignored.
  Outcome<const Command*> accept(std::string_view name, const Json& args) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Reads an argument that accept() has already checked.
std::string text_arg(const Json& args, std::string_view name);
std::optional<std::string> optional_text_arg(const Json& args, std::string_view name);
bool boolean_arg(const Json& args, std::string_view name);

}  // namespace ky::bridge
