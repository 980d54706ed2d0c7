#include "glob.hpp"

#include <algorithm>
#include <expected>
#include <map>
#include <utility>

namespace brindlex::glob {

namespace {

constexpr std::string_view kUnclosedClass = "unclosed character class; missing ']'";
constexpr std::string_view kUnopenedGroup =
    "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
constexpr std::string_view kUnclosedGroup =
    "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
constexpr std::string_view kNestedGroups = "nested alternate groups are not allowed";
constexpr std::string_view kDanglingEscape = "dangling '\\'";

// ---------------------------------------------------------------------------------------------
// Parse tree

enum class Tok : std::uint8_t {
  Byte,        // one literal byte
  AnyOne,      // ?
  Star,        // * (and a ** that is not a whole component)
  DoubleStar,  // ** before it is classified
  AnyRun,      // a whole-component ** with nothing after it: any text, "/" included
  RecPrefix,   // a whole-component ** that took the "/" after it: nothing, or text ending in "/"
  Class,
  Group,
};

struct Token {
  Tok kind;
  std::uint8_t byte = 0;
  std::uint32_t index = 0;          // Class or Group: index into Parsed::classes / Parsed::groups
  bool takes_slash_after_group = false;  // RecPrefix: its "/" follows the group it ends
};

using Seq = std::vector<Token>;

struct CodeRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

struct ClassSpec {
  bool negated = false;
  std::vector<CodeRange> ranges;  // code points
  std::array<bool, 256> raw{};    // bytes in the pattern that were not valid UTF-8
};

struct Parsed {
  Seq top;
  std::vector<std::vector<Seq>> groups;
  std::vector<ClassSpec> classes;
};

bool is_slash(const Token& t) { return t.kind == Tok::Byte && t.byte == '/'; }

Token byte_token(char c) { return Token{Tok::Byte, static_cast<std::uint8_t>(c)}; }

// ---------------------------------------------------------------------------------------------
// UTF-8

struct Decoded {
  std::uint32_t value;
  std::size_t length;
  bool valid;
};

// Strict decoding of the character at s[i]; an invalid sequence decodes as its first byte alone.
Decoded decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length;
  std::uint32_t value;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  if (i + length > s.size()) return {b0, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {b0, 1, false};
  return {value, length, true};
}

std::size_t encode_utf8(std::uint32_t cp, std::uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

struct ByteRange {
  std::uint8_t lo;
  std::uint8_t hi;
};
using Utf8Seq = std::vector<ByteRange>;

// Splits the code points lo..hi (all >= 0x80, no surrogates) into byte-range sequences such that
// a UTF-8 encoding lies in lo..hi exactly when it matches one sequence. Each split makes the two
// ends agree on their leading bytes, so the remaining bytes can range freely.
void utf8_sequences(std::uint32_t lo, std::uint32_t hi, std::vector<Utf8Seq>& out) {
  for (std::uint32_t last_of_length : {0x7FFu, 0xFFFFu}) {
    if (lo <= last_of_length && hi > last_of_length) {
      utf8_sequences(lo, last_of_length, out);
      utf8_sequences(last_of_length + 1, hi, out);
      return;
    }
  }
  for (int k = 1; k < 4; ++k) {
    const std::uint32_t m = (1u << (6 * k)) - 1;
    if ((lo & ~m) == (hi & ~m)) continue;
    if ((lo & m) != 0) {
      utf8_sequences(lo, lo | m, out);
      utf8_sequences((lo | m) + 1, hi, out);
      return;
    }
    if ((hi & m) != m) {
      utf8_sequences(lo, (hi & ~m) - 1, out);
      utf8_sequences(hi & ~m, hi, out);
      return;
    }
  }
  std::uint8_t a[4];
  std::uint8_t b[4];
  const std::size_t n = encode_utf8(lo, a);
  encode_utf8(hi, b);
  Utf8Seq seq;
  for (std::size_t k = 0; k < n; ++k) seq.push_back({a[k], b[k]});
  out.push_back(std::move(seq));
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ClassChar {
  std::uint32_t value;
  bool raw;           // a byte that is not valid UTF-8
  std::string_view text;  // as written, without an escaping backslash
  std::size_t end;    // index just past it in the pattern
};

std::expected<ClassChar, std::string> read_class_char(std::string_view p, std::size_t j) {
  if (p[j] == '\\') {
    if (j + 1 >= p.size()) return std::unexpected(std::string(kDanglingEscape));
    ++j;
  }
  const Decoded d = decode_utf8(p, j);
  return ClassChar{d.value, !d.valid, p.substr(j, d.length), j + d.length};
}

// Parses the class opening at p[i] == '[' into `spec`; returns the index just past its "]".
std::expected<std::size_t, std::string> parse_class(std::string_view p, std::size_t i, ClassSpec& spec) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '!') {
    spec.negated = true;
    ++j;
  }
  // A "]" straight after the opening is a member, so "[]]" and "[!]]" can be written.
  for (bool first = true;; first = false) {
    if (j >= p.size()) return std::unexpected(std::string(kUnclosedClass));
    if (p[j] == ']' && !first) return j + 1;
    auto lo = read_class_char(p, j);
    if (!lo) return std::unexpected(lo.error());
    j = lo->end;
    const bool is_range = j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']';
    if (!is_range) {
      if (lo->raw) {
        spec.raw[lo->value] = true;
      } else {
        spec.ranges.push_back({lo->value, lo->value});
      }
      continue;
    }
    auto hi = read_class_char(p, j + 1);
    if (!hi) return std::unexpected(hi.error());
    j = hi->end;
    if (lo->value > hi->value) {
      return std::unexpected("invalid range; '" + std::string(lo->text) + "' > '" + std::string(hi->text) +
                             "'");
    }
    if (lo->raw && hi->raw) {
      for (std::uint32_t b = lo->value; b <= hi->value; ++b) spec.raw[b] = true;
    } else {
      spec.ranges.push_back({lo->value, hi->value});
    }
  }
}

std::expected<Parsed, std::string> parse(std::string_view p) {
  Parsed parsed;
  std::vector<Seq> alternatives;
  Seq alternative;
  bool in_group = false;
  Seq* seq = &parsed.top;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '\\':
        if (i + 1 == p.size()) return std::unexpected(std::string(kDanglingEscape));
        seq->push_back(byte_token(p[i + 1]));
        i += 2;
        break;
      case '?':
        seq->push_back(Token{Tok::AnyOne});
        ++i;
        break;
      case '*':
        if (i + 1 < p.size() && p[i + 1] == '*') {
          seq->push_back(Token{Tok::DoubleStar});
          i += 2;
        } else {
          seq->push_back(Token{Tok::Star});
          ++i;
        }
        break;
      case '[': {
        ClassSpec spec;
        auto end = parse_class(p, i, spec);
        if (!end) return std::unexpected(end.error());
        seq->push_back(Token{Tok::Class, 0, static_cast<std::uint32_t>(parsed.classes.size())});
        parsed.classes.push_back(std::move(spec));
        i = *end;
        break;
      }
      case '{':
        if (in_group) return std::unexpected(std::string(kNestedGroups));
        in_group = true;
        seq = &alternative;
        ++i;
        break;
      case ',':
        if (in_group) {
          if (!alternative.empty()) alternatives.push_back(std::move(alternative));
          alternative.clear();
        } else {
          seq->push_back(byte_token(c));
        }
        ++i;
        break;
      case '}':
        if (!in_group) return std::unexpected(std::string(kUnopenedGroup));
        if (!alternative.empty()) alternatives.push_back(std::move(alternative));
        alternative.clear();
        parsed.top.push_back(Token{Tok::Group, 0, static_cast<std::uint32_t>(parsed.groups.size())});
        parsed.groups.push_back(std::move(alternatives));
        alternatives.clear();
        in_group = false;
        seq = &parsed.top;
        ++i;
        break;
      default:
        seq->push_back(byte_token(c));
        ++i;
        break;
    }
  }
  if (in_group) return std::unexpected(std::string(kUnclosedGroup));
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Giving "**" its meaning

enum class Edge : std::uint8_t { End, Slash, SlashAfterGroup, Other };

// Decides what each "**" of `seq` is, from the text around it. Only marks tokens; the "/" a
// RecPrefix takes is removed later, so every decision sees the pattern as written.
void classify_double_stars(Seq& seq, bool starts_component, Edge edge_after, std::vector<bool>& taken) {
  taken.assign(seq.size(), false);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    Token& t = seq[i];
    if (t.kind != Tok::DoubleStar) continue;
    const bool left = i > 0 ? is_slash(seq[i - 1]) : starts_component;
    const Edge right = i + 1 < seq.size() ? (is_slash(seq[i + 1]) ? Edge::Slash : Edge::Other) : edge_after;
    if (!left || right == Edge::Other) {
      t.kind = Tok::Star;
    } else if (right == Edge::End) {
      t.kind = Tok::AnyRun;
    } else {
      t.kind = Tok::RecPrefix;
      if (right == Edge::Slash) {
        taken[i + 1] = true;
      } else {
        t.takes_slash_after_group = true;
      }
    }
  }
}

void remove_taken(Seq& seq, const std::vector<bool>& taken) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (!taken[i]) seq[out++] = seq[i];
  }
  seq.resize(out);
}

// Runs of "*" and whole-component "**" with nothing between them match what the widest of them
// matches; merging them keeps the automaton small and lets more patterns take a fast shape.
void merge_adjacent_stars(Seq& seq) {
  std::size_t out = 0;
  for (const Token& t : seq) {
    const bool run = t.kind == Tok::Star || t.kind == Tok::AnyRun;
    if (run && out > 0 && (seq[out - 1].kind == Tok::Star || seq[out - 1].kind == Tok::AnyRun)) {
      if (t.kind == Tok::AnyRun) seq[out - 1].kind = Tok::AnyRun;
      continue;
    }
    seq[out++] = t;
  }
  seq.resize(out);
}

void resolve_double_stars(Parsed& parsed) {
  Seq& top = parsed.top;
  std::vector<bool> top_taken;
  std::vector<std::vector<std::vector<bool>>> alt_taken(parsed.groups.size());
  for (std::size_t g = 0; g < top.size(); ++g) {
    if (top[g].kind != Tok::Group) continue;
    const bool starts_component = g == 0 || is_slash(top[g - 1]);
    const Edge after = g + 1 == top.size() ? Edge::End
                       : is_slash(top[g + 1]) ? Edge::SlashAfterGroup
                                              : Edge::Other;
    auto& alternatives = parsed.groups[top[g].index];
    alt_taken[top[g].index].resize(alternatives.size());
    for (std::size_t a = 0; a < alternatives.size(); ++a) {
      classify_double_stars(alternatives[a], starts_component, after, alt_taken[top[g].index][a]);
    }
  }
  classify_double_stars(top, true, Edge::End, top_taken);

  // A "**" ending an alternative may take the "/" after the group; the alternatives that do not
  // take it get their own copy, so the group can own the "/" outright.
  for (std::size_t g = 0; g + 1 < top.size(); ++g) {
    if (top[g].kind != Tok::Group) continue;
    auto& alternatives = parsed.groups[top[g].index];
    const bool any_takes = std::any_of(alternatives.begin(), alternatives.end(), [](const Seq& s) {
      return !s.empty() && s.back().takes_slash_after_group;
    });
    if (!any_takes) continue;
    auto& taken = alt_taken[top[g].index];
    for (std::size_t a = 0; a < alternatives.size(); ++a) {
      if (alternatives[a].back().takes_slash_after_group) continue;
      alternatives[a].push_back(byte_token('/'));
      taken[a].push_back(false);
    }
    top_taken[g + 1] = true;
  }

  for (std::size_t g = 0; g < parsed.groups.size(); ++g) {
    for (std::size_t a = 0; a < parsed.groups[g].size(); ++a) {
      remove_taken(parsed.groups[g][a], alt_taken[g][a]);
      merge_adjacent_stars(parsed.groups[g][a]);
    }
  }
  remove_taken(top, top_taken);
  merge_adjacent_stars(top);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building the automaton

class Compiler {
 public:
  explicit Compiler(Pattern& pattern, const Parsed& parsed) : p_(pattern), parsed_(parsed) {}

  void build(const Seq& top) {
    std::size_t first = 0;
    std::size_t last = top.size();
    while (first < last && top[first].kind == Tok::Byte) p_.prefix_.push_back(static_cast<char>(top[first++].byte));
    std::size_t suffix_start = last;
    while (suffix_start > first && top[suffix_start - 1].kind == Tok::Byte) --suffix_start;
    for (std::size_t i = suffix_start; i < last; ++i) p_.suffix_.push_back(static_cast<char>(top[i].byte));
    const Seq middle(top.begin() + static_cast<std::ptrdiff_t>(first),
                     top.begin() + static_cast<std::ptrdiff_t>(suffix_start));
    p_.shape_ = shape_of(middle);
    if (p_.shape_ != Pattern::Shape::Automaton) return;
    p_.states_.push_back({Pattern::State::Kind::Match, 0, 0, 0});
    p_.start_ = build_seq(middle, 0);
  }

 private:
  using State = Pattern::State;
  using ByteSet = Pattern::ByteSet;

  static Pattern::Shape shape_of(const Seq& m) {
    auto is = [&](std::initializer_list<Tok> kinds) {
      return std::equal(m.begin(), m.end(), kinds.begin(), kinds.end(),
                        [](const Token& t, Tok k) { return t.kind == k; });
    };
    if (m.empty()) return Pattern::Shape::Empty;
    if (is({Tok::AnyRun}) || is({Tok::RecPrefix, Tok::Star}) || is({Tok::RecPrefix, Tok::AnyRun})) {
      return Pattern::Shape::Anything;
    }
    if (is({Tok::Star})) return Pattern::Shape::NoSlash;
    if (is({Tok::RecPrefix})) return Pattern::Shape::DirPrefix;
    return Pattern::Shape::Automaton;
  }

  static ByteSet single(std::uint8_t b) {
    ByteSet s{};
    s[b >> 6] |= std::uint64_t{1} << (b & 63);
    return s;
  }
  static ByteSet span(std::uint8_t lo, std::uint8_t hi) {
    ByteSet s{};
    for (unsigned b = lo; b <= hi; ++b) s[b >> 6] |= std::uint64_t{1} << (b & 63);
    return s;
  }
  static ByteSet all_bytes() { return {~0ull, ~0ull, ~0ull, ~0ull}; }
  static ByteSet all_but_slash() {
    ByteSet s = all_bytes();
    s['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));
    return s;
  }
  static bool empty(const ByteSet& s) { return (s[0] | s[1] | s[2] | s[3]) == 0; }

  std::uint32_t set_index(const ByteSet& s) {
    for (std::size_t i = 0; i < p_.sets_.size(); ++i) {
      if (p_.sets_[i] == s) return static_cast<std::uint32_t>(i);
    }
    p_.sets_.push_back(s);
    return static_cast<std::uint32_t>(p_.sets_.size() - 1);
  }
  std::uint32_t add(State s) {
    p_.states_.push_back(s);
    return static_cast<std::uint32_t>(p_.states_.size() - 1);
  }
  std::uint32_t consume(const ByteSet& set, std::uint32_t next) {
    return add({State::Kind::Consume, set_index(set), next, 0});
  }
  std::uint32_t split(std::uint32_t a, std::uint32_t b) { return add({State::Kind::Split, 0, a, b}); }

  // Any number of bytes from `set`, then `next`.
  std::uint32_t loop(const ByteSet& set, std::uint32_t next) {
    const std::uint32_t head = split(0, next);
    p_.states_[head].out = consume(set, head);
    return head;
  }

  // One of `starts`, or nothing at all when there are none.
  std::uint32_t either(const std::vector<std::uint32_t>& starts) {
    if (starts.empty()) return consume(ByteSet{}, 0);
    std::uint32_t s = starts.back();
    for (std::size_t i = starts.size() - 1; i-- > 0;) s = split(starts[i], s);
    return s;
  }

  // States are built from the end backwards, each token leading to what follows it.
  std::uint32_t build_seq(const Seq& seq, std::uint32_t next) {
    for (std::size_t i = seq.size(); i-- > 0;) next = build_token(seq[i], next);
    return next;
  }

  std::uint32_t build_token(const Token& t, std::uint32_t next) {
    switch (t.kind) {
      case Tok::Byte:
        return consume(single(t.byte), next);
      case Tok::AnyOne:
        return consume(all_but_slash(), next);
      case Tok::Star:
      case Tok::DoubleStar:
        return loop(all_but_slash(), next);
      case Tok::AnyRun:
        return loop(all_bytes(), next);
      case Tok::RecPrefix: {
        // Nothing, or any bytes up to and including a "/".
        const std::uint32_t slash = consume(single('/'), next);
        return split(next, loop(all_bytes(), slash));
      }
      case Tok::Class:
        return build_class(parsed_.classes[t.index], next);
      case Tok::Group: {
        std::vector<std::uint32_t> starts;
        for (const Seq& alt : parsed_.groups[t.index]) starts.push_back(build_seq(alt, next));
        return either(starts);
      }
    }
    return next;
  }

  std::uint32_t build_class(const ClassSpec& spec, std::uint32_t next) {
    std::vector<CodeRange> ranges = spec.ranges;
    std::sort(ranges.begin(), ranges.end(), [](CodeRange a, CodeRange b) { return a.lo < b.lo; });
    std::vector<CodeRange> merged;
    for (const CodeRange& r : ranges) {
      if (!merged.empty() && r.lo <= merged.back().hi + 1) {
        merged.back().hi = std::max(merged.back().hi, r.hi);
      } else {
        merged.push_back(r);
      }
    }
    ByteSet one_byte{};
    if (spec.negated) {
      std::vector<CodeRange> complement;
      std::uint32_t from = 0;
      for (const CodeRange& r : merged) {
        if (r.lo > from) complement.push_back({from, r.lo - 1});
        from = r.hi + 1;
      }
      if (from <= 0x10FFFF) complement.push_back({from, 0x10FFFF});
      merged = std::move(complement);
      // Bytes that can never begin a character stand for themselves, so a negated class still
      // matches one of them where it is not listed.
      for (unsigned b = 0x80; b <= 0xFF; ++b) {
        const bool never_leads = b <= 0xC1 || b >= 0xF5;
        if (never_leads && !spec.raw[b]) one_byte = merge(one_byte, single(static_cast<std::uint8_t>(b)));
      }
    } else {
      for (unsigned b = 0x80; b <= 0xFF; ++b) {
        if (spec.raw[b]) one_byte = merge(one_byte, single(static_cast<std::uint8_t>(b)));
      }
    }
    std::vector<Utf8Seq> sequences;
    for (const CodeRange& r : merged) {
      if (r.lo <= 0x7F) {
        one_byte = merge(one_byte, span(static_cast<std::uint8_t>(r.lo),
                                        static_cast<std::uint8_t>(std::min<std::uint32_t>(r.hi, 0x7F))));
      }
      add_multibyte(std::max<std::uint32_t>(r.lo, 0x80), std::min<std::uint32_t>(r.hi, 0x10FFFF), sequences);
    }
    std::vector<std::uint32_t> starts;
    if (!empty(one_byte)) starts.push_back(consume(one_byte, next));
    for (const Utf8Seq& seq : sequences) {
      std::uint32_t s = next;
      for (std::size_t k = seq.size(); k-- > 0;) s = consume(span(seq[k].lo, seq[k].hi), s);
      starts.push_back(s);
    }
    return either(starts);
  }

  static void add_multibyte(std::uint32_t lo, std::uint32_t hi, std::vector<Utf8Seq>& out) {
    if (lo > hi) return;
    // Surrogates have no UTF-8 encoding.
    if (lo < 0xD800 && hi >= 0xD800) {
      utf8_sequences(lo, 0xD7FF, out);
      if (hi > 0xDFFF) utf8_sequences(0xE000, hi, out);
      return;
    }
    if (lo >= 0xD800 && lo <= 0xDFFF) {
      if (hi > 0xDFFF) utf8_sequences(0xE000, hi, out);
      return;
    }
    utf8_sequences(lo, hi, out);
  }

  static ByteSet merge(const ByteSet& a, const ByteSet& b) {
    return {a[0] | b[0], a[1] | b[1], a[2] | b[2], a[3] | b[3]};
  }

  Pattern& p_;
  const Parsed& parsed_;
};

// ---------------------------------------------------------------------------------------------
// Sets of automaton states

// Working memory for stepping the NFA over a set of states. A state is in the set being built when
// its mark equals the current generation, which empties that set in O(1).
class StateSets {
 public:
  using State = Pattern::State;
  using ByteSet = Pattern::ByteSet;

  void reserve(std::size_t state_count) {
    if (mark_.size() < state_count) mark_.resize(state_count, 0);
  }

  // The states reachable from `from` without consuming a byte, into `set` (consume states only);
  // returns whether the match state is among them.
  bool start(const std::vector<State>& states, std::uint32_t from, std::vector<std::uint32_t>& set) {
    new_generation();
    set.clear();
    return add(states, from, set);
  }

  // The states reached from `current` over byte `b`, closed as in start(); returns whether the
  // match state is among them.
  bool step(const std::vector<State>& states, const std::vector<ByteSet>& sets,
            const std::vector<std::uint32_t>& current, std::uint8_t b, std::vector<std::uint32_t>& next) {
    new_generation();
    next.clear();
    bool accepted = false;
    for (const std::uint32_t id : current) {
      const State& st = states[id];
      if ((sets[st.set][b >> 6] >> (b & 63)) & 1) accepted |= add(states, st.out, next);
    }
    return accepted;
  }

 private:
  void new_generation() {
    if (++generation_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      generation_ = 1;
    }
  }

  bool add(const std::vector<State>& states, std::uint32_t from, std::vector<std::uint32_t>& set) {
    bool accepted = false;
    stack_.push_back(from);
    while (!stack_.empty()) {
      const std::uint32_t id = stack_.back();
      stack_.pop_back();
      if (mark_[id] == generation_) continue;
      mark_[id] = generation_;
      const State& st = states[id];
      switch (st.kind) {
        case State::Kind::Consume:
          set.push_back(id);
          break;
        case State::Kind::Split:
          stack_.push_back(st.alt);
          stack_.push_back(st.out);
          break;
        case State::Kind::Match:
          accepted = true;
          break;
      }
    }
    return accepted;
  }

  std::vector<std::uint32_t> mark_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> stack_;
};

namespace {

// Deterministic forms larger than this are not built; such patterns step the NFA instead, which
// keeps compile time and memory bounded while matching stays O(path x pattern). Building costs up
// to states x byte classes x NFA states, so long patterns get a proportionally smaller bound.
constexpr std::size_t kMaxDfaStates = 512;
constexpr std::size_t kMaxDfaBuildWork = std::size_t{1} << 24;

// Bytes no set tells apart share one column of the transition table.
std::uint32_t assign_byte_classes(const std::vector<std::array<std::uint64_t, 4>>& sets,
                                  std::array<std::uint8_t, 256>& cls) {
  std::array<std::uint32_t, 256> id{};
  std::uint32_t count = 1;
  for (const auto& set : sets) {
    std::vector<std::int32_t> inside(count, -1);
    std::vector<std::int32_t> outside(count, -1);
    std::uint32_t next = 0;
    std::array<std::uint32_t, 256> refined{};
    for (unsigned b = 0; b < 256; ++b) {
      const bool in = (set[b >> 6] >> (b & 63)) & 1;
      std::int32_t& slot = in ? inside[id[b]] : outside[id[b]];
      if (slot < 0) slot = static_cast<std::int32_t>(next++);
      refined[b] = static_cast<std::uint32_t>(slot);
    }
    id = refined;
    count = next;
  }
  for (unsigned b = 0; b < 256; ++b) cls[b] = static_cast<std::uint8_t>(id[b]);
  return count;
}

}  // namespace

void Pattern::build_dfa() {
  class_count_ = assign_byte_classes(sets_, byte_class_);
  std::array<std::uint8_t, 256> representative{};
  for (unsigned b = 256; b-- > 0;) representative[byte_class_[b]] = static_cast<std::uint8_t>(b);

  // A deterministic state is a sorted set of NFA consume states plus whether it accepts; the
  // accept flag is kept as a trailing UINT32_MAX so that the key alone tells states apart.
  const std::size_t max_states =
      std::min(kMaxDfaStates, std::max<std::size_t>(2, kMaxDfaBuildWork / (class_count_ * states_.size())));
  std::vector<std::vector<std::uint32_t>> keys;
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  auto find_or_add = [&](std::vector<std::uint32_t>& set, bool accepted) -> std::int64_t {
    std::sort(set.begin(), set.end());
    if (accepted) set.push_back(UINT32_MAX);
    if (auto it = ids.find(set); it != ids.end()) return it->second;
    if (keys.size() == max_states) return -1;
    ids.emplace(set, static_cast<std::uint32_t>(keys.size()));
    keys.push_back(set);
    return static_cast<std::int64_t>(keys.size() - 1);
  };

  StateSets sets;
  sets.reserve(states_.size());
  std::vector<std::uint32_t> set;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> empty;
  find_or_add(empty, false);  // state 0: dead
  const bool start_accepts = sets.start(states_, start_, set);
  const std::int64_t start = find_or_add(set, start_accepts);
  if (start < 0) return;
  dfa_start_ = static_cast<std::uint32_t>(start);
  std::vector<std::uint32_t> table;
  for (std::size_t d = 0; d < keys.size(); ++d) {
    set = keys[d];
    if (!set.empty() && set.back() == UINT32_MAX) set.pop_back();
    for (std::uint32_t c = 0; c < class_count_; ++c) {
      const bool accepted = sets.step(states_, sets_, set, representative[c], next);
      const std::int64_t target = find_or_add(next, accepted);
      if (target < 0) return;  // too large: leave the table empty and step the NFA
      table.push_back(static_cast<std::uint32_t>(target));
    }
  }
  dfa_accepts_.resize(keys.size());
  for (std::size_t d = 0; d < keys.size(); ++d) {
    dfa_accepts_[d] = !keys[d].empty() && keys[d].back() == UINT32_MAX;
  }
  dfa_next_ = std::move(table);
}

// ---------------------------------------------------------------------------------------------
// Pattern

Result<Pattern> Pattern::compile(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) {
    return fail(Error::invalid_path("invalid glob pattern: error parsing glob '" + std::string(text) +
                                    "': " + parsed.error()));
  }
  resolve_double_stars(*parsed);
  Pattern pattern;
  pattern.text_ = std::string(text);
  Compiler(pattern, *parsed).build(parsed->top);
  if (pattern.shape_ == Shape::Automaton) pattern.build_dfa();
  return pattern;
}

bool Pattern::matches(std::string_view path) const {
  if (path.size() < prefix_.size() + suffix_.size()) return false;
  if (!path.ends_with(suffix_) || !path.starts_with(prefix_)) return false;
  const std::string_view middle = path.substr(prefix_.size(), path.size() - prefix_.size() - suffix_.size());
  switch (shape_) {
    case Shape::Empty:
      return middle.empty();
    case Shape::Anything:
      return true;
    case Shape::NoSlash:
      return middle.find('/') == std::string_view::npos;
    case Shape::DirPrefix:
      return middle.empty() || middle.back() == '/';
    case Shape::Automaton:
      return dfa_next_.empty() ? run_nfa(middle) : run_dfa(middle);
  }
  return false;
}

bool Pattern::run_dfa(std::string_view middle) const {
  std::uint32_t d = dfa_start_;
  for (const char c : middle) {
    d = dfa_next_[d * class_count_ + byte_class_[static_cast<unsigned char>(c)]];
    if (d == 0) return false;
  }
  return dfa_accepts_[d];
}

namespace {
// Per-thread, so matching is safe from several threads and allocates nothing once warm.
thread_local StateSets nfa_sets;
thread_local std::vector<std::uint32_t> nfa_current;
thread_local std::vector<std::uint32_t> nfa_next;
}  // namespace

bool Pattern::run_nfa(std::string_view middle) const {
  StateSets& sets = nfa_sets;
  sets.reserve(states_.size());
  bool accepted = sets.start(states_, start_, nfa_current);
  for (const char c : middle) {
    accepted = sets.step(states_, sets_, nfa_current, static_cast<std::uint8_t>(c), nfa_next);
    std::swap(nfa_current, nfa_next);
    if (nfa_current.empty() && !accepted) return false;
  }
  return accepted;
}

}  // namespace brindlex::glob
