/*
 * Escapes a text byte by byte into visible ASCII.
 */
#include "tests/support/printable.hpp"

namespace hollimar::testsupport {

std::string visible(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The range starts after the space, so a space becomes \x20 and a newline \x0A.
    if (c >= 0x21 && c < 0x7F && ch != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out.empty() ? "(empty)" : out;
}

}  // namespace hollimar::testsupport
