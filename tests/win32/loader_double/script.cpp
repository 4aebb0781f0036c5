// The page's side: a script of actions, one a line, run in order once the
// page has loaded (the file KY_LOADER_DOUBLE_SCRIPT names):
//   post SOURCE TEXT        the page at SOURCE posts TEXT (the bridge's JSON)
//   await ID SECONDS        wait for the window's answer to request ID
//   asset URI FILE          request URI; the body goes to FILE in the output folder
//   navigate URI            the page starts navigating to URI
//   new-window URI          the page asks for a new window at URI
//   process-failed KIND     browser-exited, render-exited or render-unresponsive
//   second-start SECONDS    start this program again and wait for it to end
//   mark TEXT               a line in the transcript, to find a case by
//   activate                another window of this thread takes the
//                           activation, then the window gets it back
//   restore                 the window minimised and restored
//   focus-leaves next|previous  the page's keyboard tabs out of its last
//                           (first) control
// Each action's outcome goes to the transcript; "script-end" after the last.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <wrl/client.h>

#include "double.h"

namespace ky::loader_double {
namespace {

struct Script {
  std::vector<std::string> lines;
  std::size_t next = 0;
  long long awaited = -1;  // the request id waited for, or -1
  ULONGLONG deadline = 0;
  bool started = false;
  std::set<long long> answered;  // an answer may come before its await runs
};

Script& script() {
  static Script instance;
  return instance;
}

void run_next();

void advance() {
  Runtime::get().later(run_next);
}

ULONGLONG deadline_in(const std::string& seconds) {
  return ::GetTickCount64() + static_cast<ULONGLONG>(std::strtod(seconds.c_str(), nullptr) * 1000.0);
}

std::string header_lines(const std::wstring& headers) {
  std::string out;
  std::istringstream in(utf8(headers));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += "\nheader " + line;
  }
  return out;
}

void asset(const std::string& uri, const std::string& file) {
  auto& runtime = Runtime::get();
  const auto served = runtime.view->request(wide(uri));
  std::ofstream out(std::filesystem::path(runtime.out_folder) / wide(file), std::ios::binary | std::ios::trunc);
  out.write(served.body.data(), static_cast<std::streamsize>(served.body.size()));
  runtime.record("asset " + uri + " " + std::to_string(served.status) + " " + utf8(served.reason) +
                 header_lines(served.headers));
}

COREWEBVIEW2_PROCESS_FAILED_KIND failure_kind(const std::string& name) {
  if (name == "browser-exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (name == "render-unresponsive") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
}

// The same program, started again with the same environment; the window
// keeps running its loop while it does its work.
void second_start(const std::string& seconds) {
  auto& runtime = Runtime::get();
  wchar_t program[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(program) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  const std::string before = "iconic-before=" + std::string(::IsIconic(runtime.host) ? "1" : "0");
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    runtime.record("second-start not-started " + std::to_string(::GetLastError()));
    advance();
    return;
  }
  ::CloseHandle(started.hThread);
  const ULONGLONG deadline = deadline_in(seconds);
  HANDLE process = started.hProcess;
  runtime.every(50, [process, deadline, before] {
    auto& now = Runtime::get();
    DWORD status = STILL_ACTIVE;
    ::GetExitCodeProcess(process, &status);
    const bool over = ::GetTickCount64() > deadline;
    if (status == STILL_ACTIVE && !over) return;
    // The first window's restoring comes through its own message loop: one
    // more turn of it before looking.
    now.stop_ticks();
    if (over) ::TerminateProcess(process, 99);
    ::CloseHandle(process);
    now.later([status, over, before] {
      auto& after = Runtime::get();
      after.record("second-start " + std::string(over ? "timeout" : "exit=" + std::to_string(status)) + " " +
                   before + " iconic-after=" + (::IsIconic(after.host) ? "1" : "0") +
                   " visible=" + (::IsWindowVisible(after.host) ? "1" : "0") +
                   " foreground=" + (::GetForegroundWindow() == after.host ? "1" : "0"));
      advance();
    });
  });
}

void await(long long id, const std::string& seconds) {
  auto& state = script();
  if (state.answered.contains(id)) {
    advance();
    return;
  }
  state.awaited = id;
  state.deadline = deadline_in(seconds);
  Runtime::get().every(50, [] {
    auto& waiting = script();
    if (waiting.awaited < 0 || ::GetTickCount64() <= waiting.deadline) return;
    Runtime::get().record("timeout " + std::to_string(waiting.awaited));
    waiting.awaited = -1;
    Runtime::get().stop_ticks();
    advance();
  });
}

void run_next() {
  auto& state = script();
  auto& runtime = Runtime::get();
  if (state.next >= state.lines.size()) {
    if (state.next++ == state.lines.size()) runtime.record("script-end");
    return;
  }
  std::istringstream words(state.lines[state.next++]);
  std::string verb, first, rest;
  words >> verb >> first;
  std::getline(words >> std::ws, rest);
  if (verb == "post") {
    runtime.view->post_message(wide(first), wide(rest));
  } else if (verb == "await") {
    await(std::stoll(first), rest.empty() ? "30" : rest);
    return;
  } else if (verb == "asset") {
    asset(first, rest);
  } else if (verb == "navigate") {
    runtime.record("navigation " + first + " cancelled=" +
                   (runtime.view->navigation_cancelled(wide(first), true) ? "1" : "0"));
  } else if (verb == "new-window") {
    runtime.record("new-window " + first + " " + runtime.view->new_window(wide(first)));
  } else if (verb == "process-failed") {
    runtime.record("process-failed " + first);
    runtime.view->process_failed(failure_kind(first));
  } else if (verb == "second-start") {
    second_start(first);
    return;
  } else if (verb == "activate") {
    // Real activations through the system, as Alt+Tab would make them.
    HWND other = ::CreateWindowExW(0, L"STATIC", L"otra", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                   nullptr, nullptr);
    ::SetActiveWindow(other);
    runtime.record(std::string("activated-other ") + (::GetActiveWindow() == other ? "1" : "0"));
    ::SetActiveWindow(runtime.host);
    runtime.record(std::string("activated-window ") + (::GetActiveWindow() == runtime.host ? "1" : "0"));
    ::DestroyWindow(other);
  } else if (verb == "restore") {
    ::ShowWindow(runtime.host, SW_MINIMIZE);
    runtime.record(std::string("minimized ") + (::IsIconic(runtime.host) ? "1" : "0"));
    ::ShowWindow(runtime.host, SW_RESTORE);
    runtime.record(std::string("restored ") + (::IsIconic(runtime.host) ? "0" : "1"));
  } else if (verb == "focus-leaves") {
    focus_leaves_page(first == "previous" ? COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS : COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT);
  } else if (verb == "mark") {
    runtime.record("mark " + first + (rest.empty() ? "" : " " + rest));
  } else {
    runtime.record("unknown-action " + verb);
  }
  advance();
}

}  // namespace

void script_page_loaded() {
  auto& state = script();
  if (state.started) return;
  state.started = true;
  if (const char* path = std::getenv("KY_LOADER_DOUBLE_SCRIPT"); path != nullptr && *path != '\0') {
    std::ifstream in(std::filesystem::path(wide(path)));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() != '#') state.lines.push_back(line);
    }
  }
  Runtime::get().record("script-start " + std::to_string(state.lines.size()));
  advance();
}

void script_message_posted(std::string_view json) {
  auto& state = script();
  // An answer carries its id first: {"id":N,"answer":...}.
  if (!json.starts_with("{\"id\":")) return;
  const long long id = std::strtoll(json.data() + 6, nullptr, 10);
  state.answered.insert(id);
  if (state.awaited != id) return;
  state.awaited = -1;
  Runtime::get().stop_ticks();
  advance();
}

}  // namespace ky::loader_double
