#pragma once
// Printing helpers shared by the subcommands.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace ky::kyctl {

inline void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

inline int print_error(std::string_view text, int status = 1) {
  std::fwrite("kyctl: ", 1, 7, stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  return status;
}

}  // namespace ky::kyctl
