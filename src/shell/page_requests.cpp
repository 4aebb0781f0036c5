#include "shell/page_requests.h"

#include <string>
#include <thread>
#include <utility>

#include "bridge/dispatcher.h"

namespace ky::shell {

platform::PageRequestHandler page_request_handler(const bridge::CommandTable& table) {
  return [&table](std::string_view request, platform::PageReply reply) {
    // A background command still running when the window closes ends with
    // the process; nothing waits for it.
    const bridge::Spawn detached = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    bridge::dispatch(table, request, std::move(reply), detached);
  };
}

}  // namespace ky::shell
