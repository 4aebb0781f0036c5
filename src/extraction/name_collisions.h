#pragma once
// Names that one file system takes for one file. Windows compares names
// without regard to case and may answer to an 8.3 alias (PROGRA~1.TXT) of a
// long name, so a package holding `A.txt` and `a.txt`, a folder `Data` and
// a file `data/x`, or a long name and an alias of it, would leave fewer
// files on disk than its list says, whichever system unpacks it. Such
// packages are refused everywhere, as the names Windows reads otherwise are.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ky::extraction {

class NameCollisions {
 public:
  // Records an entry's path, given by its components. Answers the path of an
  // earlier entry (or of a folder on its way) that the same file system
  // would take for a differently written name on this one's way; nullopt
  // when there is none. The same path written the same way twice is no
  // collision.
  std::optional<std::string> add(std::span<const std::string_view> components);

 private:
  struct Folder {
    std::vector<std::string> long_names;   // names Windows gives an 8.3 alias
    std::vector<std::string> alias_names;  // names shaped like such an alias
  };
  // Each path seen, folded, to the path as first written.
  std::unordered_map<std::string, std::string> spelled_;
  std::unordered_map<std::string, Folder> folders_;
};

// Whether `alias` has the shape of an 8.3 alias Windows may give `name`
// (the first letters of its name, "~", a number, the first three letters of
// its extension).
bool is_short_alias_of(std::string_view alias, std::string_view name);

}  // namespace ky::extraction
