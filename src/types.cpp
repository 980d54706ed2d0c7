/*
 * Implements the path, text and UTF-8 helpers declared with the shared value types.
 * VirtualPath::make normalises through lexical_names after a fast is_normal check. lossy_utf8,
 * quoted and is_valid_utf8 all decide validity through utf8_sequence_length, and
 * invalid_prefix_length chooses how many bad bytes one replacement covers.
 */
#include "types.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace brindlex {

// Example: "a/b/../c" yields {a, c}, and "../a" yields {a}, since a ".." with nothing before it is
// dropped. The views point into path, which must outlive the result.
std::vector<std::string_view> lexical_names(std::string_view path) {
  std::vector<std::string_view> names;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return names;
}

std::string u128_to_string(u128 value) {
  if (value == 0) return "0";
  // The largest u128 has 39 decimal digits, so 40 bytes always suffice; digits are written from
  // the end backwards.
  char buf[40];
  int pos = 40;
  while (value != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(buf + pos, buf + 40);
}

Result<VirtualPath> VirtualPath::make(std::string_view text) { return make(std::string(text)); }

bool VirtualPath::is_normal(std::string_view text) {
  if (text.empty() || text.find('\\') != std::string_view::npos) return false;
  if (text == "/") return true;
  // Only one leading slash is removed. A second one leaves an empty first name, so "//a" is not
  // normal.
  if (text.starts_with('/')) text.remove_prefix(1);
  for (;;) {
    const std::size_t slash = text.find('/');
    const std::string_view name = text.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

Result<VirtualPath> VirtualPath::make(std::string&& text) {
  // NUL is checked before the fast path, since is_normal accepts a NUL byte.
  if (holds_nul(text)) return fail(Error::invalid_path("path contains a NUL byte"));
  // Most paths arrive normal already; they are kept as they are.
  if (is_normal(text)) return VirtualPath(std::move(text));
  // Reached only for text that is_normal rejected, which includes the empty string.
  if (text.empty()) return fail(Error::invalid_path("empty path"));
  std::replace(text.begin(), text.end(), '\\', '/');
  // This is decided after backslashes are replaced, so a leading backslash also makes the path
  // absolute.
  const bool absolute = text.front() == '/';

  const std::vector<std::string_view> stack = lexical_names(text);
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (absolute || i > 0) out += '/';
    out += stack[i];
  }
  // An absolute path whose names all cancel, such as "/a/..", becomes "/"; a relative one such as
  // "a/.." fails below.
  if (absolute && out.empty()) out = "/";
  if (out.empty()) return fail(Error::invalid_path("path normalizes to empty"));
  return VirtualPath(std::move(out));
}

std::string SourcePath::display() const { return lossy_utf8(bytes); }

std::string_view to_text(EntryType type) { return type == EntryType::File ? "File" : "Directory"; }

std::string_view to_text(MaterializeStrategy strategy) {
  switch (strategy) {
    case MaterializeStrategy::Reflink: return "reflink";
    case MaterializeStrategy::Symlink: return "symlink";
    case MaterializeStrategy::Virtual: return "virtual";
  }
  // Reached only for a value outside the three enumerators.
  return "reflink";
}

std::expected<MaterializeStrategy, std::string> parse_strategy(std::string_view name) {
  if (name == "reflink") return MaterializeStrategy::Reflink;
  if (name == "symlink") return MaterializeStrategy::Symlink;
  if (name == "virtual") return MaterializeStrategy::Virtual;
  return std::unexpected("unknown strategy '" + std::string(name) +
                         "'; expected reflink, symlink, or virtual");
}

namespace {

// Length of the maximal invalid prefix to replace by one U+FFFD (the longest prefix of a valid
// sequence, at least one byte), matching the usual "substitution of maximal subparts" rule.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  std::size_t k = 1;
  // The second byte must fall in the lead byte's narrowed range; after that, continuation bytes
  // count up to the sequence length. Example: E2 82 at the end gives 2, so both bytes share one
  // U+FFFD. E0 80 gives 1, since 80 is below A0, and the 80 then gets its own replacement.
  if (i + k < s.size() && byte(i + k) >= lo && byte(i + k) <= hi) {
    ++k;
    while (k < len && i + k < s.size() && byte(i + k) >= 0x80 && byte(i + k) <= 0xBF) ++k;
  }
  return k;
}

}  // namespace

// Expects i < s.size(), because s[i] is read unchecked.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values
    // past U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and lone continuation bytes can never start a sequence.
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    // ASCII fast path: if no byte in a 32-byte block (then an 8-byte block) has its high bit set,
    // the whole block is skipped. memcpy avoids unaligned loads.
    if (end - p >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, p, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {
        p += 32;
        continue;
      }
    }
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    // Any non-ASCII byte in a block drops to one sequence check at a time, so the remaining ASCII
    // in that block is stepped byte by byte.
    const std::size_t n = utf8_sequence_length(text, static_cast<std::size_t>(p - begin));
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // This is only a lower bound, since each bad run of bytes becomes three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

std::string quoted(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      // Invalid bytes print as upper-case hex (\xFF), while the control escapes below use lower
      // case.
      out += static_cast<char>(std::toupper(kHex[c >> 4]));
      out += static_cast<char>(std::toupper(kHex[c & 15]));
      ++i;
      continue;
    }
    if (n == 1) {
      const char c = bytes[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // utf8_sequence_length returns 1 for a NUL byte, so it arrives here as ASCII.
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += "\\u{";
            const auto u = static_cast<unsigned char>(c);
            if (u >> 4) out += kHex[u >> 4];
            out += kHex[u & 15];
            out += '}';
          } else {
            out += c;
          }
      }
    } else {
      // Valid multi-byte sequences are copied unescaped.
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace brindlex
