#pragma once
// Reads a folder's secure log back, for support staff. The installer itself
// never reads its log; this is the matching unprotect side, run under the
// same user account.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "platform/data_protection.h"

namespace ky::securelog {

struct LogEntry {
  std::string text;                   // the record's text, invalid UTF-8 replaced
  std::optional<std::string> damage;  // why the record could not be read back (text then empty)
};

// Every record of the folder's log, in order. A record that does not decrypt
// is marked and reading goes on with the next; a record cut short, or one
// whose length no writer could have written, is marked and ends the list,
// since nothing after it can be framed. Errors: the log cannot be opened or
// read, or it does not begin with our header. An empty file has no records.
Outcome<std::vector<LogEntry>> read_secure_log(const std::filesystem::path& folder,
                                               platform::DataProtection& protection);
Outcome<std::vector<LogEntry>> read_secure_log(const std::filesystem::path& folder);

}  // namespace ky::securelog
