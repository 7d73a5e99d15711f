// A child for the Windows tests of child processes. The first argument picks what it does:
//   command-line      writes its command line (GetCommandLineW) as UTF-8 to standard output
//   arguments ...     writes each argument after this one, as the system's parser splits the
//                     command line, in brackets on a line of its own
//   cwd               writes its working folder
//   env NAME ...      writes the value of each variable named (GetEnvironmentVariableW), or
//                     "unset", joined by '|', and a newline
//   report ...        writes its command line and, on the next line, its working folder to the
//                     file TEST_CHILD_REPORT names (the way a started game is watched)
//   exit CODE         exits with CODE (decimal, or hexadecimal after "0x")
//   echo              copies standard input to standard output, then writes "oops" to standard
//                     error
//   sleep             waits 60 s, then exits 0
//   tunnel ...        as the quick-tunnel tool started as "tunnel --no-autoupdate --url URL":
//                     writes the tool's address banner for https://loop-test.trycloudflare.com
//                     to standard error, writes its process id to the file TEST_CHILD_REPORT
//                     names when that is set, then waits 60 s
//   start-and-vanish PROGRAM
//                     starts "PROGRAM sleep" as a child to end with this one, writes its process
//                     id and ends at once, without running any destructor
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/wide_windows.hpp"

namespace {

using namespace hollimar;

void write(HANDLE out, std::string_view text) {
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string utf8(const wchar_t* text) { return wide::to_utf8_replacing(text); }

// Writes `text` to the file TEST_CHILD_REPORT names; false when it is unset or cannot be written.
bool write_report(std::string_view text) {
  wchar_t report[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"TEST_CHILD_REPORT", report, MAX_PATH) == 0) return false;
  const HANDLE file = ::CreateFileW(report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  write(file, text);
  ::CloseHandle(file);
  return true;
}

std::vector<std::string> arguments() {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> args(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  std::vector<std::string> out;
  for (int i = 0; args && i < count; ++i) out.push_back(utf8(args.get()[i]));
  return out;
}

}  // namespace

int main() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const std::vector<std::string> args = arguments();
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "command-line") {
    write(out, utf8(::GetCommandLineW()));
  } else if (mode == "arguments") {
    for (std::size_t i = 2; i < args.size(); ++i) write(out, "[" + args[i] + "]\n");
  } else if (mode == "env") {
    std::string line;
    for (std::size_t i = 2; i < args.size(); ++i) {
      const std::wstring name = wide::from_utf8_replacing(args[i]);
      wchar_t value[4096] = {};
      const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value, 4096);
      if (i > 2) line += "|";
      line += length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "unset" : utf8(value);
    }
    write(out, line + "\n");
  } else if (mode == "cwd") {
    write(out, file::utf8(std::filesystem::current_path()));
  } else if (mode == "report") {
    if (!write_report(utf8(::GetCommandLineW()) + "\n" +
                      file::utf8(std::filesystem::current_path()))) {
      return 3;
    }
  } else if (mode == "exit" && args.size() > 2) {
    ::ExitProcess(static_cast<UINT>(std::strtoul(args[2].c_str(), nullptr, 0)));
  } else if (mode == "echo") {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      write(out, std::string_view(buffer, n));
    }
    write(::GetStdHandle(STD_ERROR_HANDLE), "oops\n");
  } else if (mode == "sleep") {
    ::Sleep(60'000);
  } else if (mode == "tunnel") {
    if (args.size() != 5 || args[2] != "--no-autoupdate" || args[3] != "--url") return 2;
    write_report(std::to_string(::GetCurrentProcessId()));
    write(::GetStdHandle(STD_ERROR_HANDLE),
          "2026-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...\n"
          "2026-01-01T00:00:00Z INF |  https://loop-test.trycloudflare.com  |\n");
    ::Sleep(60'000);
  } else if (mode == "start-and-vanish" && args.size() > 2) {
    platform::ProcessOptions options;
    options.program = file::path_from_utf8(args[2]);
    options.args = {"sleep"};
    options.stdin_mode = platform::Stdio::null;
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    options.kill_on_drop = true;
    const platform::Child child = platform::Child::spawn(options);
    write(out, std::to_string(child.id()));
    ::ExitProcess(0);
  } else {
    write(::GetStdHandle(STD_ERROR_HANDLE), "test child: unknown mode\n");
    return 2;
  }
  return 0;
}
