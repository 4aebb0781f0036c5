// kyctl url TEXT
//   Prints the URL parser's serialisation of TEXT as one JSON line,
//   {"href":"..."} with exit status 0, or {"error":"..."} with exit status 1
//   when TEXT is not a valid absolute URL. Exit status 2: usage.
//
// kyctl url --batch
//   Not in the usage text: reads one JSON object {"input":"..."} per line of
//   standard input and answers each with the line TEXT would print. For the
//   differential test, which would otherwise start hundreds of processes
//   and could not pass U+0000 in an argument. Exit status 0 when every line
//   was read, 2 at the first line that is not such an object.
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/strict_json.h"
#include "config/url.h"

namespace ky::kyctl {
namespace {

struct Answer {
  std::string line;
  bool ok = false;
};

Answer answer(std::string_view text) {
  const auto url = url::parse(text);
  Json line = Json::object();
  if (url) {
    line["href"] = url->href();
  } else {
    line["error"] = url.error();
  }
  // The href is ASCII and the error texts are ours, so dumping cannot meet
  // invalid UTF-8; replace anyway rather than throw.
  return {line.dump(-1, ' ', false, Json::error_handler_t::replace), url.has_value()};
}

int batch() {
  std::string line;
  for (int number = 1; std::getline(std::cin, line); ++number) {
    const auto request = parse_strict_json_object(line);
    if (!request) return print_error(fmt::format("line {}: {}", number, request.error()), 2);
    const auto input = required_string(*request, "input");
    if (!input) return print_error(fmt::format("line {}: {}", number, input.error()), 2);
    print_line(answer(*input).line);
  }
  return 0;
}

}  // namespace

int url_command(Args args) {
  if (args.size() != 1) return print_error("usage: kyctl url TEXT", 2);
  if (args[0] == "--batch") return batch();
  const Answer result = answer(args[0]);
  print_line(result.line);
  return result.ok ? 0 : 1;
}

}  // namespace ky::kyctl
