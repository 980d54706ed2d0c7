/*
 * Checks the manifest module from its text format out to the files on disk. The writer must give
 * one exact layout, and the reader must accept the listed forms and reject the rest with an exact
 * message and position; invalid UTF-8 is an IoError instead. Very large texts must parse the same
 * whether or not a second reader can start partway through, and must report the first fault in the
 * text. On disk, FaultyFileSystem injects errors and counts calls, planted temporaries and links
 * must never be written through, stamps must track every save, and forked savers must never tear
 * the file for a concurrent loader. Text helpers (kRoot, kMeta, entry_json, doc_with) build JSON
 * matching the manifests built by minimal and with_entry, so each accepted case compares whole
 * records.
 */
#include "manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "lock.hpp"
#include "testing/by_path.hpp"
#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ScopedTempDir;

// Uses lstat, so for a link this is the link's own inode, which the stamp tests compare against.
// EXPECT, not ASSERT, because gtest's fatal assertions only work in functions returning void.
ino_t inode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

using test::names_in;

// All 128 bits set: 2^128 - 1, which the layout test expects printed as
// 340282366920938463463374607431768211455.
constexpr u128 kMaxU128 = ~static_cast<u128>(0);

// Byte i is i * 8, so indices 0..30 give 0, 8, ... 240, and the last byte is overwritten to 255.
// The hash therefore spans both ends of the u8 range, and each byte prints as a different number
// of digits.
ContentHash counting_hash() {
  ContentHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 8);  // 0 .. 248
  h[31] = 255;
  return h;
}

// One directory entry without a hash (written as null) and one file entry built to stress the
// writer. Its virtual path holds a quote and a backslash. Its source path mixes multi-byte UTF-8
// with a tab, 0x01 and 0x7f. Its mtime and size are the largest u128 and u64. Only bytes below
// 0x20 are escaped, so 0x7f appears raw in the expected text.
Manifest sample_manifest() {
  Manifest m;
  m.created_at_epoch_secs = 1700000000;
  m.updated_at_epoch_secs = 1700000123;
  m.strategy = MaterializeStrategy::Virtual;
  m.source_roots.push_back({SourcePath{"/src/data"}, VirtualPath::verbatim("/data"), true});
  CatalogEntry dir;
  dir.virtual_path = VirtualPath::verbatim("/data");
  dir.source_path = SourcePath{"/src/data"};
  dir.metadata = {5, 4096, EntryType::Directory};
  dir.materialized = true;
  m.entries.push_back(dir);
  CatalogEntry file;
  file.virtual_path = VirtualPath::verbatim("/data/a \"b\"\\c");
  file.source_path = SourcePath{"/src/data/\xc3\xa9t\xc3\xa9\t\x01\x7f/x"};
  file.content_hash = counting_hash();
  file.metadata = {kMaxU128, UINT64_MAX, EntryType::File};
  m.entries.push_back(file);
  return m;
}

// The writer's layout for a content_hash array at entry depth: each byte on its own line, indented
// eight spaces, with a comma after every byte but the last.
std::string hash_lines(const ContentHash& h) {
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    out += "        " + std::to_string(h[i]) + (i + 1 < h.size() ? ",\n" : "\n");
  }
  return out;
}

// A new manifest still writes every key in fixed order, with version 1 and the strategy. Empty
// arrays are written inline as [], and the text ends at the closing brace with no newline.
TEST(ManifestWriter, NewManifestLayout) {
  Manifest m;
  m.created_at_epoch_secs = 42;
  m.updated_at_epoch_secs = 42;
  m.strategy = MaterializeStrategy::Symlink;
  auto text = manifest::serialize(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at_epoch_secs\": 42,\n"
            "  \"updated_at_epoch_secs\": 42,\n"
            "  \"strategy\": \"symlink\",\n"
            "  \"source_roots\": [],\n"
            "  \"entries\": []\n"
            "}");
}

// The expected text pins the nesting indents (2, 4, 6 and 8 spaces), null for a missing hash, and
// escapes for quote, backslash, tab and 0x01. It also pins both integer maxima printed in full.
TEST(ManifestWriter, EntriesHashesEscapesAndWideIntegersLayout) {
  auto text = manifest::serialize(sample_manifest());
  ASSERT_TRUE(text.has_value());
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"created_at_epoch_secs\": 1700000000,\n"
      "  \"updated_at_epoch_secs\": 1700000123,\n"
      "  \"strategy\": \"virtual\",\n"
      "  \"source_roots\": [\n"
      "    {\n"
      "      \"source_path\": \"/src/data\",\n"
      "      \"virtual_mount\": \"/data\",\n"
      "      \"recursive\": true\n"
      "    }\n"
      "  ],\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"virtual_path\": \"/data\",\n"
      "      \"source_path\": \"/src/data\",\n"
      "      \"content_hash\": null,\n"
      "      \"metadata\": {\n"
      "        \"mtime_ns\": 5,\n"
      "        \"size_bytes\": 4096,\n"
      "        \"entry_type\": \"Directory\"\n"
      "      },\n"
      "      \"materialized\": true\n"
      "    },\n"
      "    {\n"
      "      \"virtual_path\": \"/data/a \\\"b\\\"\\\\c\",\n"
      "      \"source_path\": \"/src/data/\xc3\xa9t\xc3\xa9\\t\\u0001\x7f/x\",\n"
      "      \"content_hash\": [\n" +
      hash_lines(counting_hash()) +
      "      ],\n"
      "      \"metadata\": {\n"
      "        \"mtime_ns\": 340282366920938463463374607431768211455,\n"
      "        \"size_bytes\": 18446744073709551615,\n"
      "        \"entry_type\": \"File\"\n"
      "      },\n"
      "      \"materialized\": false\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(*text, expected);
}

TEST(ManifestWriter, EscapesEveryControlCharacter) {
  Manifest m;
  CatalogEntry e;
  e.source_path.bytes = std::string("\x00\x08\x0c\x0a\x0d\x09\x1f\x20/", 9);
  m.entries.push_back(e);
  auto text = manifest::serialize(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("source_path": "\u0000\b\f\n\r\t\u001f /")"), std::string::npos) << *text;
}

// The cases straddle the 64-bit boundary. 2^64 is 18446744073709551616, and 2^64 * 10^19 is those
// 20 digits followed by 19 zeros, which still fits below 2^128. The + 7 case has nonzero low
// digits alongside a high word. Each value must print whole before its comma and parse back to the
// same u128.
TEST(ManifestWriter, Mtimes128BitAroundTheWordBoundary) {
  const u128 two64 = static_cast<u128>(1) << 64;
  const std::pair<u128, const char*> cases[] = {
      {0, "0"},
      {UINT64_MAX, "18446744073709551615"},
      {two64, "18446744073709551616"},
      {two64 * 10'000'000'000'000'000'000ull, "184467440737095516160000000000000000000"},
      {two64 * 10'000'000'000'000'000'000ull + 7, "184467440737095516160000000000000000007"},
  };
  // Matching the number followed by ",\n" catches a value printed short or split, and the parse
  // after it checks the reader's 128-bit path on the same digits.
  for (const auto& [value, digits] : cases) {
    Manifest m;
    CatalogEntry e;
    e.metadata.mtime_ns = value;
    m.entries.push_back(e);
    auto text = manifest::serialize(m);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"mtime_ns\": " + std::string(digits) + ",\n"), std::string::npos) << digits;
    auto back = manifest::parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(back->entries[0].metadata.mtime_ns == value) << digits;
  }
}

// Four kinds of invalid UTF-8: a byte that can never start a sequence, a lead byte cut off at the
// end, an encoded surrogate, and an overlong form. Each is tried in a source root and in an entry,
// and every one must fail with the same ManifestWriteError.
TEST(ManifestWriter, RefusesNonUtf8Paths) {
  const char* bad[] = {"/a/\xff", "/a/\xc3", "/\xed\xa0\x80", "/\xc0\xaf"};
  for (const char* path : bad) {
    Manifest in_roots;
    in_roots.source_roots.push_back({SourcePath{path}, VirtualPath::verbatim("/m"), false});
    Manifest in_entries;
    CatalogEntry e;
    e.source_path = SourcePath{path};
    in_entries.entries.push_back(e);
    for (const Manifest* m : {&in_roots, &in_entries}) {
      auto text = manifest::serialize(*m);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), Error::manifest_write("path contains invalid UTF-8 characters"));
    }
  }
}

// Beyond parse(serialize(m)) == m, serializing the parsed manifest again must give the same bytes,
// so a load-save cycle leaves an unchanged file untouched.
TEST(ManifestRoundTrip, ParseOfSerializeIsIdentity) {
  const Manifest m = sample_manifest();
  auto text = manifest::serialize(m);
  ASSERT_TRUE(text.has_value());
  auto back = manifest::parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(manifest::serialize(*back).value(), *text);
}

// ----- reading rules: inputs that parse

constexpr const char* kMinimal =
    R"({"version":1,"created_at_epoch_secs":5,"updated_at_epoch_secs":6,"source_roots":[],"entries":[]})";

// One reading case: `name` becomes the gtest parameter name, and `expected` is the whole Manifest
// the input must parse to.
struct Accepted {
  const char* name;
  std::string input;
  Manifest expected;
};

// Reflink is the default because kMinimal has no strategy key, and a missing strategy reads as
// reflink.
Manifest minimal(MaterializeStrategy strategy = MaterializeStrategy::Reflink) {
  Manifest m;
  m.created_at_epoch_secs = 5;
  m.updated_at_epoch_secs = 6;
  m.strategy = strategy;
  return m;
}

// The manifest that kRoot, kMeta and entry_json describe. The odd paths "m/../x" and "//v/./" are
// built verbatim because the reader keeps path text exactly as written, with no normalizing.
Manifest with_entry(std::optional<ContentHash> hash, u128 mtime = 9) {
  Manifest m = minimal();
  m.source_roots.push_back({SourcePath{"/s"}, VirtualPath::verbatim("m/../x"), false});
  CatalogEntry e;
  e.virtual_path = VirtualPath::verbatim("//v/./");
  e.source_path = SourcePath{"/s/f"};
  e.content_hash = hash;
  e.metadata = {mtime, 3, EntryType::File};
  e.materialized = true;
  m.entries.push_back(e);
  return m;
}

// n copies of `value` in a JSON array: hash_json(3) is "[7,7,7]" and hash_json(0) is "[]".
std::string hash_json(int n, int value = 7) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Thirty-two sevens, the hash that hash_json(32) spells.
ContentHash sevens() {
  ContentHash h;
  h.fill(7);
  return h;
}

// Compact JSON of with_entry's source root; kMeta below is its entry metadata.
const std::string kRoot = R"({"source_path":"/s","virtual_mount":"m/../x","recursive":false})";
const std::string kMeta = R"({"mtime_ns":9,"size_bytes":3,"entry_type":"File"})";

// `hash_member` is spliced in just before "metadata", so it must end with a comma, or be empty for
// an entry with no content_hash key at all.
std::string entry_json(const std::string& hash_member) {
  return R"({"virtual_path":"//v/./","source_path":"/s/f",)" + hash_member + R"("metadata":)" + kMeta +
         R"(,"materialized":true})";
}

// A whole document with one root and one entry. Passing "[]" as the entry with a faulty root still
// reports the root's fault, because source_roots comes first in the text.
std::string doc_with(const std::string& entry, const std::string& root = kRoot) {
  return R"({"version":1,"created_at_epoch_secs":5,"updated_at_epoch_secs":6,"source_roots":[)" + root +
         R"(],"entries":[)" + entry + "]}";
}

std::vector<Accepted> accepted_cases() {
  return {
      {"MissingStrategyMeansReflink", kMinimal, minimal()},
      {"StrategyGiven", R"({"version":1,"created_at_epoch_secs":5,"updated_at_epoch_secs":6,"strategy":"symlink","source_roots":[],"entries":[]})",
       minimal(MaterializeStrategy::Symlink)},
      {"KeysInAnyOrder", R"({"entries":[],"source_roots":[],"strategy":"virtual","updated_at_epoch_secs":6,"created_at_epoch_secs":5,"version":1})",
       minimal(MaterializeStrategy::Virtual)},
      {"SurroundingWhitespace", std::string(" \t\r\n") + kMinimal + "\n\n  ", minimal()},
      {"UnknownKeysAtEveryLevel",
       R"({"x":{"deep":[1,-2.5e+3,"s\u00e9",null,true,false,{}]},"version":1,"created_at_epoch_secs":5,"updated_at_epoch_secs":6,"source_roots":[{"source_path":"/s","extra":[[]],"virtual_mount":"m/../x","recursive":false}],"entries":[{"virtual_path":"//v/./","source_path":"/s/f","metadata":{"mtime_ns":9,"z":0,"size_bytes":3,"entry_type":"File"},"materialized":true,"more":"\ud800"}],"y":null})",
       with_entry(std::nullopt)},
      {"HashAbsent", doc_with(entry_json("")), with_entry(std::nullopt)},
      {"HashNull", doc_with(entry_json(R"("content_hash":null,)")), with_entry(std::nullopt)},
      {"Hash32Bytes", doc_with(entry_json(R"("content_hash":)" + hash_json(32) + ",")), with_entry(sevens())},
      {"HashWithAnyWhitespaceAndExtremes",
       doc_with(entry_json(R"("content_hash":[ 0 ,255,)" + std::string("\r\n\t") +
                           hash_json(30).substr(1, hash_json(30).size() - 2) + " ] ,")),
       with_entry([] { ContentHash h = sevens(); h[0] = 0; h[1] = 255; return h; }())},
      {"ArrayFormOfEveryRecord",
       R"([1,5,6,"reflink",[["/s","m/../x",false]],[["//v/./","/s/f",)" + hash_json(32) + R"(,[9,3,"File"],true]]])",
       with_entry(sevens())},
      {"Mtime128BitMax",
       doc_with(R"({"virtual_path":"//v/./","source_path":"/s/f","metadata":{"mtime_ns":340282366920938463463374607431768211455,"size_bytes":3,"entry_type":"File"},"materialized":true})"),
       with_entry(std::nullopt, kMaxU128)},
      {"EscapedKeysAndStrings",
       R"({"versio\u006e":1,"created_at_epoch_secs":5,"updated_at_epoch_secs":6,"source_roots":[{"source_path":"\/s","virtual_mount":"m\/..\/x","recursive":false}],"entries":[{"virtual_path":"\/\/v\/.\/","source_path":"\u002fs\u002ff","metadata":{"mtime_ns":9,"size_bytes":3,"entry_type":"\u0046ile"},"materialized":true}]})",
       with_entry(std::nullopt)},
      {"NegativeZeroIsZero",
       R"({"version":1,"created_at_epoch_secs":-0,"updated_at_epoch_secs":6,"source_roots":[],"entries":[]})",
       [] { Manifest m = minimal(); m.created_at_epoch_secs = 0; return m; }()},
  };
}

// Parameterized over accepted_cases(); each case must parse and equal its expected Manifest
// exactly.
class ManifestReaderAccepts : public ::testing::TestWithParam<Accepted> {};

// Manifest equality covers every field, so a misread default (such as the strategy) fails here
// too.
TEST_P(ManifestReaderAccepts, AndReadsTheRecord) {
  auto m = manifest::parse(GetParam().input);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(*m, GetParam().expected);
}

// The case name becomes the test name, so a failure names the input that caused it.
INSTANTIATE_TEST_SUITE_P(Cases, ManifestReaderAccepts, ::testing::ValuesIn(accepted_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestReader, DecodesSurrogatePairsAndNonAsciiText) {
  auto m = manifest::parse(doc_with(R"({"virtual_path":"/\ud83d\ude00/\u00e9/日本","source_path":"/s/f","metadata":)" +
                                    kMeta + R"(,"materialized":true})"));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->entries[0].virtual_path.text(), "/\xf0\x9f\x98\x80/\xc3\xa9/日本");
}

// ----- reading rules: inputs that fail, with the exact message

struct Rejected {
  // One rejection case: `message` is the error payload, which excludes the "Manifest parse error:
  // " prefix that display() adds.
  const char* name;
  std::string input;
  std::string message;
};

// `depth` opening brackets then as many closing: nested_arrays(3) is "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Positions are 1-based. Type and range errors point at the value's first character, while syntax
// errors point at the offending character, and EOF errors at one past the end. TwoValues: kMinimal
// is 96 characters, so " {}" puts the brace at column 98. LeadingZero: the error is at the second
// digit (column 13). DuplicateField: column 14 is where the repeated key starts, with or without
// an escape in it. HugeIntegerIsShortened keeps 40 digits and "...".
std::vector<Rejected> rejected_cases() {
  const std::string head = R"({"version":1,"created_at_epoch_secs":5,"updated_at_epoch_secs":6,)";  // 65 chars
  return {
      // Document shape.
      {"Empty", "", "EOF while parsing a value at line 1 column 1"},
      {"OnlyWhitespace", "  \n ", "EOF while parsing a value at line 2 column 2"},
      {"TwoValues", std::string(kMinimal) + " {}", "trailing characters at line 1 column 98"},
      {"TopLevelNull", "null", "invalid type: null, expected struct Manifest at line 1 column 1"},
      {"TopLevelString", "\n  \"x\"", "invalid type: string, expected struct Manifest at line 2 column 3"},
      {"ByteOrderMark", "\xef\xbb\xbf" + std::string(kMinimal), "expected value at line 1 column 1"},
      // Schema rules.
      {"DuplicateField", R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 14"},
      {"DuplicateFieldViaEscape", R"({"version":1,"versio\u006e":1})", "duplicate field `version` at line 1 column 14"},
      {"MissingVersion", R"({"created_at_epoch_secs":5})", "missing field `version` at line 1 column 27"},
      {"MissingEntries", head + R"("source_roots":[]})", "missing field `entries` at line 1 column 83"},
      {"MissingMetadataField", doc_with(R"({"virtual_path":"/v","source_path":"/s","metadata":{"mtime_ns":1,"size_bytes":2},"materialized":true})"),
       "missing field `entry_type` at line 1 column 237"},
      {"MissingRootField", doc_with("[]", R"({"source_path":"/s","recursive":true})"),
       "missing field `virtual_mount` at line 1 column 118"},
      {"UnknownStrategy", head + R"("strategy":"copy","source_roots":[],"entries":[]})",
       "unknown variant `copy`, expected one of `reflink`, `symlink`, `virtual` at line 1 column 77"},
      {"StrategyIsCaseSensitive", head + R"("strategy":"Reflink","source_roots":[],"entries":[]})",
       "unknown variant `Reflink`, expected one of `reflink`, `symlink`, `virtual` at line 1 column 77"},
      {"UnknownEntryType", doc_with(R"({"virtual_path":"/v","source_path":"/s","metadata":{"mtime_ns":1,"size_bytes":2,"entry_type":"file"},"materialized":true})"),
       "unknown variant `file`, expected `File` or `Directory` at line 1 column 251"},
      {"ManifestArrayTooShort", R"([1,5,6,"reflink",[]])",
       "invalid length 5, expected struct Manifest with 6 elements at line 1 column 20"},
      {"ManifestArrayTooLong", R"([1,5,6,"reflink",[],[],{"x":[]},7])",
       "invalid length 8, expected struct Manifest with 6 elements at line 1 column 34"},
      {"EmptyManifestArray", "[]", "invalid length 0, expected struct Manifest with 6 elements at line 1 column 2"},
      {"RootArrayTooShort", doc_with("[]", R"(["/s","/m"])"),
       "invalid length 2, expected struct SourceRoot with 3 elements at line 1 column 92"},
      {"RootArrayTooLong", doc_with("[]", R"(["/s","/m",true,false])"),
       "invalid length 4, expected struct SourceRoot with 3 elements at line 1 column 103"},
      {"EntryArrayTooShort", doc_with(R"(["/v","/s",null,[1,2,"File"]])"),
       "invalid length 4, expected struct CatalogEntry with 5 elements at line 1 column 186"},
      {"MetadataArrayTooShort", doc_with(R"(["/v","/s",null,[1,2],true])"),
       "invalid length 2, expected struct SourceMetadata with 3 elements at line 1 column 178"},
      {"MetadataArrayTooLong", doc_with(R"(["/v","/s",null,[1,2,"File",4],true])"),
       "invalid length 4, expected struct SourceMetadata with 3 elements at line 1 column 187"},
      {"Hash31Bytes", doc_with(entry_json(R"("content_hash":)" + hash_json(31) + ",")),
       "invalid length 31, expected an array of 32 bytes at line 1 column 281"},
      {"Hash33Bytes", doc_with(entry_json(R"("content_hash":)" + hash_json(33) + ",")),
       "invalid length 33, expected an array of 32 bytes at line 1 column 285"},
      {"HashByteAbove255", doc_with(entry_json(R"("content_hash":[256],)")),
       "invalid value: integer `256`, expected u8 at line 1 column 220"},
      {"HashLeadingZero", doc_with(entry_json(R"("content_hash":[1,01],)")),
       "invalid number: leading zero at line 1 column 223"},
      {"HashFloat", doc_with(entry_json(R"("content_hash":[1,2.0],)")),
       "invalid type: floating point `2.0`, expected u8 at line 1 column 222"},
      {"HashTrailingComma", doc_with(entry_json(R"("content_hash":)" + hash_json(32).insert(hash_json(32).size() - 1, ",") + ",")),
       "trailing comma at line 1 column 284"},
      {"HashNegative", doc_with(entry_json(R"("content_hash":[-1],)")),
       "invalid value: integer `-1`, expected u8 at line 1 column 220"},
      {"HashAsString", doc_with(entry_json(R"("content_hash":"00ff",)")),
       "invalid type: string, expected an array of 32 bytes at line 1 column 219"},
      // Integer ranges and number forms.
      {"VersionAboveU32", R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {"NegativeTimestamp", R"({"version":1,"created_at_epoch_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {"SizeAboveU64", doc_with(R"({"virtual_path":"/v","source_path":"/s","metadata":{"mtime_ns":1,"size_bytes":18446744073709551616,"entry_type":"File"},"materialized":true})"),
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 236"},
      {"MtimeAboveU128", doc_with(R"({"virtual_path":"/v","source_path":"/s","metadata":{"mtime_ns":340282366920938463463374607431768211456,"size_bytes":1,"entry_type":"File"},"materialized":true})"),
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 column 221"},
      {"HugeIntegerIsShortened", R"({"version":)" + std::string(100, '9') + "}",
       "invalid value: integer `" + std::string(40, '9') + "...`, expected u32 at line 1 column 12"},
      {"FloatTimestamp", R"({"version":1,"created_at_epoch_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
      {"ExponentVersion", R"({"version":1e0})", "invalid type: floating point `1e0`, expected u32 at line 1 column 12"},
      {"LeadingZero", R"({"version":01})", "invalid number: leading zero at line 1 column 13"},
      {"BareMinus", R"({"version":-})", "invalid number at line 1 column 13"},
      {"VersionAsString", R"({"version":"1"})", "invalid type: string, expected u32 at line 1 column 12"},
      // Other JSON types in typed places.
      {"RecursiveAsNumber", doc_with("[]", R"({"source_path":"/s","virtual_mount":"/m","recursive":1})"),
       "invalid type: number, expected a boolean at line 1 column 135"},
      {"PathAsNull", doc_with("[]", R"({"source_path":null})"),
       "invalid type: null, expected a string at line 1 column 97"},
      {"RootsAsMap", head + R"("source_roots":{},"entries":[]})",
       "invalid type: map, expected a sequence at line 1 column 81"},
      {"MetadataAsBoolean", doc_with(R"({"virtual_path":"/v","source_path":"/s","metadata":true})"),
       "invalid type: boolean `true`, expected struct SourceMetadata at line 1 column 209"},
      {"StrategyAsNull", head + R"("strategy":null})",
       "invalid type: null, expected enum MaterializeStrategy at line 1 column 77"},
      // Syntax, also inside ignored values.
      {"TrailingCommaInObject", R"({"version":1,})", "trailing comma at line 1 column 14"},
      {"TrailingCommaInIgnoredArray", R"({"x":[1,2,]})", "trailing comma at line 1 column 11"},
      {"KeyNotAString", R"({version:1})", "key must be a string at line 1 column 2"},
      {"MissingColon", R"({"version" 1})", "expected `:` at line 1 column 12"},
      {"MissingComma", R"({"version":1 "x":2})", "expected `,` or `}` at line 1 column 14"},
      {"MissingArrayComma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {"BadLiteral", R"({"x":nul})", "expected ident at line 1 column 9"},
      {"BadLiteralInTypedPlace", R"({"version":tru})", "expected ident at line 1 column 15"},
      {"UnterminatedString", R"({"x":"abc)", "EOF while parsing a string at line 1 column 10"},
      {"UnterminatedObject", R"({"x":1)", "EOF while parsing an object at line 1 column 7"},
      {"UnterminatedArray", "{\"x\":[1,\n", "EOF while parsing a list at line 2 column 1"},
      {"RawControlInString", "{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"InvalidEscape", R"({"x":"a\qb"})", "invalid escape at line 1 column 9"},
      {"ShortUnicodeEscape", R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
      {"LoneLeadingSurrogate", doc_with("[]", R"({"source_path":"\ud800x"})"),
       "lone leading surrogate in hex escape at line 1 column 98"},
      {"LoneTrailingSurrogate", doc_with("[]", R"({"source_path":"\udc00"})"),
       "lone trailing surrogate in hex escape at line 1 column 98"},
      {"ColumnsCountCharacters", "{\"\xc3\xa9\xc3\xa9\":1,\n \"\xe6\x97\xa5\":[1,,]}", "expected value at line 2 column 9"},
      // Nesting is bounded.
      {"NestingWithinLimit", R"({"x":)" + nested_arrays(manifest::kMaxDepth - 1) + "}", "missing field `version` at line 1 column 260"},
      {"NestingBeyondLimit", R"({"x":)" + nested_arrays(manifest::kMaxDepth) + "}",
       "recursion limit exceeded at line 1 column 133"},
      {"DeepNestingIsRefusedNotRecursed", R"({"x":)" + std::string(1'000'000, '['),
       "recursion limit exceeded at line 1 column 133"},
      // The version is checked only once everything else is well-formed.
      {"VersionTwo", R"({"version":2,"created_at_epoch_secs":5,"updated_at_epoch_secs":6,"source_roots":[],"entries":[]})",
       "unsupported manifest version: 2 (expected 1)"},
      {"VersionZeroInArrayForm", R"([0,5,6,"virtual",[],[]])", "unsupported manifest version: 0 (expected 1)"},
      {"VersionTwoButMalformed", R"({"version":2,"created_at_epoch_secs":5})",
       "missing field `updated_at_epoch_secs` at line 1 column 39"},
  };
}

// Parameterized over rejected_cases(); every one must be a ManifestParseError.
class ManifestReaderRejects : public ::testing::TestWithParam<Rejected> {};

// Kind and payload are compared separately, so a right message under the wrong error kind still
// fails.
TEST_P(ManifestReaderRejects, WithExactMessageAndPosition) {
  auto m = manifest::parse(GetParam().input);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), ErrorKind::ManifestParseError);
  EXPECT_EQ(m.error().payload(), GetParam().message);
}

// Named by case, as for the accepted cases.
INSTANTIATE_TEST_SUITE_P(Cases, ManifestReaderRejects, ::testing::ValuesIn(rejected_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The UTF-8 check covers the whole input and wins over everything else. Invalid bytes inside an
// ignored value, or after a complete document (where a trailing-characters error might be
// expected), still give the IoError rather than a parse error.
TEST(ManifestReader, InvalidUtf8AnywhereIsAnIoError) {
  const std::string inputs[] = {
      "\xff",
      std::string(kMinimal) + "\x80",
      R"({"x":")" + std::string("\xed\xa0\x80") + R"("})",  // encoded surrogate inside an ignored value
      R"({"x":")" + std::string("\xc0\xaf") + R"("})",      // overlong
      R"({"x":")" + std::string("\xf4\x90\x80\x80") + R"("})",  // beyond U+10FFFF
      R"({"x":")" + std::string("\xe6\x97") + R"("})",      // truncated sequence
  };
  for (const std::string& input : inputs) {
    auto m = manifest::parse(input);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), Error::io_message("stream did not contain valid UTF-8"));
  }
}

// A manifest large enough (about 12 MB) to be read by two readers at once.
Manifest large_manifest() {
  // 40000 entries in directories of 100 (d0 to d399). Every seventh entry has a hash and every
  // other one is materialized. Mtimes are i * 1000000007, so their digit counts vary across the
  // file.
  Manifest m = sample_manifest();
  for (int i = 0; i < 40000; ++i) {
    CatalogEntry e;
    e.virtual_path = VirtualPath::verbatim("/data/d" + std::to_string(i / 100) + "/file-" + std::to_string(i));
    e.source_path = SourcePath{"/src/data/d" + std::to_string(i / 100) + "/file-" + std::to_string(i)};
    if (i % 7 == 0) e.content_hash = counting_hash();
    e.metadata = {static_cast<u128>(i) * 1'000'000'007, static_cast<std::uint64_t>(i), EntryType::File};
    e.materialized = i % 2 == 0;
    m.entries.push_back(std::move(e));
  }
  return m;
}

// The same text laid out so that no second reader can find where to start: one reader reads it all.
std::string read_by_one(std::string_view text) {
  // Each "\n    {" (an element opening at four-space indent) loses one space. The text keeps the
  // same values but no longer contains that pattern. Trace "a\n    {b": at = 1, "a\n" is copied,
  // from = 3, and "   {b" follows.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find("\n    {", from)) != std::string_view::npos; from = at + 2) {
    out.append(text.substr(from, at + 1 - from));  // up to the newline; one of the four spaces goes
  }
  out.append(text.substr(from));
  return out;
}

// "parsed" stands in for success, so one string comparison checks that two texts either both parse
// or fail with the same displayed error.
std::string error_of(std::string_view text) {
  auto m = manifest::parse(text);
  return m ? std::string("parsed") : m.error().display();
}

TEST(ManifestReader, ALargeManifestReadsTheSameInTwoHalves) {
  // More than 9 MiB of text; the laid-out and the re-laid-out forms must both give back the same
  // manifest.
  const Manifest m = large_manifest();
  const std::string text = manifest::serialize(m).value();
  ASSERT_GT(text.size(), std::size_t{9} << 20);
  EXPECT_EQ(manifest::parse(text).value(), m);
  EXPECT_EQ(manifest::parse(read_by_one(text)).value(), m);
}

// Where the text goes wrong decides which error is reported, whichever reader meets it: the first
// fault in the text, with the position reading straight through gives.
TEST(ManifestReader, ALargeManifestReportsTheFirstFaultWhereverItLies) {
  const std::string text = manifest::serialize(large_manifest()).value();
  // Replaces the first `"materialized": ` at or after `fraction` of the length with
  // `"materialized": 7, "x": `. A boolean becomes the number 7, which is a type error, and the old
  // value moves to an ignored key, so the text stays well-formed around the fault.
  auto break_at = [](std::string t, double fraction) {
    const std::size_t at = t.find("\"materialized\": ", static_cast<std::size_t>(t.size() * fraction));
    t.replace(at, std::string_view("\"materialized\": ").size(), "\"materialized\": 7, \"x\": ");
    return t;
  };
  // "both halves" breaks at 0.8 and then at 0.3, and the earlier fault must be the one reported.
  // The truncated case makes the first fault an EOF error in the second half.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"first half", break_at(text, 0.2)},
      {"second half", break_at(text, 0.8)},
      {"both halves", break_at(break_at(text, 0.8), 0.3)},
      {"just past the middle", break_at(text, 0.51)},
      {"cut short in the second half", text.substr(0, text.size() * 3 / 4)},
  };
  // The error must match what the same broken text gives when laid out for a single reader.
  for (const auto& [name, broken] : cases) {
    const std::string error = error_of(broken);
    EXPECT_NE(error, "parsed") << name;
    EXPECT_EQ(error, error_of(read_by_one(broken))) << name;
  }
  // The line of the fault is counted over the whole text, not from where the second reader began.
  EXPECT_NE(error_of(cases[1].second).find(" at line "), std::string::npos);
  const std::string second = error_of(cases[1].second);
  // Reads the number that follows " at line " (nine characters); stoul stops at the space before
  // "column".
  const std::size_t line = std::stoul(second.substr(second.find(" at line ") + 9));
  // The fault lies at 80% of the text, so its line must be past half the newline count, which
  // rules out counting lines from a second reader's starting point.
  EXPECT_GT(line, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') / 2));
}

// A place that looks like an element's start but lies past the entries (inside an ignored member
// after them) is never taken for one.
TEST(ManifestReader, AFalseStartPastTheEntriesIsIgnored) {
  // 60000 objects at the entries' four-space indent, each with a 200-character string, go into an
  // unknown key "zzz". It is inserted before the final '}', after the entries array closes. The
  // result must still equal m, with zzz ignored.
  const Manifest m = sample_manifest();
  std::string text = manifest::serialize(m).value();
  std::string ignored = ",\n  \"zzz\": [\n";
  const std::string filler(200, 'f');
  for (int i = 0; i < 60000; ++i) {
    ignored += std::string(i ? ",\n" : "") + "    {\n      \"k\": \"" + filler + "\"\n    }";
  }
  ignored += "\n  ]";
  text.insert(text.rfind('}'), ignored);
  ASSERT_GT(text.size(), std::size_t{9} << 20);
  EXPECT_EQ(manifest::parse(text).value(), m);
}

TEST(ManifestPaths, TemporaryNameReplacesTheExtension) {
  // Only the final extension of the file name is replaced: manifest.old.json keeps "old", a dot in
  // a directory name is not taken, and a name with no extension or only a leading dot gets
  // ".json.tmp" appended.
  EXPECT_EQ(manifest::temp_path_for("/r/.brindlex/manifest.json"), "/r/.brindlex/manifest.json.tmp");
  EXPECT_EQ(manifest::temp_path_for("/r/snap.d/manifest.json"), "/r/snap.d/manifest.json.tmp");
  EXPECT_EQ(manifest::temp_path_for("/r/manifest.old.json"), "/r/manifest.old.json.tmp");
  EXPECT_EQ(manifest::temp_path_for("/r/manifest"), "/r/manifest.json.tmp");
  EXPECT_EQ(manifest::temp_path_for("/r/.hidden"), "/r/.hidden.json.tmp");
  EXPECT_EQ(manifest::manifest_path_for("/r"), "/r/.brindlex/manifest.json");
  // A trailing slash on the root gives the same manifest path.
  EXPECT_EQ(manifest::manifest_path_for("/r/"), "/r/.brindlex/manifest.json");
}

// ----- the file on disk

class Recorder final : public events::Sink {
 public:
  // Accepts every target and level, so the recorded lines are all the events emitted while
  // installed.
  bool enabled(std::string_view, events::Level) override { return true; }
  void emit(std::string_view target, events::Level level, std::string_view message,
            std::span<const events::Field>) override {
    // Records "target|level|message", with the level as its integer and the fields dropped.
    lines.push_back(std::string(target) + "|" + std::to_string(static_cast<int>(level)) + "|" + std::string(message));
  }
  std::vector<std::string> lines;
};

// Shares the name of manifest::ManifestFile, so inside these tests the struct is always written
// with its namespace. Each test gets a fresh temporary root with its metadata directory already
// made.
class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path-based save and load used below expect the metadata directory to exist.
    ASSERT_TRUE(manifest::ensure_workspace_dir(dir_.path()).has_value());
    path_ = manifest::manifest_path_for(dir_.path());
    // Equals temp_path_for(path_), the name a save writes first.
    tmp_ = path_ + ".tmp";
  }

  // The metadata directory, opened for the *_at calls.
  fs::FdGuard open_meta() const {
    // Opens the metadata directory by path. On failure the EXPECT records it and an empty guard is
    // returned.
    auto fd = fs::local().open(fs::parent(path_), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(fd.has_value());
    return fd ? fs::FdGuard(fs::local(), *fd) : fs::FdGuard();
  }
  manifest::ManifestFile file_at(const fs::FdGuard& meta) const {
    // Borrows meta's descriptor, so `meta` must outlive the returned ManifestFile.
    return manifest::ManifestFile{meta.get(), std::string(manifest::kManifestFileName), path_};
  }

  ScopedTempDir dir_;
  std::string path_;
  std::string tmp_;
};

TEST_F(ManifestFile, SaveThenLoadRoundTripsAndLeavesNoTemporary) {
  const Manifest m = sample_manifest();
  // The path-based save is used; afterwards the file must hold exactly serialize's text and no
  // temporary may remain.
  ASSERT_TRUE(manifest::save(m, path_).has_value());
  EXPECT_FALSE(test::exists(tmp_));
  EXPECT_EQ(test::read_file(path_), manifest::serialize(m).value());
  auto back = manifest::load(path_);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
}

TEST_F(ManifestFile, SaveAndLoadEmitInfoEventsWithQuotedPath) {
  Recorder recorder;
  // The recorder lives on the stack; the sink is reset before the assertions so that a failing
  // ASSERT cannot return while it is still installed.
  events::set_sink(&recorder);
  const Manifest m = sample_manifest();
  const auto saved = manifest::save(m, path_);
  const auto loaded = manifest::load(path_);
  events::set_sink(nullptr);
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(loaded.has_value());
  const std::string size = std::to_string(manifest::serialize(m).value().size());
  // Exactly two lines: the save and load emit nothing else at any level.
  ASSERT_EQ(recorder.lines.size(), 2u);
  const std::string info = std::to_string(static_cast<int>(events::Level::Info));
  EXPECT_EQ(recorder.lines[0], "brindlex::manifest|" + info + "|saved manifest to \"" + path_ + "\" (" + size + " bytes)");
  EXPECT_EQ(recorder.lines[1], "brindlex::manifest|" + info + "|loaded manifest from \"" + path_ + "\" (2 entries)");
}

TEST_F(ManifestFile, SaveFlushesTheFileAndTheDirectoryAndTakesNoLock) {
  FaultyFileSystem faulty;
  ASSERT_TRUE(manifest::save(sample_manifest(), path_, faulty).has_value());
  // Two flushes: the temporary's bytes before the rename and the directory after it. A TryLock
  // count of zero shows the save itself takes no lock.
  EXPECT_EQ(faulty.calls(FsOp::Fsync), 2);
  EXPECT_EQ(faulty.calls(FsOp::TryLock), 0);
}

// The text is streamed into the temporary, so the bad path is found once that exists: it goes again,
// and nothing was renamed or flushed.
TEST_F(ManifestFile, NonUtf8PathLeavesTheDiskAsItWas) {
  // A good manifest is saved first, so there is an old file whose bytes must survive the failed
  // save.
  ASSERT_TRUE(manifest::save(minimal(), path_).has_value());
  const std::string before = test::read_file(path_);
  Manifest bad = minimal();
  bad.source_roots.push_back({SourcePath{"/\xfe"}, VirtualPath::verbatim("/m"), true});
  FaultyFileSystem faulty;
  auto r = manifest::save(bad, path_, faulty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::manifest_write("path contains invalid UTF-8 characters"));
  // The failure came after the temporary existed but before anything was renamed or flushed.
  for (FsOp op : {FsOp::RenameAt, FsOp::Fsync}) EXPECT_EQ(faulty.calls(op), 0) << static_cast<int>(op);
  EXPECT_FALSE(test::exists(tmp_));
  EXPECT_EQ(test::read_file(path_), before);
}

// `nth` is the 1-based call to `op` that fails with `os_errno`. nth 2 of WriteAll lets the first
// chunk reach the file.
struct SaveFault {
  const char* name;
  FsOp op;
  int nth;
  int os_errno;
};

class ManifestSaveFails : public ManifestFile, public ::testing::WithParamInterface<SaveFault> {};

TEST_P(ManifestSaveFails, WithIoErrorAndTheOldManifestIntact) {
  const Manifest old_manifest = sample_manifest();
  ASSERT_TRUE(manifest::save(old_manifest, path_).has_value());
  const std::string before = test::read_file(path_);
  // Several chunks of text, so that a write can fail after the first one has gone to the file.
  Manifest next = minimal();
  next.updated_at_epoch_secs = 99;
  for (int i = 0; i < 8000; ++i) {
    CatalogEntry e;
    e.virtual_path = VirtualPath::verbatim("/data/file-" + std::to_string(i));
    e.source_path = SourcePath{"/src/data/file-" + std::to_string(i)};
    e.metadata = {static_cast<u128>(i) * 1000, static_cast<std::uint64_t>(i), EntryType::File};
    next.entries.push_back(std::move(e));
  }
  ASSERT_GT(manifest::serialize(next).value().size(), std::size_t{2} << 20);

  FaultyFileSystem faulty;
  faulty.fail_nth(GetParam().op, GetParam().nth, GetParam().os_errno);
  auto r = manifest::save(next, path_, faulty);
  ASSERT_FALSE(r.has_value());
  // The injected errno comes back unchanged as the IoError.
  EXPECT_EQ(r.error(), Error::io(GetParam().os_errno));
  // Exactly one injection proves the chosen call was really made during the save.
  EXPECT_EQ(faulty.injected(), 1);
  EXPECT_EQ(test::read_file(path_), before);
  EXPECT_FALSE(test::exists(tmp_));  // a failed save removes its partial temporary
  auto loaded = manifest::load(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, old_manifest);

  // The next save goes through and replaces any stale temporary.
  ASSERT_TRUE(manifest::save(next, path_).has_value());
  EXPECT_FALSE(test::exists(tmp_));
  EXPECT_EQ(manifest::load(path_).value(), next);
}

// The earlier save left no temporary, yet a failing first unlinkat still fails the save. The
// stale-name removal runs on every save and its error is not ignored. EXDEV on the rename stands
// for any rename failure after the temporary was fully written.
INSTANTIATE_TEST_SUITE_P(
    Faults, ManifestSaveFails,
    ::testing::Values(SaveFault{"OpeningTheDirectory", FsOp::Open, 1, EACCES},
                      SaveFault{"RemovingAStaleTemporary", FsOp::UnlinkAt, 1, EIO},
                      SaveFault{"CreatingTemporary", FsOp::OpenAt, 1, EACCES},
                      SaveFault{"DiskFull", FsOp::WriteAll, 1, ENOSPC},
                      SaveFault{"DiskFullAfterTheFirstChunk", FsOp::WriteAll, 2, ENOSPC},
                      SaveFault{"FlushingTemporary", FsOp::Fsync, 1, EIO},
                      SaveFault{"ReadingTheNewStatus", FsOp::Fstat, 1, EIO},
                      SaveFault{"Renaming", FsOp::RenameAt, 1, EXDEV}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestFile, DirectoryFlushFailureAfterTheRenameIsOnlyAWarning) {
  FaultyFileSystem faulty;
  // The second fsync is the directory's, after the rename; the first (the temporary's) succeeds.
  faulty.fail_nth(FsOp::Fsync, 2, EIO);
  test::EventLog events;
  auto r = manifest::save(minimal(), path_, faulty);
  // The save still succeeds; the failure only becomes a warning whose reason field carries the
  // error payload.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(faulty.injected(), 1);
  EXPECT_EQ(manifest::load(path_).value(), minimal());
  const auto logged = events.from("brindlex::manifest");
  ASSERT_GE(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, events::Level::Warn);
  EXPECT_EQ(logged[0].message, "could not flush the directory of \"" + path_ + "\"");
  EXPECT_EQ(logged[0].fields, (std::map<std::string, std::string>{{"reason", Error::io(EIO).payload()}}));
}

TEST_F(ManifestFile, StaleTemporaryIsIgnoredByLoad) {
  ASSERT_TRUE(manifest::save(minimal(), path_).has_value());
  // Half-written text under the temporary's name, as a crashed save would leave behind.
  test::write_file(tmp_, "{\"half\":");
  // Load reads only the manifest's own name.
  EXPECT_EQ(manifest::load(path_).value(), minimal());
}

TEST_F(ManifestFile, LoadFailures) {
  auto missing = manifest::load(path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::io(ENOENT));

  // The workspace root is a directory, so reading it as the manifest gives EISDIR.
  auto directory = manifest::load(dir_.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), Error::io(EISDIR));

  test::write_file(path_, "{\"version\":\xff}");
  auto not_utf8 = manifest::load(path_);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().display(), "I/O error: stream did not contain valid UTF-8");

  test::write_file(path_, "{\n  \"version\": 1,\n  \"entries\": 3\n}");
  auto malformed = manifest::load(path_);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().display(),
            "Manifest parse error: invalid type: number, expected a sequence at line 3 column 14");
}

TEST_F(ManifestFile, LoadRefusesAFifoOrADeviceWithoutBlocking) {
  // A blocking open of a FIFO for reading waits for a writer, and /dev/zero never ends. Both must
  // be refused from their file type instead.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
  auto fifo = manifest::load(path_);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), Error::io_message("the path is not a regular file"));
  auto device = manifest::load("/dev/zero");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), Error::io_message("the path is not a regular file"));
}

TEST_F(ManifestFile, EnsureWorkspaceDirKeepsWhateverIsThere) {
  ScopedTempDir other;
  const std::string nested = other.join("a/b/c");
  // Creates the missing ancestors a, b and c, as well as the metadata directory.
  auto made = manifest::ensure_workspace_dir(nested);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, nested + "/.brindlex");
  EXPECT_TRUE(test::exists(*made));
  // Made again: what is there is kept.
  test::write_file(*made + "/manifest.json", "kept");
  EXPECT_EQ(manifest::ensure_workspace_dir(nested).value(), *made);
  EXPECT_EQ(test::read_file(*made + "/manifest.json"), "kept");

  // A regular file as the root gives ENOTDIR, and the file is left unchanged.
  const std::string file_root = other.join("file-root");
  test::write_file(file_root, "x");
  auto under_file = manifest::ensure_workspace_dir(file_root);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), Error::io(ENOTDIR));
  EXPECT_EQ(test::read_file(file_root), "x");

  // A file where the metadata directory belongs cannot be used as one, and it is left alone.
  const std::string meta_is_file = other.join("meta-file");
  ASSERT_TRUE(fs::local().make_dir(meta_is_file, 0777).has_value());
  test::write_file(meta_is_file + "/.brindlex", "x");
  auto over_file = manifest::ensure_workspace_dir(meta_is_file);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error(), Error::io(ENOTDIR));
  EXPECT_EQ(test::read_file(meta_is_file + "/.brindlex"), "x");
}

// What was planted where a save writes its temporary: the save must remove it (never write through
// it) and go on, or, for a directory it cannot remove, fail before touching the manifest.
struct Planted {
  // `plant` is a plain function pointer, so each case below is a lambda without captures.
  const char* name;
  // Plants something at `tmp`; `outside` is a file outside the metadata directory.
  void (*plant)(const std::string& tmp, const std::string& outside);
  // Only the planted directory, which cannot be unlinked as a file, makes the save fail.
  int os_errno;  // 0 when the save succeeds
};

class ManifestSaveOverPlantedTemporary : public ManifestFile, public ::testing::WithParamInterface<Planted> {};

TEST_P(ManifestSaveOverPlantedTemporary, NeverWritesThroughIt) {
  ScopedTempDir outside_dir;
  const std::string outside = outside_dir.join("precious");
  test::write_file(outside, "outside data");
  // A distinctive mode, so a chmod made through the planted name would show up in the comparison
  // below.
  ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
  ASSERT_TRUE(manifest::save(minimal(), path_).has_value());
  // Planting happens after a good save, so there is an old manifest to keep in the failing case.
  GetParam().plant(tmp_, outside);
  struct stat outside_before;
  ASSERT_EQ(::lstat(outside.c_str(), &outside_before), 0);

  const Manifest next = sample_manifest();
  auto r = manifest::save(next, path_);
  struct stat outside_after;
  ASSERT_EQ(::lstat(outside.c_str(), &outside_after), 0);
  // The outside file's content, mode and modification time must all be unchanged, whatever was
  // planted.
  EXPECT_EQ(test::read_file(outside), "outside data");
  EXPECT_EQ(outside_after.st_mode, outside_before.st_mode);
  EXPECT_EQ(outside_after.st_mtim.tv_sec, outside_before.st_mtim.tv_sec);
  EXPECT_EQ(outside_after.st_mtim.tv_nsec, outside_before.st_mtim.tv_nsec);
  // The dangling link's target must not have been created through it.
  EXPECT_FALSE(test::exists(outside_dir.join("made-through-link")));
  if (GetParam().os_errno == 0) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(test::exists(tmp_));
    EXPECT_EQ(manifest::load(path_).value(), next);
  } else {
    ASSERT_FALSE(r.has_value());
    // EISDIR for the planted directory, with the old manifest still in place.
    EXPECT_EQ(r.error(), Error::io(GetParam().os_errno));
    EXPECT_EQ(manifest::load(path_).value(), minimal());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, ManifestSaveOverPlantedTemporary,
    ::testing::Values(
        Planted{"LinkToAFileOutside",
                [](const std::string& tmp, const std::string& outside) {
                  ASSERT_EQ(::symlink(outside.c_str(), tmp.c_str()), 0);
                },
                0},
        Planted{"DanglingLinkToAPathOutside",
                [](const std::string& tmp, const std::string& outside) {
                  // Points at a name that does not exist, so opening through the link with O_CREAT
                  // would make that file outside the workspace.
                  ASSERT_EQ(::symlink((fs::parent(outside) + "/made-through-link").c_str(), tmp.c_str()), 0);
                },
                0},
        Planted{"SecondNameOfAFileOutside",
                [](const std::string& tmp, const std::string& outside) {
                  // A hard link shares the outside file's inode, so writing into this name in
                  // place would change that file. Refusing to follow links does not catch it, and
                  // only removing the name does.
                  ASSERT_EQ(::link(outside.c_str(), tmp.c_str()), 0);
                },
                0},
        Planted{"StaleFile", [](const std::string& tmp, const std::string&) { test::write_file(tmp, "{\"half\":"); }, 0},
        Planted{"Fifo", [](const std::string& tmp, const std::string&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }, 0},
        Planted{"Directory",
                [](const std::string& tmp, const std::string&) { ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0); }, EISDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestFile, AManifestThatIsALinkIsNotReadAndASaveReplacesTheLinkItself) {
  ScopedTempDir outside_dir;
  const std::string outside = outside_dir.join("elsewhere.json");
  // The path-based save works outside a workspace too; this file is the link's target.
  ASSERT_TRUE(manifest::save(minimal(), outside).has_value());
  const std::string outside_text = test::read_file(outside);
  ASSERT_EQ(::symlink(outside.c_str(), path_.c_str()), 0);

  auto loaded = manifest::load(path_);
  ASSERT_FALSE(loaded.has_value());
  // The error names the shown path and carries ELOOP.
  EXPECT_EQ(loaded.error(), Error::io_message("\"" + path_ + "\" is a symbolic link; links inside a workspace are not followed",
                                              ELOOP));
  const fs::FdGuard meta = open_meta();
  auto stamp = manifest::stamp_at(fs::local(), file_at(meta));
  ASSERT_TRUE(stamp.has_value());
  ASSERT_TRUE(stamp->has_value());
  // stamp_at does not follow the link: it reports the link's own inode, the one lstat gives.
  EXPECT_EQ((*stamp)->ino, inode_of(path_));

  // The save renames a regular file over the link itself; the target outside keeps its text.
  ASSERT_TRUE(manifest::save(sample_manifest(), path_).has_value());
  EXPECT_EQ(test::read_file(outside), outside_text);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(manifest::load(path_).value(), sample_manifest());
}

struct MetadataLink {
  // Named so the four link shapes show as separate tests.
  const char* name;
  // The link's target, given a directory outside the workspace.
  std::string (*target)(const std::string& outside);
};

class MetadataDirIsALink : public ::testing::TestWithParam<MetadataLink> {};

TEST_P(MetadataDirIsALink, IsRefusedAndNothingIsMadeThroughIt) {
  ScopedTempDir tmp;
  const std::string root = tmp.join("ws");
  const std::string outside = tmp.join("outside");
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  test::write_file(outside + "/keep", "outside");
  const std::string meta = root + "/.brindlex";
  // `meta` is the link at root/.brindlex; a relative target resolves from root, so "../outside"
  // reaches the outside directory.
  ASSERT_EQ(::symlink(GetParam().target(outside).c_str(), meta.c_str()), 0);
  const Error expected =
      Error::io_message("\"" + meta + "\" is a symbolic link; links inside a workspace are not followed", ELOOP);

  // Refused by name, with the same ELOOP message whatever the link points to.
  auto ensured = manifest::ensure_workspace_dir(root);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error(), expected);

  auto dir = fs::RootDir::open(fs::local(), root);
  ASSERT_TRUE(dir.has_value());
  // Both with and without create, the link is refused and nothing is made through it.
  for (bool create : {false, true}) {
    auto opened = manifest::open_metadata_dir(*dir, create);
    ASSERT_FALSE(opened.has_value()) << create;
    EXPECT_EQ(opened.error(), expected) << create;
  }

  // The outside directory still holds only "keep", and the dangling target was not created.
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep"});
  EXPECT_EQ(test::read_file(outside + "/keep"), "outside");
  EXPECT_FALSE(test::exists(tmp.join("missing")));
  struct stat st;
  ASSERT_EQ(::lstat(meta.c_str(), &st), 0);
  // The link itself is left as a link.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, MetadataDirIsALink,
    ::testing::Values(MetadataLink{"ToADirectoryOutside", [](const std::string& o) { return o; }},
                      MetadataLink{"RelativeToADirectoryOutside", [](const std::string&) { return std::string("../outside"); }},
                      MetadataLink{"DanglingToAPathOutside", [](const std::string& o) { return fs::parent(o) + "/missing"; }},
                      MetadataLink{"ToAFileOutside", [](const std::string& o) { return o + "/keep"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestFile, OpenMetadataDirCreatesItOnlyWhenAsked) {
  // A fresh root of its own, unlike the fixture's, which already has its metadata directory.
  ScopedTempDir tmp;
  auto dir = fs::RootDir::open(fs::local(), tmp.path());
  ASSERT_TRUE(dir.has_value());
  auto absent = manifest::open_metadata_dir(*dir, false);
  ASSERT_FALSE(absent.has_value());
  // Without create, a missing directory is ENOENT and nothing is made.
  EXPECT_EQ(absent.error(), Error::io(ENOENT));
  EXPECT_FALSE(test::exists(tmp.join(".brindlex")));
  auto made = manifest::open_metadata_dir(*dir, true);
  ASSERT_TRUE(made.has_value());
  // The returned descriptor is the directory just made at root/.brindlex.
  EXPECT_EQ(fs::local().fstat(made->get()).value().ino, inode_of(tmp.join(".brindlex")));
  EXPECT_TRUE(manifest::open_metadata_dir(*dir, false).has_value());
}

TEST_F(ManifestFile, EverySaveGivesANewStampWhichStampAtAndLoadAtRead) {
  const fs::FdGuard meta = open_meta();
  const manifest::ManifestFile file = file_at(meta);
  // Before the first save there is no file, which is nullopt and not an error.
  auto none = manifest::stamp_at(fs::local(), file);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::vector<manifest::Stamp> seen;
  for (int i = 0; i < 12; ++i) {
    // Manifests of one size, and some saved twice over, so only the save itself can tell them apart.
    Manifest m = minimal();
    // 10, 11 and 12 in turn: equal lengths, and every text repeats, so equal bytes cannot tell the
    // saves apart.
    m.updated_at_epoch_secs = 10 + static_cast<std::uint64_t>(i % 3);
    auto stamp = manifest::save_at(fs::local(), file, m);
    ASSERT_TRUE(stamp.has_value()) << stamp.error().display();
    // Each new stamp must differ from all the earlier ones, including saves of byte-identical
    // text.
    for (std::size_t j = 0; j < seen.size(); ++j) EXPECT_FALSE(*stamp == seen[j]) << "save " << i << " and save " << j;
    seen.push_back(*stamp);

    auto now = manifest::stamp_at(fs::local(), file);
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(now->has_value());
    // The stamp read back by stamp_at, the one load_at reports and the one returned by save_at all
    // agree.
    EXPECT_TRUE(**now == *stamp) << "save " << i;
    manifest::Stamp read_stamp;
    auto loaded = manifest::load_at(fs::local(), file, &read_stamp);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, m);
    EXPECT_TRUE(read_stamp == *stamp) << "save " << i;
    // The stamp's size is the serialized length, and its inode is the one now at the manifest
    // path.
    EXPECT_EQ(stamp->size, manifest::serialize(m).value().size());
    EXPECT_EQ(stamp->ino, inode_of(path_));
  }
}

TEST_F(ManifestFile, AnEditByHandChangesTheStamp) {
  const fs::FdGuard meta = open_meta();
  const manifest::ManifestFile file = file_at(meta);
  auto saved = manifest::save_at(fs::local(), file, minimal());
  ASSERT_TRUE(saved.has_value());
  // Same length, same inode: only the times can tell.
  std::string text = test::read_file(path_);
  text[text.find("\"version\": 1")] = '"';
  // pwrite at offset 0 with the file's own length rewrites it in place: same inode and same size.
  const int fd = ::open(path_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto now = manifest::stamp_at(fs::local(), file);
  ASSERT_TRUE(now.has_value() && now->has_value());
  // The stamp must still differ, which leaves only the times to show the change.
  EXPECT_FALSE(**now == *saved);
}

TEST_F(ManifestFile, SaveAtWritesTheNewFileExclusivelyInTheGivenDirectory) {
  const fs::FdGuard meta = open_meta();
  // A different name and shown path in the same directory; the default manifest must stay absent.
  const manifest::ManifestFile file{meta.get(), "other.json", "shown/other.json"};
  FaultyFileSystem faulty;
  test::EventLog events;
  auto stamp = manifest::save_at(faulty, file, minimal());
  ASSERT_TRUE(stamp.has_value());
  // The temporary other.json.tmp follows the given name, and it is gone after the rename.
  EXPECT_EQ(manifest::load(fs::parent(path_) + "/other.json").value(), minimal());
  EXPECT_FALSE(test::exists(fs::parent(path_) + "/other.json.tmp"));
  EXPECT_FALSE(test::exists(path_));
  const auto logged = events.from("brindlex::manifest");
  ASSERT_FALSE(logged.empty());
  const std::string bytes = std::to_string(manifest::serialize(minimal())->size());
  EXPECT_EQ(logged[0].message, "saved manifest to \"shown/other.json\" (" + bytes + " bytes)");
  // Its facts are fields too.
  EXPECT_EQ(logged[0].fields, (std::map<std::string, std::string>{{"path", "shown/other.json"}, {"bytes", bytes}}));
  // One rename: the new file reaches its name only by renaming the temporary.
  EXPECT_EQ(faulty.calls(FsOp::RenameAt), 1);
}

// Several processes save different manifests over one another, each holding the workspace lock as
// every changing operation does, while another process loads without pause: every load must give
// one of the saved manifests whole.
TEST_F(ManifestFile, ConcurrentSaversNeverTearTheFile) {
  constexpr int kWriters = 4;
  constexpr int kSavesEach = 40;
  std::vector<Manifest> versions;
  for (int w = 0; w < kWriters; ++w) {
    Manifest m = minimal();
    // Each writer's index in updated_at identifies its version, so any load can be checked against
    // the version it claims to be.
    m.updated_at_epoch_secs = static_cast<std::uint64_t>(w);
    // Sizes differ per writer so that a torn file mixes lengths as well as contents.
    for (int i = 0; i < 300 * (w + 1); ++i) {
      CatalogEntry e;
      e.virtual_path = VirtualPath::verbatim("/w" + std::to_string(w) + "/file-" + std::to_string(i));
      e.source_path = SourcePath{"/source/tree/w" + std::to_string(w) + "/" + std::to_string(i)};
      if (i % 2 == 0) e.content_hash = counting_hash();
      e.metadata.size_bytes = static_cast<std::uint64_t>(i);
      m.entries.push_back(e);
    }
    versions.push_back(std::move(m));
  }
  ASSERT_TRUE(manifest::save(versions[0], path_).has_value());

  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    // A fork per writer; children leave with _exit so that no atexit handlers or gtest teardown
    // run in them.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      // Each child opens its own metadata descriptor for the lock; code 2 reports that this
      // failed.
      const int meta = ::open(fs::parent(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (meta < 0) ::_exit(2);
      for (int i = 0; i < kSavesEach; ++i) {
        // `lock` lives for one iteration, so it spans the save that follows.
        auto lock = WorkspaceLock::acquire(Env{}, meta, dir_.path(), 60'000'000'000);
        // A failed lock skips the save; any failure makes the child exit with 1.
        if (!lock || !manifest::save(versions[static_cast<std::size_t>(w)], path_)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }

  int loads = 0;
  int bad_loads = 0;
  std::string first_bad;
  int running = kWriters;
  int failed_writers = 0;
  // The parent loads with no pause until every child has been reaped, so loads overlap saves
  // throughout.
  while (running > 0) {
    auto m = manifest::load(path_);
    ++loads;
    if (!m.has_value()) {
      // Counts every failed load, but keeps only the first message for the report.
      if (bad_loads++ == 0) first_bad = m.error().display();
    } else if (m->updated_at_epoch_secs >= versions.size() ||
               !(*m == versions[static_cast<std::size_t>(m->updated_at_epoch_secs)])) {
      // A load that parses but matches no writer's version is counted as torn as well.
      if (bad_loads++ == 0) first_bad = "a manifest that no writer saved";
    }
    for (pid_t& pid : writers) {
      int status = 0;
      // Zero marks a child already reaped. With WNOHANG, waitpid returns 0 while the child still
      // runs, so it is skipped until it ends.
      if (pid == 0 || ::waitpid(pid, &status, WNOHANG) != pid) continue;
      // A child that crashed or exited nonzero had a lock or save failure.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_writers;
      pid = 0;
      --running;
    }
  }
  EXPECT_EQ(failed_writers, 0);
  EXPECT_EQ(bad_loads, 0) << "of " << loads << " loads; first: " << first_bad;
  // After all saves, no temporary is left behind.
  EXPECT_FALSE(test::exists(tmp_));
  auto last = manifest::load(path_);
  ASSERT_TRUE(last.has_value()) << last.error().display();
  EXPECT_LT(last->updated_at_epoch_secs, versions.size());
  // The file left at the end is one writer's version, whole.
  EXPECT_EQ(*last, versions[static_cast<std::size_t>(last->updated_at_epoch_secs)]);
}

}  // namespace
}  // namespace brindlex
