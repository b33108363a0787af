/*
 * Returns the contents of files built into the program, matched by exact name after the name's
 * form is checked.
 */
#include "management/rest_embedded_files.h"

#include <string>

namespace management {

bool IsValidTreePath(std::string_view name) {
  if (name == ".")
    return true;
  if (name.empty())
    return false;
  // "a/b.js" passes, while "/a", "a//b", "a/" and "./a" fail because one element is empty or ".".
  for (;;) {
    const auto slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..")
      return false;
    if (slash == std::string_view::npos)
      return true;
    name.remove_prefix(slash + 1);
  }
}

base::Result<std::string_view> EmbeddedFileTree::ReadFile(std::string_view name) const {
  if (!IsValidTreePath(name))
    return base::Error("open " + std::string(name) + ": invalid argument");
  // The lookup is a linear scan with an exact comparison; the returned view points into the
  // embedded bytes.
  for (const auto& file : files_) {
    if (name == file.path)
      return std::string_view(reinterpret_cast<const char*>(file.data), file.size);
  }
  return base::Error("open " + std::string(name) + ": file does not exist");
}

}  // namespace management
