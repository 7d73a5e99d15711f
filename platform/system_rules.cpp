/*
 * Turns path lists, program names and argument vectors into plain strings without asking the
 * system anything. Where a System is passed, it alone picks the branch; the other public functions
 * are for Windows only. PATHEXT goes through the same quote-aware splitter as a Windows PATH, and
 * a command line is built by quoting its arguments one at a time.
 */
#include "platform/system_rules.hpp"

namespace hollimar::platform {

namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> split_windows(std::string_view value) {
  // One entry is open from the start, so an empty value gives one empty entry and "a;" gives "a"
  // and "".
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      // A quote left open makes the rest of the value one entry, semicolons included.
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

std::vector<std::string> split_posix(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    const auto colon = value.find(':', start);
    // "a::b" gives "a", "" and "b"; for the last entry the count is npos, which takes the rest.
    entries.emplace_back(
        value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

}  // namespace

std::vector<std::string> split_path_list(std::string_view value, System system) {
  return system == System::windows ? split_windows(value) : split_posix(value);
}

bool is_absolute_path_text(std::string_view path, System system) {
  if (system == System::posix) return path.starts_with('/');
  if (path.size() >= 2 && is_slash(path[0]) && is_slash(path[1])) return true;
  // The size is checked first, so the three characters read here and below exist.
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive && path[1] == ':' && is_slash(path[2]);
}

std::vector<std::string> windows_program_names(std::string_view name,
                                               std::optional<std::string_view> pathext) {
  // The extension is what follows the last dot of the last component.
  const auto component = name.find_last_of("/\\:");
  const std::string_view file =
      component == std::string_view::npos ? name : name.substr(component + 1);
  const auto dot = file.rfind('.');
  // A dot that ends the name starts no extension: "tool." is still tried as "tool..EXE".
  if (dot != std::string_view::npos && dot + 1 < file.size()) return {std::string(name)};

  const std::string_view extensions =
      pathext && !pathext->empty() ? *pathext : std::string_view(".COM;.EXE;.BAT;.CMD");
  std::vector<std::string> names;
  for (const std::string& extension : split_windows(extensions)) {
    // An empty entry, as in ".EXE;;.BAT", would add the bare name, so it is skipped.
    if (!extension.empty()) names.push_back(std::string(name) + extension);
  }
  return names;
}

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Held back until the next character shows how the run is written: a\"b has one before the
    // quote, so three are written, then the quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a double quote: there each stands for half of itself.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A run at the end stands before the closing quote, so it is doubled or it would escape that
  // quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  // Appended piece by piece: g++ 12 at -O2 misreads `"\"" + std::string(...)` as an overflow.
  std::string line;
  line.reserve(program.size() + 2);
  line.push_back('"');
  line.append(program);
  line.push_back('"');
  for (const std::string& arg : args) {
    line.push_back(' ');
    line += quote_windows_argument(arg);
  }
  return line;
}

}  // namespace hollimar::platform
