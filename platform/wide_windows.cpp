#include "platform/wide_windows.hpp"

#include <windows.h>

#include <limits>
#include <stdexcept>

namespace hollimar::wide {

namespace {

// The system's calls count in int: a longer text cut to an int would be refused, converted in
// part, or (as -1) read up to a NUL past its end.
constexpr std::size_t MAX_SIZE = static_cast<std::size_t>(std::numeric_limits<int>::max());

// One direction in one mode: `measure` gives the size of the result (0 when the system refuses
// the text), `write` fills it.
template <typename Out, typename In, typename Measure, typename Write>
std::optional<Out> convert(In text, Measure measure, Write write) {
  if (text.empty()) return Out();  // the calls take an empty text for an error
  if (text.size() > MAX_SIZE) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int n = measure(text.data(), size);
  if (n <= 0) return std::nullopt;
  Out out(static_cast<std::size_t>(n), typename Out::value_type{});
  write(text.data(), size, out.data(), n);
  return out;
}

// `flags` 0 puts U+FFFD for what is invalid; MB_ERR_INVALID_CHARS refuses it.
std::optional<std::wstring> utf16_of(std::string_view text, DWORD flags) {
  return convert<std::wstring>(
      text,
      [&](const char* in, int size) {
        return ::MultiByteToWideChar(CP_UTF8, flags, in, size, nullptr, 0);
      },
      [&](const char* in, int size, wchar_t* out, int n) {
        ::MultiByteToWideChar(CP_UTF8, flags, in, size, out, n);
      });
}

// `flags` 0 puts U+FFFD for a lone surrogate; WC_ERR_INVALID_CHARS refuses it.
std::optional<std::string> utf8_of(std::wstring_view text, DWORD flags) {
  return convert<std::string>(
      text,
      [&](const wchar_t* in, int size) {
        return ::WideCharToMultiByte(CP_UTF8, flags, in, size, nullptr, 0, nullptr, nullptr);
      },
      [&](const wchar_t* in, int size, char* out, int n) {
        ::WideCharToMultiByte(CP_UTF8, flags, in, size, out, n, nullptr, nullptr);
      });
}

void check_size(std::size_t size) {
  if (size > MAX_SIZE) {
    throw std::length_error("a text too long to convert between UTF-8 and UTF-16");
  }
}

}  // namespace

std::optional<std::wstring> from_utf8(std::string_view text) {
  return utf16_of(text, MB_ERR_INVALID_CHARS);
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  return utf8_of(text, WC_ERR_INVALID_CHARS);
}

// Once the size fits, replacing never fails.
std::wstring from_utf8_replacing(std::string_view text) {
  check_size(text.size());
  return utf16_of(text, 0).value_or(std::wstring());
}

std::string to_utf8_replacing(std::wstring_view text) {
  check_size(text.size());
  return utf8_of(text, 0).value_or(std::string());
}

}  // namespace hollimar::wide
