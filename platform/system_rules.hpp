// How each system splits its search path, tells an absolute path, names a program and builds a
// command line, as plain text rules that both builds compile: the Windows rules are tested on
// Linux too, and the platform layer applies the rules of the system it runs on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollimar::platform {

enum class System { posix, windows };

#ifdef _WIN32
inline constexpr System THIS_SYSTEM = System::windows;
#else
inline constexpr System THIS_SYSTEM = System::posix;
#endif

// The entries of a search path list (PATH), in order, empty ones kept. POSIX: split at ":".
// Windows: split at ";" outside double quotes; a double quote starts or ends a quoted part and
// is dropped, so "C:\a;b" is one entry.
std::vector<std::string> split_path_list(std::string_view value, System system = THIS_SYSTEM);

// Whether a path names the same file from any working folder. POSIX: it starts with "/".
// Windows: a drive letter, ":" and a slash of either kind ("C:\x"), or two slashes (a share or
// device path); "C:x" and "\x" depend on the current drive's folder and are not.
bool is_absolute_path_text(std::string_view path, System system = THIS_SYSTEM);

// The file names a program name is tried as in each folder on Windows: the name as it is when it
// has an extension, else the name with each extension of PATHEXT in order (";"-separated; when
// unset or empty ".COM;.EXE;.BAT;.CMD").
std::vector<std::string> windows_program_names(std::string_view name,
                                               std::optional<std::string_view> pathext);

// One argument written so that a Windows program's start-up code (CommandLineToArgvW's rules)
// reads it back unchanged: as it is when it has no space, tab, line feed, vertical tab or double
// quote and is not empty; else in double quotes, with each double quote and the backslashes
// before it (or before the closing quote) escaped by backslashes.
std::string quote_windows_argument(std::string_view arg);

// A Windows command line from an argument vector: the program in double quotes (a file name
// holds none, and the first word is read up to the next quote, not by the escaping rules), then
// each argument quoted as needed after a space.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace hollimar::platform
