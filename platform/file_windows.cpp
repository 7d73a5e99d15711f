// Paths and files on Windows: names are UTF-16, converted whole and never refused (the C
// library's narrow calls would use the system's code page), and files are opened through
// CreateFileW so they can be shared as on Linux.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string_view>

#include "platform/file.hpp"
#include "platform/wide_windows.hpp"

namespace hollimar::file {

std::string utf8(const std::filesystem::path& path) {
  return wide::to_utf8_replacing(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(wide::from_utf8_replacing(text));
}

// Several Windows codes fold into one errno value, so the way back is not unique: a sharing
// violation and a write-protected disk both become EACCES. A result of 0 means no match, and a
// caller has to choose its own fallback, as open does with EIO.
int errno_of_system_error(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    default:
      return 0;
  }
}

// Translates the mode three times, for CreateFileW, for the descriptor and for the stream, and the
// three must agree. For example, "w+x" gives read and write access with CREATE_NEW, _O_RDWR, and
// "w+b". The 'x' is left out of c_mode because the file has already been created by then.
std::FILE* open(const std::filesystem::path& path, const char* mode) {
  const std::string_view m(mode);
  const bool plus = m.find('+') != std::string_view::npos;
  const bool exclusive = m.find('x') != std::string_view::npos;
  DWORD access = 0;
  DWORD disposition = 0;
  // Binary whatever the mode says, so line ends pass through unchanged even without a "b".
  int flags = _O_BINARY;
  std::string c_mode;
  switch (m.empty() ? '\0' : m.front()) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags |= plus ? _O_RDWR : _O_RDONLY;
      c_mode = plus ? "r+b" : "rb";
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
      flags |= plus ? _O_RDWR : _O_WRONLY;
      c_mode = plus ? "w+b" : "wb";
      break;
    case 'a':
      // Appending: every write goes to the end, as O_APPEND does.
      access = FILE_APPEND_DATA | (plus ? GENERIC_READ : 0);
      disposition = exclusive ? CREATE_NEW : OPEN_ALWAYS;
      flags |= _O_APPEND | (plus ? _O_RDWR : _O_WRONLY);
      c_mode = plus ? "a+b" : "ab";
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  // No security attributes: no child process inherits the handle.
  HANDLE handle =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const int code = errno_of_system_error(::GetLastError());
    errno = code != 0 ? code : EIO;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  // Until this call succeeds the handle is ours to close. Afterwards the descriptor owns it, so
  // the later failure path closes only the descriptor; closing both would close the handle twice.
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, c_mode.c_str());
  if (file == nullptr) {
    // Closing may change errno, so the reason _fdopen failed is kept across it.
    const int err = errno;
    ::_close(fd);
    errno = err;
  }
  return file;
}

}  // namespace hollimar::file
