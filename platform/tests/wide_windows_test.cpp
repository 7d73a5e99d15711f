// The one converter between UTF-8 and UTF-16 in both modes: strict refuses what is not valid,
// replacing (for paths) puts U+FFFD in its place; valid text converts alike in both.
#include "platform/wide_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "tests/support/printable.hpp"

namespace hollimar::wide {
namespace {

using testsupport::visible;

const std::string FFFD = "\xEF\xBF\xBD";
constexpr wchar_t WIDE_FFFD = 0xFFFD;

TEST(WideTest, ValidTextConvertsAlikeInBothModesBothWays) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},  // an empty text is a text, not a failure
      {"plain", L"plain"},
      {"gr\xC3\xBCn \xE2\x82\xAC", {L'g', L'r', 0x00FC, L'n', L' ', 0x20AC}},
      {"\xF0\x9F\x90\x8E", {0xD83D, 0xDC0E}},              // beyond the BMP: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // all of it, not up to a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.utf8));
    EXPECT_EQ(from_utf8(c.utf8), c.utf16);
    EXPECT_EQ(to_utf8(c.utf16), c.utf8);
    EXPECT_EQ(from_utf8_replacing(c.utf8), c.utf16);
    EXPECT_EQ(to_utf8_replacing(c.utf16), c.utf8);
  }
}

TEST(WideTest, InvalidUtf8IsRefusedOrReplaced) {
  struct Case {
    std::string utf8;
    std::wstring replaced;
  };
  const Case cases[] = {
      {"a\xFFz", {L'a', WIDE_FFFD, L'z'}},
      {"\x80", {WIDE_FFFD}},                // a lone continuation byte
      {"ab\xC3", {L'a', L'b', WIDE_FFFD}},  // cut off at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.utf8));
    EXPECT_EQ(from_utf8(c.utf8), std::nullopt);
    EXPECT_EQ(from_utf8_replacing(c.utf8), c.replaced);
  }
}

TEST(WideTest, LoneSurrogatesAreRefusedOrReplaced) {
  struct Case {
    std::wstring utf16;
    std::string replaced;
  };
  const Case cases[] = {
      {{L'a', 0xD800}, "a" + FFFD},              // a high surrogate at the end
      {{L'a', 0xDC00, L'b'}, "a" + FFFD + "b"},  // a low one alone
      {{0xDC0E, 0xD83D}, FFFD + FFFD},           // a pair the wrong way round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.replaced));
    EXPECT_EQ(to_utf8(c.utf16), std::nullopt);
    EXPECT_EQ(to_utf8_replacing(c.utf16), c.replaced);
  }
}

// The paths' conversions are the replacing ones: a name Windows holds always becomes text, and
// any text names a path.
TEST(WideTest, PathsAlwaysConvert) {
  EXPECT_EQ(file::utf8(std::filesystem::path(std::wstring{L'C', L':', L'\\', 0xD800})),
            "C:\\" + FFFD);
  EXPECT_EQ(file::path_from_utf8("C:\\\xFF").native(),
            (std::wstring{L'C', L':', L'\\', WIDE_FFFD}));
  EXPECT_EQ(file::utf8(std::filesystem::path()), "");
  EXPECT_EQ(file::path_from_utf8(""), std::filesystem::path());
}

// Reserved address space no page backs, so a conversion that read the text would crash.
template <typename Char>
class Reserved {
 public:
  explicit Reserved(std::size_t count)
      : count_(count),
        base_(::VirtualAlloc(nullptr, count * sizeof(Char), MEM_RESERVE, PAGE_NOACCESS)) {}
  ~Reserved() {
    if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
  }
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::basic_string_view<Char> text() const { return {static_cast<const Char*>(base_), count_}; }

 private:
  std::size_t count_;
  void* base_;
};

// The system's calls count in int: a longer text is refused before any of it is read. Cut to an
// int, its size would turn negative, or -1 (read up to a NUL past the end), or small (a piece).
TEST(WideTest, TextTooLongForTheSystemsCallsIsRefused) {
  const std::size_t sizes[] = {std::size_t{INT_MAX} + 1, std::size_t{UINT_MAX},
                               std::size_t{UINT_MAX} + 6};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Reserved<char> bytes(size);
    ASSERT_TRUE(bytes.ok()) << "no address space for the test";
    EXPECT_EQ(from_utf8(bytes.text()), std::nullopt);
    EXPECT_THROW(from_utf8_replacing(bytes.text()), std::length_error);

    const Reserved<wchar_t> units(size);
    ASSERT_TRUE(units.ok()) << "no address space for the test";
    EXPECT_EQ(to_utf8(units.text()), std::nullopt);
    EXPECT_THROW(to_utf8_replacing(units.text()), std::length_error);
  }
}

}  // namespace
}  // namespace hollimar::wide
