#pragma once
// The one place where a page's request becomes a command and an answer.
// Every transport (the window on each system, `kyctl bridge` on a pipe)
// hands its requests here and delivers what comes back, so that all of them
// refuse, run and fail alike, byte for byte.
//   request: {"id":1,"cmd":"get_app_mode","args":{}}   (extra keys ignored)
//   answer:  {"id":1,"ok":VALUE} or {"id":1,"error":"TEXT"}
//   event:   {"event":"install-progress","payload":{...}}
#include <functional>
#include <string>
#include <string_view>

#include "bridge/command_table.h"
#include "common/outcome.h"
#include "common/strict_json.h"

namespace ky::bridge {

// Delivers one answer's text. Called exactly once per request: on the
// dispatching thread for caller commands and refusals, on the job's thread
// for background commands.
using AnswerSink = std::function<void(std::string answer)>;
// Runs a background command's job on another thread.
using Spawn = std::function<void(std::function<void()> job)>;

// Reads `request`, accepts it against `table` and runs the command, on the
// calling thread or through `spawn`. A command that fails, or throws
// anything at all, is answered with its text; nothing escapes.
void dispatch(const CommandTable& table, std::string_view request, AnswerSink answer, const Spawn& spawn) noexcept;

// Runs a command's body; a thrown exception of any type becomes the
// failure "La orden NAME falló: …" (or "La orden NAME falló." when it
// carries no text).
Outcome<Json> run_command(const Command& command, const Json& args) noexcept;

// The texts a transport sends: compact JSON, invalid UTF-8 replaced.
std::string answer_text(const Json& id, const Outcome<Json>& result);
std::string event_text(std::string_view event, const Json& payload);

}  // namespace ky::bridge
