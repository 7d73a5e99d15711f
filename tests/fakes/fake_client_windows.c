/* The stand-in for the game client in the Windows end-to-end tests. The folder check takes only
 * a 32-bit program, so this one is plain C built for i686 (see tests/CMakeLists.txt), started by
 * the program under test itself, without a runner; a window program like the game, so the
 * console's Ctrl+C never reaches it. It writes to the file FAKE_CLIENT_REPORT
 * names, one "key=value" line each: its raw command line ("command_line", GetCommandLineW), the
 * arguments as the game splits that line ("arg": the program, unquoted, then each run of
 * characters between spaces) and its working folder ("cwd"), all as UTF-8. Then, when
 * FAKE_CLIENT_HOLD is set, it waits (60 s at most) for that file to exist, and it exits with
 * FAKE_CLIENT_EXIT (decimal, or hexadecimal after "0x"; default 0). */
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

/* A variable's value, or NULL when it is not set (or longer than the buffer). */
static const wchar_t *variable(const wchar_t *name, wchar_t *buffer, DWORD size) {
  const DWORD length = GetEnvironmentVariableW(name, buffer, size);
  return length == 0 || length >= size ? NULL : buffer;
}

static void write_utf8(HANDLE file, const wchar_t *text, int length) {
  char buffer[65536];
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text, length, buffer, (int)sizeof buffer, NULL, NULL);
  DWORD written = 0;
  if (bytes > 0) WriteFile(file, buffer, (DWORD)bytes, &written, NULL);
}

static void write_line(HANDLE file, const char *key, const wchar_t *value, int length) {
  DWORD written = 0;
  WriteFile(file, key, (DWORD)strlen(key), &written, NULL);
  WriteFile(file, "=", 1, &written, NULL);
  write_utf8(file, value, length);
  WriteFile(file, "\n", 1, &written, NULL);
}

static void report(const wchar_t *path) {
  const HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) ExitProcess(100);

  const wchar_t *line = GetCommandLineW();
  write_line(file, "command_line", line, (int)wcslen(line));

  /* The program: up to the closing quote when the line starts with one, else the first space. */
  const wchar_t *p = line;
  if (*p == L'"') {
    const wchar_t *end = wcschr(p + 1, L'"');
    if (end == NULL) end = p + wcslen(p);
    write_line(file, "arg", p + 1, (int)(end - p - 1));
    p = *end == L'"' ? end + 1 : end;
  } else {
    const wchar_t *end = wcschr(p, L' ');
    if (end == NULL) end = p + wcslen(p);
    write_line(file, "arg", p, (int)(end - p));
    p = end;
  }
  /* The arguments: split on spaces only, as the game does. */
  while (*p != L'\0') {
    while (*p == L' ') ++p;
    if (*p == L'\0') break;
    const wchar_t *end = wcschr(p, L' ');
    if (end == NULL) end = p + wcslen(p);
    write_line(file, "arg", p, (int)(end - p));
    p = end;
  }

  wchar_t cwd[MAX_PATH * 4];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  if (length == 0 || length >= MAX_PATH * 4) ExitProcess(101);
  write_line(file, "cwd", cwd, (int)length);
  CloseHandle(file);
}

int main(void) {
  wchar_t buffer[MAX_PATH * 4];
  const wchar_t *path = variable(L"FAKE_CLIENT_REPORT", buffer, MAX_PATH * 4);
  if (path != NULL) report(path);

  const wchar_t *hold = variable(L"FAKE_CLIENT_HOLD", buffer, MAX_PATH * 4);
  for (int i = 0; hold != NULL && i < 3000; ++i) {
    if (GetFileAttributesW(hold) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }

  const wchar_t *code = variable(L"FAKE_CLIENT_EXIT", buffer, MAX_PATH * 4);
  ExitProcess(code == NULL ? 0 : (UINT)wcstoul(code, NULL, 0));
}
