/*
 * Works on UTF-8 text byte by byte: validating, decoding, trimming, escaping, percent-decoding and
 * cleaning. sequence_at decides where a character or a broken sequence ends, and validation, lossy
 * decoding and next_code_point all rely on it, so they agree on the boundaries. The cleaners share
 * one filter, which first replaces invalid bytes and then keeps characters by a predicate up to a
 * limit. escape and cut_for_log read the same constant table, so the cut measures what escape
 * writes. The trim functions return views into their argument, which must outlive the result.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <array>

#include "base/error.hpp"

namespace hollimar::text {

namespace {

// Length of the valid UTF-8 sequence at `pos`, or the length of the maximal invalid
// subsequence as a negative number (at least -1).
int sequence_at(std::string_view s, std::size_t pos) {
  // The first byte is read without a check, so pos must be less than s.size(). Bytes are compared
  // as unsigned because char may be signed, and C3 would then be negative.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) return 1;
  int need;
  // These bound the second byte; later bytes may be 80 to BF. After E0 and F0 the lower bound
  // rises to rule out overlong forms, after ED the upper one falls to rule out surrogates, and
  // after F4 it falls to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 upwards can't start a sequence, so one byte is skipped.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // At this point i bytes have matched, and -i skips just those. In E2 82 61 the byte 61 fails
    // at i = 2, so the result is -2 and the letter a is read next. A cut-off F0 9F 90 gives -3.
    if (pos + static_cast<std::size_t>(i) >= s.size()) return -i;
    const unsigned char n = b(pos + static_cast<std::size_t>(i));
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (n < l || n > h) return -i;
  }
  return need + 1;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const int n = sequence_at(bytes, pos);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // A starting size, not a bound: one invalid byte grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A run of plain ASCII is copied whole.
    std::size_t end = pos;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
    if (end > pos) {
      out.append(bytes.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // The result is never 0, so each pass moves pos forward and the loop ends.
    const int n = sequence_at(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append(REPLACEMENT);
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  return decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// This is Unicode's White_Space set. The zero-width space U+200B and the byte order mark U+FEFF
// are not in it, so trimming leaves them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Needs pos < s.size() and moves pos by at least one byte, so loops over it end. A real U+FFFD and
// an invalid sequence give the same value; a caller that must tell them apart has to check
// is_valid_utf8.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // Any input is safe: an invalid sequence reads as U+FFFD and is skipped whole.
  const int n = sequence_at(s, pos);
  if (n < 0) {
    pos += static_cast<std::size_t>(-n);
    return 0xFFFD;
  }
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
  };
  char32_t r;
  switch (n) {
    case 1:
      r = b(0);
      break;
    case 2:
      r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign. sequence_at has already
      // checked the bytes, so masking off the marker bits is enough.
      r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      r = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += static_cast<std::size_t>(n);
  return r;
}

// Does not check c: a surrogate or a value above U+10FFFF would give bytes that is_valid_utf8
// refuses. U+00E4 takes the two-byte branch and becomes C3 A4.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Counts the bytes that are not continuation bytes, which equals the number of characters for
// valid UTF-8. A stray 80 counts as none, although decode_lossy would make it one character.
std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Reads through a copy, because next_code_point moves past the character and pos must stay in
    // front of the first one that is not white space.
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t pos = 0, end = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    // For "a b " end becomes 1 after a and 3 after b, and the last space leaves it at 3. With
    // nothing but white space it stays 0 and the result is empty.
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

// What `escape` writes for each byte: the byte itself, or its escape. The one table of escapes,
// so that the log's cut (`cut_for_log`) measures exactly what the log writes.
class ByteEscapes {
 public:
  constexpr ByteEscapes() {
    for (unsigned c = 0; c < 256; ++c) {
      switch (c) {
        case '"':
          set(c, "\\\"");
          break;
        case '\\':
          set(c, "\\\\");
          break;
        case '\n':
          set(c, "\\n");
          break;
        case '\r':
          set(c, "\\r");
          break;
        case '\t':
          set(c, "\\t");
          break;
        case '\0':
          set(c, "\\0");
          break;
        default:
          // Bytes from 80 upwards stand for themselves, so UTF-8 characters pass through whole,
          // and so do C1 controls.
          if (c < 0x20 || c == 0x7F) {
            set_code(c);
          } else {
            text_[c][0] = static_cast<char>(c);
            size_[c] = 1;
          }
      }
    }
  }

  // The view points into the table and carries its own length, as the entries have no terminator.
  constexpr std::string_view of(unsigned char c) const { return {text_[c].data(), size_[c]}; }

 private:
  static constexpr std::size_t LONGEST = 6;  // \u{7f}

  constexpr void set(unsigned c, std::string_view escaped) {
    for (std::size_t i = 0; i < escaped.size(); ++i) text_[c][i] = escaped[i];
    size_[c] = static_cast<unsigned char>(escaped.size());
  }

  // \u{hex}, lower-case and without leading zeros.
  constexpr void set_code(unsigned c) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::array<char, LONGEST> out{'\\', 'u', '{'};
    std::size_t n = 3;
    if (c >= 0x10) out[n++] = DIGITS[c >> 4];
    out[n++] = DIGITS[c & 0xF];
    out[n++] = '}';
    set(c, std::string_view(out.data(), n));
  }

  std::array<std::array<char, LONGEST>, 256> text_{};
  std::array<unsigned char, 256> size_{};
};

// Built at compile time, so it is ready even during static initialisation, and an escape longer
// than LONGEST would stop the build.
constexpr ByteEscapes ESCAPES;

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Looks at single bytes and not at validity, so invalid UTF-8 comes out as it went in.
  for (char ch : text) out += ESCAPES.of(static_cast<unsigned char>(ch));
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  out += escape(text);
  out += '"';
  return out;
}

std::string json_string(std::string_view text) {
  // Checked first because the loop copies bytes from 80 upwards as they are.
  if (!is_valid_utf8(text)) throw error::Error("text is not valid UTF-8");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain ranges do not depend on the locale, and no byte of a multi-byte character falls within
    // them.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// 0 is a real digit value, so callers must test for >= 0, not for non-zero.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_escapes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  // Skipping the two digits means a decoded byte is not decoded again: %2541 gives %41. A percent
  // sign without two hex digits is copied and reading goes on after it. The result can hold any
  // byte, zero and invalid UTF-8 included.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::string form_decode(std::string_view text) { return decode_escapes(text, true); }

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    // The text is split before it is decoded, so an encoded & or = stays inside its name or value.
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // The last piece has no &, and npos + 1 would wrap to 0 and hand back the same text for ever;
    // an empty view ends the loop.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    // The first = divides the piece: a=b=c gives a and b=c. Repeated names stay as separate pairs,
    // in order.
    const auto eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                            ? std::string()
                                                            : form_decode(pair.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace hollimar::text

// ---- cleaners for outside texts ----

namespace hollimar::text {

namespace {

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Keeps the characters for which `keep` holds, at most `limit` of them. Text that is not
// valid UTF-8 is decoded with replacement characters first.
template <typename Keep>
std::string filter(std::string_view text, std::size_t limit, Keep keep) {
  // Declared out here because text may come to point into it and is read until the end.
  std::string decoded;
  if (!is_valid_utf8(text)) {
    decoded = decode_lossy(text);
    text = decoded;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      // A run of plain ASCII that is kept is copied whole; one that is not is passed over.
      std::size_t end = pos;
      while (end < text.size() && end - pos < limit - kept &&
             static_cast<unsigned char>(text[end]) < 0x80 &&
             keep(static_cast<char32_t>(static_cast<unsigned char>(text[end])))) {
        ++end;
      }
      // The outer loop guarantees limit - kept is at least 1, so an empty run can only mean that
      // keep refused this byte.
      if (end == pos) {
        ++pos;
        continue;
      }
      out.append(text.substr(pos, end - pos));
      kept += end - pos;
      pos = end;
      continue;
    }
    // The text is valid UTF-8 here: a kept character is copied as it stands.
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (!keep(c)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  return out;
}

// The largest size_t, which the count of kept characters can't reach before the text ends.
constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

}  // namespace

// Keeps every character, but filter still turns invalid bytes into U+FFFD.
std::string first_chars(std::string_view text, std::size_t limit) {
  return filter(text, limit, [](char32_t) { return true; });
}

std::string strip_controls(std::string_view text, std::size_t limit) {
  return filter(text, limit, [](char32_t c) { return !is_control(c); });
}

std::string cut_for_log(std::string_view text, std::size_t limit) {
  // Measured as the log writes it: a control character is five or six bytes there.
  std::size_t end = 0;
  for (std::size_t written = 0; end < text.size(); ++end) {
    written += ESCAPES.of(static_cast<unsigned char>(text[end])).size();
    // Leaves end on the first byte whose escape would cross the limit. The note about left-out
    // bytes comes on top of the limit.
    if (written > limit) break;
  }
  // Also guards the loop below, which reads text[end].
  if (end == text.size()) return std::string(text);
  // Back to the first byte of the character the cut falls in (UTF-8 has at most three more).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) {
    // With a limit of 4, a and a four-byte character stop at end = 4; three steps back give 1, so
    // the character is left out whole. The bound of three keeps a long run of stray continuation
    // bytes from being given up entirely.
    --end;
  }
  const std::size_t left_out = text.size() - end;
  return fmt::format("{}… ({} {} left out)", text.substr(0, end), left_out,
                     left_out == 1 ? "byte" : "bytes");
}

// Drops what json_string would have to escape, so the result can stand between quotes unchanged.
std::string clean_json_text(std::string_view text) {
  return filter(text, NO_LIMIT,
                [](char32_t c) { return !is_control(c) && c != U'"' && c != U'\\'; });
}

// Removes the angle brackets but not the tag's name: <b>bold</b> becomes bbold/b.
std::string strip_markup(std::string_view text) {
  return filter(text, NO_LIMIT,
                [](char32_t c) { return !is_control(c) && c != U'<' && c != U'>'; });
}

bool is_blank(std::string_view text) {
  std::string decoded;
  if (!is_valid_utf8(text)) {
    decoded = decode_lossy(text);
    text = decoded;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Invalid bytes arrive as U+FFFD, which is not white space, so they make a text non-blank. An
    // empty text never gets here and counts as blank.
    if (!is_white_space(next_code_point(text, pos))) return false;
  }
  return true;
}

}  // namespace hollimar::text
