#include "manifest.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

#include "buffer.hpp"
#include "events.hpp"
#include "fs.hpp"
#include "owner.hpp"
#include "workers.hpp"

namespace brindlex::manifest {

namespace {

constexpr std::string_view kTarget = "brindlex::manifest";
// A save streams the text in chunks of this size: small enough to stay in cache while it is
// written out, large enough that the write calls cost nothing next to it.
constexpr std::size_t kSaveChunk = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Writer

// Two-digit pairs "00".."99", for formatting integers two digits per step.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of `v` ending just before `end`; returns the first digit.
char* format_u64_backwards(std::uint64_t v, char* end) {
  char* p = end;
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (v >= 10) {
    const auto pair = static_cast<std::size_t>(v) * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// Bytes that cannot be copied into a JSON string as they stand: controls, '"', '\\' and the start of
// any multi-byte sequence (which must be checked to be UTF-8).
constexpr std::array<bool, 256> make_special_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}
constexpr std::array<bool, 256> kSpecial = make_special_table();

// The text is built in a buffer with a raw cursor; `need` makes room before each bounded write so
// that the hot loop never checks capacity per byte. With a sink the buffer is one fixed chunk,
// handed to the sink whenever it fills: a save streams the document into its file and never holds
// all of it (a million entries make 300 MB of text). Without one the buffer grows to the whole text.
class Writer {
 public:
  using Sink = std::function<Result<void>(std::string_view)>;

  explicit Writer(std::size_t estimate) { grow(estimate < 128 ? 128 : estimate); }
  Writer(std::size_t chunk, Sink sink) : sink_(std::move(sink)) { grow(chunk); }

  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    if (sink_) {
      drain();
      if (buf_.size() >= n) return;
    }
    grow(std::max(buf_.size() * 2, used() + n));
  }

  template <std::size_t N>
  void lit(const char (&s)[N]) {
    need(N - 1);
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }

  void write_u64(std::uint64_t v) {
    need(20);
    char tmp[20];
    char* first = format_u64_backwards(v, tmp + sizeof tmp);
    const auto n = static_cast<std::size_t>(tmp + sizeof tmp - first);
    std::memcpy(p_, first, n);
    p_ += n;
  }

  void write_u128(u128 v) {
    if (v <= UINT64_MAX) return write_u64(static_cast<std::uint64_t>(v));
    // Split into 19-digit chunks: the low chunks are zero-padded.
    constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ull;
    char tmp[40];
    char* end = tmp + sizeof tmp;
    char* p = end;
    while (v > UINT64_MAX) {
      const auto low = static_cast<std::uint64_t>(v % kChunk);
      v /= kChunk;
      char* first = format_u64_backwards(low, p);
      while (p - first < 19) *--first = '0';
      p = first;
    }
    p = format_u64_backwards(static_cast<std::uint64_t>(v), p);
    const auto n = static_cast<std::size_t>(end - p);
    need(n);
    std::memcpy(p_, p, n);
    p_ += n;
  }

  // A JSON string; false when `s` is not UTF-8 (the output is then unusable).
  bool str(std::string_view s) {
    need(s.size() * 6 + 2);  // worst case: every byte a \u00XX escape
    *p_++ = '"';
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = in + s.size();
    while (in < end) {
      const auto* run = in;
      while (in < end && !kSpecial[*in]) ++in;
      std::memcpy(p_, run, static_cast<std::size_t>(in - run));
      p_ += in - run;
      if (in == end) break;
      const unsigned char c = *in;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(s, static_cast<std::size_t>(in - reinterpret_cast<const unsigned char*>(s.data())));
        if (n == 0) return false;
        std::memcpy(p_, in, n);
        p_ += n;
        in += n;
        continue;
      }
      *p_++ = '\\';
      switch (c) {
        case '"': *p_++ = '"'; break;
        case '\\': *p_++ = '\\'; break;
        case '\b': *p_++ = 'b'; break;
        case '\f': *p_++ = 'f'; break;
        case '\n': *p_++ = 'n'; break;
        case '\r': *p_++ = 'r'; break;
        case '\t': *p_++ = 't'; break;
        default:
          *p_++ = 'u';
          *p_++ = '0';
          *p_++ = '0';
          *p_++ = "0123456789abcdef"[c >> 4];
          *p_++ = "0123456789abcdef"[c & 0xF];
      }
      ++in;
    }
    *p_++ = '"';
    return true;
  }

  void boolean(bool b) {
    if (b) {
      lit("true");
    } else {
      lit("false");
    }
  }

  // One content-hash number on its own line at the hash's element level.
  void hash_byte(std::uint8_t b, bool last) {
    need(16);
    std::memcpy(p_, "        ", 8);
    p_ += 8;
    if (b >= 100) {
      *p_++ = static_cast<char>('0' + b / 100);
      *p_++ = kDigitPairs[(b % 100) * 2];
      *p_++ = kDigitPairs[(b % 100) * 2 + 1];
    } else if (b >= 10) {
      *p_++ = kDigitPairs[b * 2];
      *p_++ = kDigitPairs[b * 2 + 1];
    } else {
      *p_++ = static_cast<char>('0' + b);
    }
    if (!last) *p_++ = ',';
    *p_++ = '\n';
  }

  std::string finish() && {
    buf_.resize(used());
    return std::move(buf_);
  }

  // The sink's end of the text: what is left goes to it; the bytes written in all, or the first
  // error of the sink (after which the rest of the text was dropped).
  Result<std::uint64_t> finish_streaming() && {
    drain();
    if (error_) return fail(std::move(*error_));
    return written_;
  }

 private:
  std::size_t used() const { return buf_.empty() ? 0 : static_cast<std::size_t>(p_ - buf_.data()); }

  void drain() {
    const std::size_t n = used();
    if (n != 0 && !error_) {
      if (auto r = sink_(std::string_view(buf_.data(), n)); !r) error_ = std::move(r.error());
    }
    written_ += n;
    p_ = buf_.data();
  }

  // Moves the text into a fresh buffer of `capacity` bytes whose tail is left uninitialised: it is
  // only ever written before being read.
  void grow(std::size_t capacity) {
    const std::size_t kept = used();
    std::string next = fresh_buffer(capacity, [&](char* d) { std::memcpy(d, buf_.data(), kept); });
    buf_ = std::move(next);
    p_ = buf_.data() + kept;
    end_ = buf_.data() + buf_.size();
  }

  std::string buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  Sink sink_;
  std::optional<Error> error_;
  std::uint64_t written_ = 0;
};

std::size_t estimate_size(const Manifest& m) {
  std::size_t n = 256;
  for (const SourceRoot& r : m.source_roots) n += 96 + r.source_path.bytes.size() + r.virtual_mount.text().size();
  for (const CatalogEntry& e : m.entries) {
    n += 256 + e.virtual_path.text().size() + e.source_path.bytes.size();
    if (e.content_hash) n += 32 * 13;
  }
  return n;
}

bool write_source_root(Writer& w, const SourceRoot& r) {
  w.lit("    {\n      \"source_path\": ");
  if (!w.str(r.source_path.bytes)) return false;
  w.lit(",\n      \"virtual_mount\": ");
  if (!w.str(r.virtual_mount.text())) return false;
  w.lit(",\n      \"recursive\": ");
  w.boolean(r.recursive);
  w.lit("\n    }");
  return true;
}

bool write_entry(Writer& w, const CatalogEntry& e) {
  w.lit("    {\n      \"virtual_path\": ");
  if (!w.str(e.virtual_path.text())) return false;
  w.lit(",\n      \"source_path\": ");
  if (!w.str(e.source_path.bytes)) return false;
  if (e.content_hash) {
    w.lit(",\n      \"content_hash\": [\n");
    const ContentHash& h = *e.content_hash;
    for (std::size_t i = 0; i < h.size(); ++i) w.hash_byte(h[i], i + 1 == h.size());
    w.lit("      ],\n      \"metadata\": {\n        \"mtime_ns\": ");
  } else {
    w.lit(",\n      \"content_hash\": null,\n      \"metadata\": {\n        \"mtime_ns\": ");
  }
  w.write_u128(e.metadata.mtime_ns);
  w.lit(",\n        \"size_bytes\": ");
  w.write_u64(e.metadata.size_bytes);
  if (e.metadata.entry_type == EntryType::File) {
    w.lit(",\n        \"entry_type\": \"File\"\n      },\n      \"materialized\": ");
  } else {
    w.lit(",\n        \"entry_type\": \"Directory\"\n      },\n      \"materialized\": ");
  }
  w.boolean(e.materialized);
  w.lit("\n    }");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

// What a record looks like to the reader: its description in messages and its keys in table order.
struct RecordShape {
  std::string_view description;  // "struct Manifest"
  const std::string_view* keys;
  std::size_t count;
  std::uint32_t required;  // bit i set: key i must be present in the object form
};

constexpr std::string_view kManifestKeys[] = {"version", "created_at_epoch_secs", "updated_at_epoch_secs",
                                              "strategy", "source_roots", "entries"};
constexpr std::string_view kRootKeys[] = {"source_path", "virtual_mount", "recursive"};
constexpr std::string_view kEntryKeys[] = {"virtual_path", "source_path", "content_hash", "metadata",
                                           "materialized"};
constexpr std::string_view kMetadataKeys[] = {"mtime_ns", "size_bytes", "entry_type"};

constexpr RecordShape kManifestShape{"struct Manifest", kManifestKeys, 6, 0b110111};
constexpr RecordShape kRootShape{"struct SourceRoot", kRootKeys, 3, 0b111};
constexpr RecordShape kEntryShape{"struct CatalogEntry", kEntryKeys, 5, 0b11011};
constexpr RecordShape kMetadataShape{"struct SourceMetadata", kMetadataKeys, 3, 0b111};

constexpr std::string_view kHashExpectation = "an array of 32 bytes";

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The first '"', '\\' or control character at or after `p`, eight bytes per step while there is
// none (the classic has-zero-byte and has-less-than tests, exact as yes/no answers).
const char* find_string_special(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    const std::uint64_t w = load8(p);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t hits =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
    if ((hits & kHighs) != 0) break;
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A single-pass reader over UTF-8 text. Every parse function returns false after recording the
// first error (message and the offending position); the caller then stops.
class Reader {
 public:
  // With `entry_count`, the entries are read and checked one at a time into one scratch entry and
  // only counted there; the manifest's list stays empty.
  explicit Reader(std::string_view text, std::uint64_t* entry_count = nullptr)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), entry_count_(entry_count) {}
  // A reader of the same text starting at `at`, for a second thread.
  Reader(const Reader& first, const char* at) : begin_(first.begin_), p_(at), end_(first.end_) {}

  bool read_document(Manifest& out) {
    skip_ws();
    if (!read_manifest(out, 1)) return false;
    skip_ws();
    if (p_ != end_) return error(p_, "trailing characters");
    return true;
  }

  // The recorded error with its 1-based line and column (columns count characters).
  std::string error_text() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    std::size_t column = 1;
    for (const char* q = line_start; q < error_at_; ++q) {
      if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) ++column;
    }
    return error_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

 private:
  // ----- errors

  bool error(const char* at, std::string message) {
    error_at_ = at;
    error_ = std::move(message);
    return false;
  }

  bool eof_error(std::string_view what) { return error(end_, "EOF while parsing " + std::string(what)); }

  // Names the JSON kind of the value at p_ for type errors, after checking that a literal is spelled
  // right (so "nul" is reported as malformed, not as a null of the wrong type).
  bool type_error(std::string_view expected) {
    if (p_ == end_) return eof_error("a value");
    const char* at = p_;
    std::string_view found;
    switch (*p_) {
      case '"': found = "string"; break;
      case '{': found = "map"; break;
      case '[': found = "sequence"; break;
      case 't':
      case 'f':
        if (!skip_literal()) return false;
        found = *at == 't' ? "boolean `true`" : "boolean `false`";
        break;
      case 'n':
        if (!skip_literal()) return false;
        found = "null";
        break;
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          found = "number";
          break;
        }
        return error(p_, "expected value");
    }
    return error(at, "invalid type: " + std::string(found) + ", expected " + std::string(expected));
  }

  // ----- lexical layer

  // The writer indents by runs of spaces; skip them eight at a time.
  [[gnu::always_inline]] void skip_ws() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ') {
        while (end_ - p_ >= 8 && load8(p_) == 0x2020202020202020ull) p_ += 8;
        while (p_ != end_ && *p_ == ' ') ++p_;
      } else if (c == '\n' || c == '\r' || c == '\t') {
        ++p_;
      } else {
        return;
      }
    }
  }

  // Consumes `c` after optional whitespace.
  bool eat(char c) {
    skip_ws();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // true, false or null at p_.
  bool skip_literal() {
    const std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
    for (char c : word) {
      if (p_ == end_) return eof_error("a value");
      if (*p_ != c) return error(p_, "expected ident");
      ++p_;
    }
    return true;
  }

  // Scans a number's syntax at p_ without converting it. `integral` tells whether it has neither a
  // fraction nor an exponent.
  bool scan_number(bool& integral) {
    integral = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return eof_error("a number");
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return error(p_, "invalid number: leading zero");
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return error(p_, "invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) return eof_error("a number");
      if (!is_digit(*p_)) return error(p_, "invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return eof_error("a number");
      if (!is_digit(*p_)) return error(p_, "invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return true;
  }

  // Reads four hex digits after "\u".
  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return eof_error("a string");
      const int v = hex_value(*p_);
      if (v < 0) return error(p_, "invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(v);
      ++p_;
    }
    return true;
  }

  // Reads a string at p_ (which is '"'), decoding escapes into `out` when it is non-null. Surrogate
  // escapes must pair up when decoding: the result has to be UTF-8.
  bool read_string(std::string* out) {
    ++p_;  // opening quote
    if (out != nullptr) out->clear();
    while (true) {
      const char* run = p_;
      p_ = find_string_special(p_, end_);
      if (out != nullptr) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return eof_error("a string");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return error(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      ++p_;
      if (p_ == end_) return eof_error("a string");
      char decoded;
      switch (*p_) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
          const char* escape_at = p_ - 1;
          ++p_;
          std::uint32_t cp;
          if (!read_hex4(cp)) return false;
          if (out == nullptr) continue;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error(escape_at, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return error(escape_at, "lone leading surrogate in hex escape");
            }
            p_ += 2;
            std::uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error(escape_at, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(*out, cp);
          continue;
        }
        default:
          return error(p_, "invalid escape");
      }
      ++p_;
      if (out != nullptr) *out += decoded;
    }
  }

  // Skips one well-formed value of any kind; `depth` is the nesting level the value stands at.
  bool skip_value(int depth) {
    skip_ws();
    if (p_ == end_) return eof_error("a value");
    switch (*p_) {
      case '"':
        return read_string(nullptr);
      case 't':
      case 'f':
      case 'n':
        return skip_literal();
      case '{':
        if (depth > kMaxDepth) return error(p_, "recursion limit exceeded");
        return read_object_members([&](const char*) { return skip_value(depth + 1); });
      case '[': {
        if (depth > kMaxDepth) return error(p_, "recursion limit exceeded");
        std::size_t n = 0;
        return read_array_elements(n, [&] { return skip_value(depth + 1); });
      }
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return error(p_, "expected value");
        bool integral;
        return scan_number(integral);
      }
    }
  }

  // Walks an object at p_ ('{'): for each member, reads the key into key_ and calls
  // on_member(key_start) with p_ at the value. A key without escapes is viewed in place.
  template <class OnMember>
  bool read_object_members(OnMember&& on_member) {
    ++p_;  // '{'
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      if (p_ == end_) return eof_error("an object");
      if (*p_ != '"') return error(p_, *p_ == '}' ? "trailing comma" : "key must be a string");
      const char* key_at = p_;
      const char* close = find_string_special(p_ + 1, end_);
      if (close != end_ && *close == '"') {
        key_ = std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1));
        p_ = close + 1;
      } else {
        if (!read_string(&key_buffer_)) return false;
        key_ = key_buffer_;
      }
      if (!eat(':')) return p_ == end_ ? eof_error("an object") : error(p_, "expected `:`");
      skip_ws();
      if (!on_member(key_at)) return false;
      skip_ws();
      if (p_ == end_) return eof_error("an object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return error(p_, "expected `,` or `}`");
    }
  }

  // Walks an array at p_ ('['): calls on_element() with p_ at each element; `count` receives the
  // number of elements.
  template <class OnElement>
  bool read_array_elements(std::size_t& count, OnElement&& on_element) {
    ++p_;  // '['
    count = 0;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    bool stopped = false;
    return read_elements(count, on_element, nullptr, stopped);
  }

  // The elements of an array from p_ (after its '[' or a ','), until its ']' has been read. With
  // `stop`, returns early with `stopped` set when an element starts exactly there.
  template <class OnElement>
  bool read_elements(std::size_t& count, OnElement& on_element, const char* stop, bool& stopped) {
    while (true) {
      skip_ws();
      if (p_ == end_) return eof_error("a list");
      if (p_ == stop) {
        stopped = true;
        return true;
      }
      if (*p_ == ']') return error(p_, "trailing comma");
      if (!on_element()) return false;
      ++count;
      skip_ws();
      if (p_ == end_) return eof_error("a list");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return error(p_, "expected `,` or `]`");
    }
  }

  // A record in either of its forms. read_field(i) reads key i's value at p_ (in the nesting level
  // depth + 1). Missing optional keys keep the value the caller initialised.
  template <class ReadField>
  bool read_record(const RecordShape& shape, int depth, ReadField&& read_field) {
    if (p_ == end_) return eof_error("a value");
    if (*p_ == '{') {
      std::uint32_t seen = 0;
      std::size_t next = 0;  // keys usually come in table order: try the one after the last first
      const bool ok = read_object_members([&](const char* key_at) {
        for (std::size_t k = 0; k < shape.count; ++k) {
          const std::size_t i = (next + k) % shape.count;
          if (key_ != shape.keys[i]) continue;
          next = i + 1;
          if (seen & (1u << i)) return error(key_at, "duplicate field `" + std::string(key_) + "`");
          seen |= 1u << i;
          return read_field(i);
        }
        return skip_value(depth + 1);
      });
      if (!ok) return false;
      const std::uint32_t missing = shape.required & ~seen;
      if (missing != 0) {
        const auto i = static_cast<std::size_t>(__builtin_ctz(missing));
        return error(p_ - 1, "missing field `" + std::string(shape.keys[i]) + "`");
      }
      return true;
    }
    if (*p_ == '[') {
      std::size_t count = 0;
      const bool ok = read_array_elements(count, [&] {
        if (count < shape.count) return read_field(count);
        return skip_value(depth + 1);
      });
      if (!ok) return false;
      if (count != shape.count) {
        return error(p_ - 1, "invalid length " + std::to_string(count) + ", expected " +
                                 std::string(shape.description) + " with " + std::to_string(shape.count) +
                                 " elements");
      }
      return true;
    }
    return type_error(shape.description);
  }

  // An unsigned integer no larger than `max`, named `type` in messages.
  template <class T>
  bool read_unsigned(T& out, T max, std::string_view type) {
    if (p_ == end_) return eof_error("a value");
    if (*p_ != '-' && !is_digit(*p_)) return type_error(type);
    const char* at = p_;
    bool integral;
    if (!scan_number(integral)) return false;
    const std::string_view literal(at, static_cast<std::size_t>(p_ - at));
    auto shown = [&] {
      return literal.size() <= 40 ? std::string(literal) : std::string(literal.substr(0, 40)) + "...";
    };
    if (!integral) {
      return error(at, "invalid type: floating point `" + shown() + "`, expected " + std::string(type));
    }
    auto out_of_range = [&] {
      return error(at, "invalid value: integer `" + shown() + "`, expected " + std::string(type));
    };
    if (*at == '-') {
      // "-0" is zero, whatever its sign.
      if (literal == "-0") {
        out = 0;
        return true;
      }
      return out_of_range();
    }
    // Nineteen digits always fit in 64 bits; only longer literals need the checked wide loop.
    const char* q = at;
    std::uint64_t head = 0;
    for (const char* stop = std::min(p_, at + 19); q < stop; ++q) head = head * 10 + static_cast<std::uint64_t>(*q - '0');
    if (q == p_) {
      if (static_cast<u128>(head) > static_cast<u128>(max)) return out_of_range();
      out = static_cast<T>(head);
      return true;
    }
    if (static_cast<u128>(head) > static_cast<u128>(max)) return out_of_range();
    T value = static_cast<T>(head);
    const T limit = max / 10;
    const T last_digit = max % 10;
    for (; q < p_; ++q) {
      const auto digit = static_cast<T>(*q - '0');
      if (value > limit || (value == limit && digit > last_digit)) return out_of_range();
      value = value * 10 + digit;
    }
    out = value;
    return true;
  }

  bool read_bool(bool& out) {
    if (p_ != end_ && *p_ == 't' && end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      out = true;
      return true;
    }
    if (p_ != end_ && *p_ == 'f' && end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      out = false;
      return true;
    }
    return type_error("a boolean");
  }

  bool read_text(std::string& out) {
    if (p_ == end_ || *p_ != '"') return type_error("a string");
    return read_string(&out);
  }

  // A string naming one of `variants`; returns its position in `index`.
  template <std::size_t N>
  bool read_variant(const std::array<std::string_view, N>& variants, std::string_view enum_name, std::size_t& index) {
    if (p_ == end_ || *p_ != '"') return type_error(enum_name);
    const char* at = p_;
    if (!read_string(&scratch_)) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (scratch_ == variants[i]) {
        index = i;
        return true;
      }
    }
    std::string expected;
    if (N == 2) {
      expected = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    } else {
      expected = "one of ";
      for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) expected += ", ";
        expected += "`" + std::string(variants[i]) + "`";
      }
    }
    return error(at, "unknown variant `" + scratch_ + "`, expected " + expected);
  }

  // The common case of a hash number, 0 to 255 in plain digits, read in one step; false (nothing
  // consumed) for anything else, which the general path then reads or rejects.
  bool read_small_byte(std::uint8_t& out) {
    const char* q = p_;
    if (q == end_ || !is_digit(*q)) return false;
    unsigned value = static_cast<unsigned>(*q++ - '0');
    if (value != 0) {
      for (int k = 0; k < 2 && q != end_ && is_digit(*q); ++k, ++q) value = value * 10 + static_cast<unsigned>(*q - '0');
    }
    if (value > 255 || (q != end_ && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E'))) return false;
    out = static_cast<std::uint8_t>(value);
    p_ = q;
    return true;
  }

  // A hash written the plain way (32 small numbers, commas, whitespace) in one tight loop. Anything
  // else puts p_ back at the '[' and returns false, so that the general path reads it again and
  // reports whatever is wrong.
  bool read_plain_hash(ContentHash& hash) {
    const char* start = p_;
    ++p_;  // '['
    for (std::size_t i = 0; i < hash.size(); ++i) {
      // The writer puts each number on its own line, eight spaces in.
      if (end_ - p_ >= 9 && *p_ == '\n' && load8(p_ + 1) == 0x2020202020202020ull) p_ += 9;
      skip_ws();
      if (!read_small_byte(hash[i])) break;
      skip_ws();
      if (p_ == end_) break;
      if (*p_ == (i + 1 < hash.size() ? ',' : ']')) {
        ++p_;
        if (i + 1 == hash.size()) return true;
      } else {
        break;
      }
    }
    p_ = start;
    return false;
  }

  bool read_hash(std::optional<ContentHash>& out, int depth) {
    if (p_ != end_ && *p_ == 'n') {
      if (!skip_literal()) return false;
      out.reset();
      return true;
    }
    if (p_ == end_ || *p_ != '[') return type_error(kHashExpectation);
    ContentHash hash{};
    if (read_plain_hash(hash)) {
      out = hash;
      return true;
    }
    std::size_t count = 0;
    const bool ok = read_array_elements(count, [&] {
      if (count >= hash.size()) return skip_value(depth + 1);  // only counted, for the message
      if (read_small_byte(hash[count])) return true;
      std::uint8_t byte = 0;
      if (!read_unsigned<std::uint8_t>(byte, 255, "u8")) return false;
      hash[count] = byte;
      return true;
    });
    if (!ok) return false;
    if (count != hash.size()) {
      return error(p_ - 1, "invalid length " + std::to_string(count) + ", expected " + std::string(kHashExpectation));
    }
    out = hash;
    return true;
  }

  // `bytes_per_item` is a low guess of an item's size in the text: the list reserves room for what
  // the rest of the input could hold, which bounds the reservation by the input's size.
  template <class Item, class ReadItem>
  bool read_list(std::vector<Item>& out, int depth, std::size_t bytes_per_item, ReadItem&& read_item) {
    if (p_ == end_ || *p_ != '[') return type_error("a sequence");
    out.clear();
    out.reserve(static_cast<std::size_t>(end_ - p_) / bytes_per_item);
    std::size_t count = 0;
    return read_array_elements(count, [&] {
      out.emplace_back();
      return read_item(out.back(), depth + 1);
    });
  }

  bool read_metadata(SourceMetadata& m, int depth) {
    static constexpr std::array<std::string_view, 2> kEntryTypes = {"File", "Directory"};
    return read_record(kMetadataShape, depth, [&](std::size_t field) {
      switch (field) {
        case 0: return read_unsigned<u128>(m.mtime_ns, ~static_cast<u128>(0), "u128");
        case 1: return read_unsigned<std::uint64_t>(m.size_bytes, UINT64_MAX, "u64");
        default: {
          std::size_t i = 0;
          if (!read_variant(kEntryTypes, "enum EntryType", i)) return false;
          m.entry_type = static_cast<EntryType>(i);
          return true;
        }
      }
    });
  }

  bool read_source_root(SourceRoot& r, int depth) {
    return read_record(kRootShape, depth, [&](std::size_t field) {
      switch (field) {
        case 0: return read_text(r.source_path.bytes);
        case 1: {
          std::string text;
          if (!read_text(text)) return false;
          r.virtual_mount = VirtualPath::verbatim(std::move(text));
          return true;
        }
        default: return read_bool(r.recursive);
      }
    });
  }

  bool read_entry(CatalogEntry& e, int depth) {
    return read_record(kEntryShape, depth, [&](std::size_t field) {
      switch (field) {
        case 0: {
          std::string text;
          if (!read_text(text)) return false;
          e.virtual_path = VirtualPath::verbatim(std::move(text));
          return true;
        }
        case 1: return read_text(e.source_path.bytes);
        case 2: return read_hash(e.content_hash, depth + 1);
        case 3: return read_metadata(e.metadata, depth + 1);
        default: return read_bool(e.materialized);
      }
    });
  }

  // One entry at p_, kept at the end of `out`; or, when only counting (no `out`), read into
  // `scratch`, whose strings keep their room, so that nothing is allocated per entry.
  bool read_one_entry(std::vector<CatalogEntry>* out, CatalogEntry& scratch, int depth) {
    if (out == nullptr) {
      scratch.content_hash.reset();
      return read_entry(scratch, depth);
    }
    out->emplace_back();
    return read_entry(out->back(), depth);
  }

  // Where a second reader may start on the entries array at p_ ('['): an element's start as saves
  // write them ("\n    {"), in the second half of what is left. Only a guess, and a harmless one:
  // the first reader takes the second's work only if it reaches that very place at an element of
  // this array; otherwise it reads on by itself and the second's work is dropped.
  const char* split_point() const {
    constexpr std::ptrdiff_t kParallelFrom = 8 << 20;
    if (end_ - p_ < kParallelFrom || fs::system_workers().cores() < 2) return nullptr;
    const char* middle = p_ + (end_ - p_) / 2;
    const std::string_view rest(middle, static_cast<std::size_t>(end_ - middle));
    constexpr std::string_view kElementStart = "\n    {";
    const std::size_t at = rest.find(kElementStart);
    return at == std::string_view::npos ? nullptr : middle + at + kElementStart.size() - 1;
  }

  // The entries array at p_, kept in `out` or only counted (no `out`). A large one is read in two
  // halves at once: a second reader takes the elements from split_point() to the array's end on its
  // own thread. The result, errors included, is the one reading straight through gives: the first
  // reader's error comes first, the second's counts only once the first has reached its start.
  bool read_entries(std::vector<CatalogEntry>* out, std::size_t& count, int depth) {
    if (p_ == end_ || *p_ != '[') return type_error("a sequence");
    if (out != nullptr) {
      out->clear();
      out->reserve(static_cast<std::size_t>(end_ - p_) / 384);  // a low guess of an entry's size
    }
    CatalogEntry scratch;
    auto read_one = [&] { return read_one_entry(out, scratch, depth + 1); };
    const char* split = split_point();
    if (split == nullptr) return read_array_elements(count, read_one);

    Reader second(*this, split);
    std::vector<CatalogEntry> second_entries;
    std::size_t second_count = 0;
    bool second_ok = false;
    bool ok = true;
    bool reached = false;
    const fs::Task halves[] = {
        [&](const fs::InterruptCheck&) -> Result<void> {
          ++p_;  // '['
          count = 0;
          skip_ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
          } else {
            ok = read_elements(count, read_one, split, reached);
          }
          return {};
        },
        [&](const fs::InterruptCheck&) -> Result<void> {
          CatalogEntry second_scratch;
          auto read_second = [&] {
            return second.read_one_entry(out != nullptr ? &second_entries : nullptr, second_scratch, depth + 1);
          };
          bool unused = false;
          second_ok = second.read_elements(second_count, read_second, nullptr, unused);
          return {};
        }};
    if (auto read = run_parallel(fs::system_workers(), halves); !read) {
      error_at_ = p_;
      error_ = read.error().display();
      return false;
    }
    if (!ok || !reached) return ok;
    if (!second_ok) {
      error_at_ = second.error_at_;
      error_ = std::move(second.error_);
      return false;
    }
    count += second_count;
    if (out != nullptr) {
      out->reserve(out->size() + second_entries.size());
      std::move(second_entries.begin(), second_entries.end(), std::back_inserter(*out));
    }
    p_ = second.p_;
    return true;
  }

  bool read_manifest(Manifest& m, int depth) {
    static constexpr std::array<std::string_view, 3> kStrategies = {"reflink", "symlink", "virtual"};
    return read_record(kManifestShape, depth, [&](std::size_t field) {
      switch (field) {
        case 0: return read_unsigned<std::uint32_t>(m.version, UINT32_MAX, "u32");
        case 1: return read_unsigned<std::uint64_t>(m.created_at_epoch_secs, UINT64_MAX, "u64");
        case 2: return read_unsigned<std::uint64_t>(m.updated_at_epoch_secs, UINT64_MAX, "u64");
        case 3: {
          std::size_t i = 0;
          if (!read_variant(kStrategies, "enum MaterializeStrategy", i)) return false;
          m.strategy = static_cast<MaterializeStrategy>(i);
          return true;
        }
        case 4:
          return read_list(m.source_roots, depth + 1, 4096,
                           [&](SourceRoot& r, int d) { return read_source_root(r, d); });
        default: {
          std::size_t count = 0;
          const bool ok = read_entries(entry_count_ != nullptr ? nullptr : &m.entries, count, depth + 1);
          if (entry_count_ != nullptr) *entry_count_ = count;
          return ok;
        }
      }
    });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string_view key_;     // the current member's key: in the input, or in key_buffer_
  std::string key_buffer_;  // a key with escapes, decoded
  std::string scratch_;
  const char* error_at_ = nullptr;
  std::string error_;
  std::uint64_t* entry_count_ = nullptr;
};

Stamp stamp_of(const fs::FileStatus& st) { return Stamp{st.dev, st.ino, st.size, st.mtime_ns, st.ctime_ns}; }

}  // namespace

std::string manifest_path_for(std::string_view root) {
  return fs::join(fs::join(root, kMetadataDirName), kManifestFileName);
}

std::string temp_path_for(std::string_view manifest_path) {
  const std::string_view name = fs::file_name(manifest_path);
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(manifest_path) + ".json.tmp";
  const std::size_t name_start = static_cast<std::size_t>(name.data() - manifest_path.data());
  return std::string(manifest_path.substr(0, name_start + dot + 1)) + "json.tmp";
}

Result<std::string> ensure_workspace_dir(const std::string& root, fs::FileSystem& files) {
  // Whatever is at the root already is used as it is: a file there fails below, as not a directory.
  if (!files.stat(root.empty() ? std::string(".") : root)) {
    if (auto made = fs::create_dir_all(files, root); !made) return fail(made.error());
  }
  auto dir = fs::RootDir::open(files, root);
  if (!dir) return fail(dir.error());
  auto meta = open_metadata_dir(*dir, /*create=*/true);
  if (!meta) return fail(meta.error());
  return fs::join(root, kMetadataDirName);
}

Result<fs::FdGuard> open_metadata_dir(const fs::RootDir& root, bool create) {
  fs::FileSystem& files = root.files();
  if (create) {
    // Never writable by others, even under a umask of 0: the check below would refuse it.
    if (auto made = files.make_dir_at(root.fd(), kMetadataDirName, owner::kDirMode);
        !made && made.error().os_errno() != EEXIST) {
      return fail(made.error());
    }
  }
  const std::string shown = root.host_path(kMetadataDirName);
  auto fd = files.open_at(root.fd(), kMetadataDirName, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) return fail(fs::through_link_error(quoted(shown), quoted(shown)));
    return fail(fd.error());
  }
  fs::FdGuard dir(files, *fd);
  auto st = files.fstat(dir.get());
  if (!st) return fail(Error::io_message("cannot read the status of " + quoted(shown) + ": " + st.error().payload(),
                                         st.error().os_errno()));
  // The caller's and closed to others: nobody else can swap what it holds while it is open.
  if (auto mine = owner::check(*st, shown); !mine) return fail(mine.error());
  return dir;
}

Result<void> check_owned_members(fs::FileSystem& files, int metadata_dir, std::string_view shown) {
  for (std::string_view member : kOwnedMembers) {
    const std::string path = fs::join(shown, member);
    if (auto mine = owner::check_at(files, metadata_dir, member, path); !mine) return fail(mine.error());
  }
  return {};
}

namespace {

// The whole document into `w`; ManifestWrite when a path is not UTF-8.
Result<void> write_document(Writer& w, const Manifest& m) {
  w.lit("{\n  \"version\": ");
  w.write_u64(m.version);
  w.lit(",\n  \"created_at_epoch_secs\": ");
  w.write_u64(m.created_at_epoch_secs);
  w.lit(",\n  \"updated_at_epoch_secs\": ");
  w.write_u64(m.updated_at_epoch_secs);
  w.lit(",\n  \"strategy\": ");
  w.str(to_text(m.strategy));
  auto invalid = [] { return fail(Error::manifest_write("path contains invalid UTF-8 characters")); };
  if (m.source_roots.empty()) {
    w.lit(",\n  \"source_roots\": []");
  } else {
    w.lit(",\n  \"source_roots\": [\n");
    for (std::size_t i = 0; i < m.source_roots.size(); ++i) {
      if (i > 0) w.lit(",\n");
      if (!write_source_root(w, m.source_roots[i])) return invalid();
    }
    w.lit("\n  ]");
  }
  if (m.entries.empty()) {
    w.lit(",\n  \"entries\": []");
  } else {
    w.lit(",\n  \"entries\": [\n");
    for (std::size_t i = 0; i < m.entries.size(); ++i) {
      if (i > 0) w.lit(",\n");
      if (!write_entry(w, m.entries[i])) return invalid();
    }
    w.lit("\n  ]");
  }
  w.lit("\n}");
  return {};
}

}  // namespace

Result<std::string> serialize(const Manifest& m) {
  Writer w(estimate_size(m));
  if (auto written = write_document(w, m); !written) return fail(written.error());
  return std::move(w).finish();
}

namespace {

Result<Manifest> parse_counting(std::string_view text, std::uint64_t* entry_count) {
  if (!is_valid_utf8(text)) return fail(Error::io_message("stream did not contain valid UTF-8"));
  Manifest m;
  Reader reader(text, entry_count);
  if (!reader.read_document(m)) return fail(Error::manifest_parse(reader.error_text()));
  if (m.version != 1) {
    return fail(Error::manifest_parse("unsupported manifest version: " + std::to_string(m.version) +
                                      " (expected 1)"));
  }
  return m;
}

// Reads the manifest file and parses it, counting the entries instead of keeping them when
// `entry_count` is given.
Result<Manifest> read_manifest_file(fs::FileSystem& files, const ManifestFile& file, Stamp* stamp,
                                    std::uint64_t* entry_count) {
  // Non-blocking and checked: a FIFO or a device put in the manifest's place must not hang the open
  // or stream without end.
  auto fd = files.open_at(file.dir_fd, file.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) return fail(fs::through_link_error(quoted(file.shown), quoted(file.shown)));
    return fail(fd.error());
  }
  const fs::FdGuard guard(files, *fd);
  auto status = files.fstat(guard.get());
  if (!status) return fail(status.error());
  if (status->kind == fs::NodeKind::Directory) return fail(Error::io(EISDIR));
  if (status->kind != fs::NodeKind::File) return fail(Error::io_message("the path is not a regular file"));
  // Whoever else could write it could have the workspace believe anything.
  if (auto mine = owner::check(*status, file.shown); !mine) return fail(mine.error());
  auto text = fs::read_all(files, guard.get(), status->size);
  if (!text) return fail(text.error());
  auto m = parse_counting(*text, entry_count);
  if (!m) return m;
  if (stamp != nullptr) *stamp = stamp_of(*status);
  if (events::enabled(kTarget, events::Level::Info)) {
    const std::uint64_t count = entry_count != nullptr ? *entry_count : m->entries.size();
    events::emit(kTarget, events::Level::Info,
                 "loaded manifest from " + quoted(file.shown) + " (" + std::to_string(count) + " entries)",
                 {{"path", file.shown}, {"entries", std::to_string(count)}});
  }
  return m;
}

}  // namespace

Result<Manifest> parse(std::string_view text) { return parse_counting(text, nullptr); }

Result<Manifest> load_at(fs::FileSystem& files, const ManifestFile& file, Stamp* stamp) {
  return read_manifest_file(files, file, stamp, nullptr);
}

Result<Summary> summarize_at(fs::FileSystem& files, const ManifestFile& file) {
  Summary summary;
  auto m = read_manifest_file(files, file, nullptr, &summary.entries);
  if (!m) return fail(m.error());
  summary.manifest = std::move(*m);
  return summary;
}

PendingSave::PendingSave(fs::FileSystem& files, const ManifestFile& file, std::string temp, fs::FdGuard fd)
    : files_(&files), file_(file), temp_(std::move(temp)), fd_(std::move(fd)) {}

PendingSave::~PendingSave() {
  if (!fd_.valid()) return;  // committed, or moved from
  fd_.reset();
  (void)files_->unlink_at(file_.dir_fd, temp_, false);
}

Result<PendingSave> PendingSave::write(fs::FileSystem& files, const ManifestFile& file, const Manifest& manifest,
                                       const std::atomic<bool>* abandoned, bool flush) {
  // A stale temporary (or anything planted under its name) is removed itself, never followed, and
  // the new one is created exclusively: the save writes nowhere but into a file it has just made.
  std::string temp = temp_path_for(file.name);
  if (auto stale = files.unlink_at(file.dir_fd, temp, false); !stale && stale.error().os_errno() != ENOENT) {
    return fail(stale.error());
  }
  // Never writable by others, even under a umask of 0: a reader would refuse it.
  auto opened = files.open_at(file.dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL, owner::kFileMode);
  if (!opened) return fail(opened.error());
  // From here on a failure drops `pending`, which removes the temporary: a save that fails leaves
  // no partial file behind (it could be hundreds of megabytes).
  PendingSave pending(files, file, std::move(temp), fs::FdGuard(files, *opened));
  const int fd = pending.fd_.get();

  // Each chunk is sent to the disk as soon as it is written, so the disk writes while the rest is
  // built, and the fsync waits only for the last chunk (a third off a 60 MB save on ext4).
  std::uint64_t sent = 0;
  Writer w(kSaveChunk, [&](std::string_view chunk) -> Result<void> {
    if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) return fail(Error::interrupted());
    if (auto r = files.write_all(fd, chunk); !r) return r;
    files.start_writeback(fd, sent, chunk.size());
    sent += chunk.size();
    return {};
  });
  if (auto written = write_document(w, manifest); !written) return fail(written.error());
  auto size = std::move(w).finish_streaming();
  if (!size) return fail(size.error());
  if (flush) {
    if (auto r = files.fsync(fd); !r) return fail(r.error());
  }
  auto st = files.fstat(fd);
  if (!st) return fail(st.error());
  pending.size_ = *size;
  pending.ino_ = static_cast<std::uint64_t>(st->ino);
  return pending;
}

Result<Stamp> PendingSave::commit() && {
  fs::FileSystem& files = *files_;
  const int fd = fd_.get();
  auto before_rename = files.fstat(fd);
  if (!before_rename) return fail(before_rename.error());
  if (auto r = files.rename_at(file_.dir_fd, temp_, file_.dir_fd, file_.name, true); !r) return fail(r.error());
  // From here on the new manifest is in place: what follows cannot make the save not have
  // happened. The status is read again because the rename changes the file's status time; if it
  // cannot be, the stamp misses that time and the next operation just reloads the manifest.
  auto after = files.fstat(fd);
  Stamp stamp = stamp_of(after ? *after : *before_rename);
  if (!after) stamp.ctime_ns = 0;
  fd_.reset();  // committed: nothing to remove
  // The rename is only durable once the directory entry itself is on disk.
  if (auto r = files.fsync(file_.dir_fd); !r) {
    unflushed_ = r.error();
    if (events::enabled(kTarget, events::Level::Warn)) {
      events::emit(kTarget, events::Level::Warn, "could not flush the directory of " + quoted(file_.shown),
                   {{"reason", r.error().payload()}});
    }
  }

  if (events::enabled(kTarget, events::Level::Info)) {
    // The facts again as fields, for programs that read records rather than text.
    events::emit(kTarget, events::Level::Info,
                 "saved manifest to " + quoted(file_.shown) + " (" + std::to_string(size_) + " bytes)",
                 {{"path", file_.shown}, {"bytes", std::to_string(size_)}});
  }
  return stamp;
}

Result<Stamp> save_at(fs::FileSystem& files, const ManifestFile& file, const Manifest& manifest) {
  auto pending = PendingSave::write(files, file, manifest);
  if (!pending) return fail(pending.error());
  return std::move(*pending).commit();
}

Result<std::optional<Stamp>> stamp_at(fs::FileSystem& files, const ManifestFile& file) {
  auto status = files.stat_at(file.dir_fd, file.name);
  if (!status) {
    if (status.error().os_errno() == ENOENT) return std::optional<Stamp>();
    return fail(status.error());
  }
  return std::optional<Stamp>(stamp_of(*status));
}

}  // namespace brindlex::manifest
