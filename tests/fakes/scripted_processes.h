#pragma once
// The running processes a test makes up: each with its program's path and
// whether the system lets us end it (one running as administrator does
// not). Records what was ended and each wait for an end, with its limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "common/path_key.h"
#include "platform/processes.h"

namespace ky::test {

class ScriptedEndings final : public platform::Processes {
 public:
  struct Process {
    std::filesystem::path image;
    bool may_end = true;
  };
  std::vector<Process> processes;
  std::vector<std::uint32_t> terminated;
  std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> waits;

  Outcome<std::vector<platform::ProcessEntry>> snapshot() override {
    std::vector<platform::ProcessEntry> entries;
    for (std::uint32_t id = 0; id < processes.size(); ++id) {
      // The snapshot names a program by its file name, whichever separator
      // the made-up path uses.
      const std::string image = path_to_utf8_lossy(processes[id].image);
      entries.push_back({id, image.substr(image.find_last_of("/\\") + 1)});
    }
    return entries;
  }
  Outcome<std::unique_ptr<platform::OpenedProcess>> open(std::uint32_t id) override {
    return std::make_unique<Opened>(*this, id);
  }

 private:
  class Opened final : public platform::OpenedProcess {
   public:
    Opened(ScriptedEndings& owner, std::uint32_t id) : owner_(owner), id_(id) {}
    Outcome<std::filesystem::path> image_path() override { return owner_.processes[id_].image; }
    Outcome<bool> terminate(std::uint32_t) override {
      if (!owner_.processes[id_].may_end) return false;
      owner_.terminated.push_back(id_);
      return true;
    }
    Outcome<bool> wait_for_exit(std::chrono::milliseconds limit) override {
      owner_.waits.emplace_back(id_, limit);
      return true;
    }

   private:
    ScriptedEndings& owner_;
    std::uint32_t id_;
  };
};

}  // namespace ky::test
