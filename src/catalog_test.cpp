/*
 * Exercises the catalog of catalog.hpp through Google Test: construction and the index, the
 * subtree rule, host path comparison, lookups, every edit, the overlap checks on real directories,
 * and checkpoints. Catalogs come from manifests of verbatim paths (manifest_of, catalog_from), so
 * duplicates and paths not in normal form can be loaded, and all of them read one manual clock
 * that moves only when a test advances it. Helpers compare whole catalogs (expect_same), compare
 * the index with a rebuild from the list (expect_index_consistent), and check that a failing call
 * leaves the catalog equal to a copy taken before it (expect_failure_changes_nothing).
 * Parameterised suites hold the case tables, and seeded random runs drive long mixed sequences,
 * checking the invariants after every step. The clock is shared across tests, so a test compares
 * stamps only with the clock's current reading or with differences it made itself.
 */
#include "catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

// One second in the units the manual clock advances by: advancing 7 * kSecond moves the update
// stamp seven epoch seconds past the creation stamp.
constexpr std::uint64_t kSecond = 1'000'000'000;

// A normalised VirtualPath from text the test knows to be valid; file_entry uses
// VirtualPath::verbatim instead, where a path must keep its written form.
VirtualPath vp(std::string_view text) { return VirtualPath::make(text).value(); }

// The clock of the catalogs these tests make: it moves only when a test advances it, so update
// stamps are compared exactly.
test::ManualClock& test_clock() {
  static test::ManualClock clock;
  return clock;
}

// Only the clock is replaced; the file system stays the Env's default, which the overlap tests
// need to resolve real directories and links.
Env test_env() {
  Env env;
  env.clock = &test_clock();
  return env;
}

// Read through a fresh Env on the same clock, so it equals the stamp a catalog would set at this
// moment.
std::uint64_t clock_secs() { return test_env().now_epoch_secs(); }

// Every field is set to a fixed non-default value (metadata, a hash filled with 7, materialised),
// so whole-entry comparisons after a copy or an undo cover every field. The default source is
// "/src" + path: "/a/b" gets "/src/a/b".
CatalogEntry file_entry(std::string_view path, std::string source = {}) {
  CatalogEntry e;
  // Verbatim, so a test can load "/a//x" or a repeated path that make would normalise or an edit
  // would refuse.
  e.virtual_path = VirtualPath::verbatim(std::string(path));
  e.source_path.bytes = source.empty() ? "/src" + std::string(path) : std::move(source);
  e.metadata = SourceMetadata{1234567890123456789ULL, 42, EntryType::File};
  e.content_hash = ContentHash{};
  e.content_hash->fill(7);
  e.materialized = true;
  return e;
}

// A manifest over the given entry paths, in order, as loaded from disk (verbatim paths, duplicates
// allowed), with the update stamp zeroed so a stamp is visible.
Manifest manifest_of(const std::vector<std::string>& paths) {
  // The update stamp keeps its default, which tests read as 0, while the creation stamp is 5.
  Manifest m;
  m.created_at_epoch_secs = 5;
  for (const std::string& p : paths) m.entries.push_back(file_entry(p));
  return m;
}

// Root "/ws": RandomEdits and the checkpoint cases rely on the source "/ws/inner" lying inside it.
Catalog catalog_from(const std::vector<std::string>& paths) {
  return Catalog::from_manifest(manifest_of(paths), "/ws", test_env());
}

Catalog catalog_of(std::initializer_list<std::string> paths) { return catalog_from(paths); }

// The virtual path texts in list order, so order as well as membership is compared.
std::vector<std::string> paths_of(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& e : c.entries()) out.push_back(e.virtual_path.text());
  return out;
}

// Everything the manifest holds, one line per entry and root, for readable failure messages.
std::string describe(const Catalog& c) {
  // The stamp is the first line, so a stray update stamp shows in the failure message along with
  // the entries and roots.
  std::string out = "stamp " + std::to_string(c.manifest().updated_at_epoch_secs) + "\n";
  for (const auto& e : c.entries()) {
    out += e.virtual_path.text() + " <- " + e.source_path.bytes + (e.materialized ? " [m]\n" : "\n");
  }
  for (const auto& r : c.source_roots()) {
    out += "root " + r.source_path.bytes + " at " + r.virtual_mount.text() + (r.recursive ? " [r]\n" : "\n");
  }
  return out;
}

// The describe texts give a readable difference; operator== adds the root; the manifest comparison
// covers fields describe leaves out (metadata, hashes, version, strategy).
void expect_same(const Catalog& actual, const Catalog& expected) {
  EXPECT_EQ(describe(actual), describe(expected));
  EXPECT_TRUE(actual == expected);
  EXPECT_EQ(actual.manifest(), expected.manifest());
}

// The index is exactly what a rebuild from the list gives, and every lookup agrees with it: a path
// is found at its last position in the list, and it holds no other key.
void expect_index_consistent(const Catalog& c) {
  // Quadratic in the list length, so it is used on small catalogs only; the large-list test checks
  // positions with a linear pass instead. For the list "/a", "/b", "/a" it expects two indexed
  // paths and position 2 for "/a" from both i = 0 and i = 2.
  const auto& entries = c.entries();
  std::set<std::string> distinct;
  for (const CatalogEntry& e : entries) distinct.insert(e.virtual_path.text());
  EXPECT_EQ(c.indexed_paths(), distinct.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = entries[i].virtual_path.text();
    std::size_t last = i;
    // The last position holding the same text is where the index must point, since a rebuild
    // indexes in list order and a later twin overwrites an earlier one.
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[j].virtual_path.text() == path) last = j;
    }
    EXPECT_EQ(c.position(path), last) << path;
    EXPECT_EQ(c.find(path), &entries[last]) << path;
  }
}

// Runs a failing operation and checks the catalog is exactly the copy taken before it. The clock
// moves first, so a stray update stamp would show.
void expect_failure_changes_nothing(Catalog& c, const std::function<Result<void>(Catalog&)>& op,
                                    ErrorKind kind, std::string_view payload) {
  // The copy is deep and records nothing, so whatever the call does to `c` cannot reach it.
  const Catalog before = c;
  // Without this advance, a stamp set by the failing call could equal the stamp already held and
  // go unseen.
  test_clock().advance(kSecond);
  auto r = op(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().payload(), payload);
  expect_same(c, before);
  EXPECT_EQ(c.materialized_root(), before.materialized_root());
}

// Callers must not move the clock between the change and this check.
void expect_stamped(const Catalog& c) {
  EXPECT_EQ(c.manifest().updated_at_epoch_secs, clock_secs());
}

// --- Construction and the index ---

TEST(CatalogCreate, StartsEmptyAtVersionOneWithBothTimestampsFromTheClock) {
  // The clock is moved before the catalog is made, so both stamps are compared with a reading this
  // test itself set up.
  test_clock().advance(3 * kSecond);
  Catalog c = Catalog::create("/some/root", MaterializeStrategy::Symlink, test_env());
  EXPECT_EQ(c.manifest().version, 1u);
  EXPECT_EQ(c.manifest().created_at_epoch_secs, clock_secs());
  EXPECT_EQ(c.manifest().updated_at_epoch_secs, clock_secs());
  EXPECT_EQ(c.manifest().strategy, MaterializeStrategy::Symlink);
  EXPECT_TRUE(c.entries().empty());
  EXPECT_TRUE(c.source_roots().empty());
  EXPECT_EQ(c.indexed_paths(), 0u);
  EXPECT_EQ(c.materialized_root(), "/some/root");
}

TEST(CatalogCreate, DefaultEnvReadsTheSystemClock) {
  // The system clock's exact value is unknown, so the creation stamp is bracketed between a
  // reading before and one after; equal creation and update stamps show one reading set both.
  const std::uint64_t before = Env{}.now_epoch_secs();
  Catalog c = Catalog::create("/r", MaterializeStrategy::Virtual);
  EXPECT_GE(c.manifest().created_at_epoch_secs, before);
  EXPECT_LE(c.manifest().created_at_epoch_secs, Env{}.now_epoch_secs());
  EXPECT_EQ(c.manifest().created_at_epoch_secs, c.manifest().updated_at_epoch_secs);
  EXPECT_EQ(c.manifest().strategy, MaterializeStrategy::Virtual);
}

// Two entries at "/a" with different sources: the index keeps the later (position 2), yet a list
// scan such as entries_under still returns both twins.
TEST(CatalogFromManifest, KeepsDuplicatesAndIndexesTheLaterOne) {
  Manifest m;
  m.entries = {file_entry("/a", "/first"), file_entry("/a/x"), file_entry("/a", "/second")};
  const Manifest copy = m;
  Catalog c = Catalog::from_manifest(std::move(m), "/ws");
  EXPECT_EQ(c.manifest(), copy);
  EXPECT_EQ(c.indexed_paths(), 2u);
  // Position 2, not 0: the later twin wins the index.
  EXPECT_EQ(c.position("/a"), 2u);
  EXPECT_EQ(c.get(vp("/a")).value()->source_path.bytes, "/second");
  auto under = c.entries_under(vp("/a"));
  ASSERT_TRUE(under.has_value());
  ASSERT_EQ(under->size(), 3u);
  // The earlier twin, which no lookup reaches, is still returned by the scan, in list order.
  EXPECT_EQ((*under)[0].source_path.bytes, "/first");
  EXPECT_EQ((*under)[2].source_path.bytes, "/second");
}

// Changes to the copy (a new entry, a flag) must not reach the original's list or its index, and
// an assigned catalog must be as independent as a copied one.
TEST(CatalogCopy, IsDeepAndIndependent) {
  Catalog c = catalog_of({"/a", "/b"});
  Catalog copy = c;
  ASSERT_TRUE(copy.mkdir(vp("/c")).has_value());
  copy.set_materialized(copy.position("/a").value(), false);
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(c.position("/c"));
  EXPECT_TRUE(c.get(vp("/a")).value()->materialized);
  Catalog assigned = catalog_of({"/z"});
  assigned = copy;
  EXPECT_TRUE(assigned == copy);
  ASSERT_TRUE(assigned.mkdir(vp("/d")).has_value());
  EXPECT_FALSE(copy.find("/d"));
}

// Equality looks at manifest and root only: a different clock or an open checkpoint does not
// matter, while the root, one flag, entry order or the stamp each make a difference.
TEST(CatalogEquality, ComparesManifestAndRootButNotEnvOrCheckpoint) {
  const Catalog a = catalog_of({"/a", "/b"});
  // Built with the default Env, so it reads the system clock; nothing is changed, so no stamp is
  // taken.
  Catalog b = Catalog::from_manifest(a.manifest(), "/ws");  // the real clock
  EXPECT_TRUE(a == b);
  b.checkpoint();
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Catalog::from_manifest(a.manifest(), "/elsewhere", test_env()));
  b.set_materialized(0, false);
  EXPECT_FALSE(a == b);
  Manifest reordered = a.manifest();
  std::swap(reordered.entries[0], reordered.entries[1]);
  EXPECT_FALSE(a == Catalog::from_manifest(reordered, "/ws"));
  Manifest restamped = a.manifest();
  restamped.updated_at_epoch_secs = 1;
  EXPECT_FALSE(a == Catalog::from_manifest(restamped, "/ws"));
}

// --- Subtree rule ---

struct UnderCase {
  const char* path;
  const char* base;
  bool under;
};

// Google Test prints a failing parameter with this.
void PrintTo(const UnderCase& c, std::ostream* os) { *os << c.path << " under " << c.base; }

class CatalogSubtreeRule : public ::testing::TestWithParam<UnderCase> {};

// Each case is checked twice: through is_at_or_under, and against the definition written out with
// subtree_prefix, so the two cannot drift apart.
TEST_P(CatalogSubtreeRule, MatchesPrefixDefinition) {
  const auto& [path, base, under] = GetParam();
  EXPECT_EQ(is_at_or_under(path, base), under) << path << " under " << base;
  const std::string prefix = subtree_prefix(base);
  EXPECT_EQ(std::string_view(path) == base || std::string_view(path).starts_with(prefix), under);
}

// "/ab" is not under "/a" because the prefix is "/a/"; "rel" is not under "/" because it does not
// start with "/"; "/A/x" fails because the comparison is byte-wise, case included.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogSubtreeRule,
    ::testing::Values(UnderCase{"/a", "/a", true}, UnderCase{"/a/x", "/a", true},
                      UnderCase{"/a/x/y", "/a", true}, UnderCase{"/ab", "/a", false},
                      UnderCase{"/a", "/a/x", false}, UnderCase{"/", "/", true},
                      UnderCase{"/anything", "/", true}, UnderCase{"rel/x", "rel", true},
                      UnderCase{"rel", "/", false}, UnderCase{"/A/x", "/a", false},
                      UnderCase{"/a-b", "/a", false}));

// The root is the one path whose prefix adds no slash: "/" would otherwise give "//", which no
// path starts with.
TEST(CatalogSubtreePrefix, IsSlashForRootAndPathSlashOtherwise) {
  EXPECT_EQ(subtree_prefix("/"), "/");
  EXPECT_EQ(subtree_prefix("/a"), "/a/");
  EXPECT_EQ(subtree_prefix("a/b"), "a/b/");
}

// Positions come out in list order: "/ab" at 0 and "/b" at 2 fall outside "/a", leaving 1, 3 and
// 4.
TEST(CatalogPositionsAtOrUnder, AscendingPositionsOfTheSubtree) {
  Catalog c = catalog_of({"/ab", "/a/x", "/b", "/a", "/a/y/z"});
  EXPECT_EQ(c.positions_at_or_under("/a"), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(c.positions_at_or_under("/"), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(c.positions_at_or_under("/nothing").empty());
}

// Read from the index's key arena: after a move the moved keys sit last there, yet positions come
// out ascending; erased keys are not met; with twins in the list (the index holds one of each),
// every twin still is.
TEST(CatalogPositionsAtOrUnder, AscendingFromTheIndexAndEveryTwinWithout) {
  // Trace: the two moves leave "/q", "/b/a", "/b/a/w", "/b", "/b/a/y"; dropping "/q" shifts the
  // rest to 0..3, so "/b" gives 0 to 3 and "/b/a" gives 0, 1 and 3.
  Catalog c = catalog_of({"/q", "/a", "/a/x", "/b", "/a/y"});
  ASSERT_TRUE(c.mv(vp("/a"), vp("/b/a")).has_value());
  ASSERT_TRUE(c.mv(vp("/b/a/x"), vp("/b/a/w")).has_value());
  c.unmap(vp("/q"));
  EXPECT_EQ(c.positions_at_or_under("/b"), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(c.positions_at_or_under("/b/a"), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_TRUE(c.positions_at_or_under("/q").empty());
  EXPECT_EQ(c.positions_at_or_under("/"), (std::vector<std::size_t>{0, 1, 2, 3}));

  // "/a/x" twice: the index holds only its later position, 2, yet the scan also returns the
  // earlier twin at 0.
  Catalog twins = catalog_of({"/a/x", "/b", "/a/x", "/a"});
  EXPECT_EQ(twins.positions_at_or_under("/a"), (std::vector<std::size_t>{0, 2, 3}));
}

// One rebase_scan case: the catalog's paths, the move's two ends, and the Subtree expected back.
struct RebaseScanCase {
  const char* name;
  std::vector<std::string> paths;
  const char* from;
  const char* to;
  std::vector<std::size_t> positions;
  bool all_normal;
  bool target_place_taken;
};

class CatalogRebaseScan : public ::testing::TestWithParam<RebaseScanCase> {};

// All three results are compared, so a scan that found the right positions with a wrong flag still
// fails.
TEST_P(CatalogRebaseScan, FindsTheSubtreeAndWhetherTheTargetPlaceIsHeld) {
  const auto& t = GetParam();
  const Catalog c = catalog_from(t.paths);
  const Catalog::Subtree s = c.rebase_scan(t.from, t.to);
  EXPECT_EQ(s.positions, t.positions);
  EXPECT_EQ(s.all_normal, t.all_normal);
  EXPECT_EQ(s.target_place_taken, t.target_place_taken);
}

// FreeTarget: "/mo" and "/m-x" are not under "/m". NotNormal: "/a//x" clears all_normal.
// ToRootIsAlwaysHeld: every absolute entry lies under "/". IntoItself: "/a/b/c" lies under the
// target "/a/b".
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogRebaseScan,
    ::testing::Values(
        RebaseScanCase{"FreeTarget", {"/a", "/a/x", "/mo", "/m-x"}, "/a", "/m", {0, 1}, true, false},
        RebaseScanCase{"TargetHeld", {"/a", "/a/x", "/m"}, "/a", "/m", {0, 1}, true, true},
        RebaseScanCase{"PlaceUnderTargetHeld", {"/a", "/m/deep/y"}, "/a", "/m", {0}, true, true},
        // "m/y" is the place "/m/y": a rebased path there would meet it.
        RebaseScanCase{"RelativeFormHeld", {"/a", "m/y"}, "/a", "/m", {0}, true, true},
        RebaseScanCase{"NotNormal", {"/a", "/a//x"}, "/a", "/m", {0, 1}, false, false},
        RebaseScanCase{"ToRootIsAlwaysHeld", {"/a", "/a/x"}, "/a", "/", {0, 1}, true, true},
        RebaseScanCase{"IntoItself", {"/a", "/a/b/c"}, "/a", "/a/b", {0, 1}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Host path comparison ---

struct HostCase {
  const char* a;
  const char* b;
  bool equal;
  bool a_starts_with_b;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class CatalogHostPathComparison : public ::testing::TestWithParam<HostCase> {};

// Equality is checked both ways round, and host_path_key must agree with it, since keys stand in
// for equality when host paths are hashed.
TEST_P(CatalogHostPathComparison, IsComponentWise) {
  const auto& [a, b, equal, starts] = GetParam();
  EXPECT_EQ(host_path_equals(a, b), equal) << a << " == " << b;
  EXPECT_EQ(host_path_equals(b, a), equal) << b << " == " << a;
  EXPECT_EQ(host_path_starts_with(a, b), starts) << a << " starts with " << b;
  EXPECT_EQ(host_path_key(a) == host_path_key(b), equal) << host_path_key(a) << " vs " << host_path_key(b);
}

// ".." is an ordinary name, so "/x/../y" neither equals "/y" nor leaves "/x"; a leading "." is
// kept ("./a" is not "a") while an interior one is dropped ("a/./b" equals "a/b"); case is
// significant.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogHostPathComparison,
    ::testing::Values(HostCase{"/x/y/", "/x/y", true, true}, HostCase{"/x//y", "/x/y", true, true},
                      HostCase{"/x/y/", "/x//y", true, true}, HostCase{"/x/./y", "/x/y", true, true},
                      HostCase{"//x", "/x", true, true}, HostCase{"/", "/", true, true},
                      HostCase{"/xy", "/x", false, false}, HostCase{"/x/y", "/x", false, true},
                      HostCase{"/x/y", "/x/", false, true}, HostCase{"/x", "/x/y", false, false},
                      HostCase{"/a", "/", false, true}, HostCase{"x/y", "/x/y", false, false},
                      HostCase{"x/y", "x", false, true}, HostCase{"/x/../y", "/y", false, false},
                      HostCase{"/x/../y", "/x", false, true}, HostCase{"./a", "a", false, false},
                      HostCase{"a/./b", "a/b", true, true}, HostCase{"/X", "/x", false, false}));

// The key collapses runs of "/", drops interior "." components and a trailing "/", keeps a leading
// "./", and leaves "/" as it is.
TEST(CatalogHostPathKey, IsTheComponentForm) {
  EXPECT_EQ(host_path_key("//x///y/./z/"), "/x/y/z");
  EXPECT_EQ(host_path_key("/"), "/");
  EXPECT_EQ(host_path_key("./a//b"), "./a/b");
  EXPECT_EQ(host_path_key("a/b/"), "a/b");
}

// --- Lookups ---

TEST(CatalogLookup, FindsByExactBytes) {
  Catalog c = catalog_of({"/a", "/a/b", "/A"});
  EXPECT_EQ(c.get(vp("/a/b")).value(), &c.entries()[1]);
  EXPECT_EQ(c.get(vp("/A")).value(), &c.entries()[2]);
  EXPECT_EQ(c.resolve(vp("/a")).value()->bytes, "/src/a");
  EXPECT_EQ(c.position("/a/b"), 1u);
  EXPECT_EQ(c.position("/A"), 2u);
  EXPECT_EQ(c.find("/a/b"), &c.entries()[1]);
  EXPECT_EQ(c.find("/a/b/"), nullptr);
  EXPECT_EQ(c.position("/a/b/"), std::nullopt);
}

// Each missing path fails every lookup the same way, with the path text as payload and display;
// "a" is not "/a", and "/AB" is not "/ab".
TEST(CatalogLookup, MissingPathIsEntryNotFoundWithThePath) {
  Catalog c = catalog_of({"/a", "/ab"});
  for (const char* missing : {"/a/b", "/", "/AB", "a"}) {
    const VirtualPath p = vp(missing);
    auto check = [&](const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::EntryNotFound);
      EXPECT_EQ(e.payload(), p.text());
      EXPECT_EQ(e.display(), "Entry not found: " + p.text());
    };
    check(c.get(p).error());
    check(c.resolve(p).error());
    check(c.entries_under(p).error());
    EXPECT_EQ(c.find(p.text()), nullptr) << missing;
    EXPECT_EQ(c.position(p.text()), std::nullopt) << missing;
  }
}

// Both forms of one place are held for "e" ("/e" and "e"), so either question finds its own exact
// entry; "c/d" is found through "/c/d", while "/c/d/", with its trailing slash, is not that place.
TEST(CatalogLookup, SamePlaceFindsEitherWrittenFormPreferringTheExactOne) {
  Catalog c = catalog_of({"/a/b", "c/d", "/", "/e", "e"});
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/a/b", "/a/b"}, {"a/b", "/a/b"}, {"/c/d", "c/d"}, {"c/d", "c/d"}, {"/", "/"},
      {"/e", "/e"},     {"e", "e"},      {"/a", nullptr}, {"a", nullptr}, {"/c/d/", nullptr}};
  for (const auto& [asked, found] : cases) {
    const CatalogEntry* entry = c.find_same_place(asked);
    if (found == nullptr) {
      EXPECT_EQ(entry, nullptr) << asked;
    } else {
      EXPECT_EQ(entry, c.find(found)) << asked;
      ASSERT_NE(entry, nullptr) << asked;
    }
  }
  // "/" has no relative form.
  EXPECT_EQ(catalog_of({"/a"}).find_same_place("/"), nullptr);
}

// The scan keeps list order ("/a/x" first, ahead of "/a") and excludes "/ab"; the results are
// whole copies, not just paths.
TEST(CatalogEntriesUnder, FollowsTheSubtreeRuleInListOrder) {
  Catalog c = catalog_of({"/a/x", "/ab", "/a", "/a/x/y", "/b"});
  auto under = c.entries_under(vp("/a"));
  ASSERT_TRUE(under.has_value());
  std::vector<std::string> got;
  for (const auto& e : *under) got.push_back(e.virtual_path.text());
  EXPECT_EQ(got, (std::vector<std::string>{"/a/x", "/a", "/a/x/y"}));
  EXPECT_EQ((*under)[0], c.entries()[0]);  // whole copies
}

// entries_under needs an entry exactly at the path, so "/" fails until mkdir puts one there; then
// all three entries are under it.
TEST(CatalogEntriesUnder, RootNeedsAnEntryAtRoot) {
  Catalog c = catalog_of({"/a", "/b"});
  EXPECT_EQ(c.entries_under(vp("/")).error().kind(), ErrorKind::EntryNotFound);
  ASSERT_TRUE(c.mkdir(vp("/")).has_value());
  EXPECT_EQ(c.entries_under(vp("/")).value().size(), 3u);
}

// "/src/a/" and "/src//a" are the same path component-wise; "/src/ab" is another name, "/src/a/b"
// lies below rather than equal, and "src/a" is relative, so none of those three match.
TEST(CatalogFindAllBySource, ComparesSourcesAsPaths) {
  Manifest m;
  m.entries = {file_entry("/1", "/src/a"), file_entry("/2", "/src/ab"), file_entry("/3", "/src/a/"),
               file_entry("/4", "/src//a"), file_entry("/5", "/src/a/b"), file_entry("/6", "src/a")};
  Catalog c = Catalog::from_manifest(std::move(m), "/ws");
  std::vector<std::string> got;
  for (const CatalogEntry* e : c.find_all_by_source(SourcePath{"/src/a"})) got.push_back(e->virtual_path.text());
  EXPECT_EQ(got, (std::vector<std::string>{"/1", "/3", "/4"}));
  EXPECT_TRUE(c.find_all_by_source(SourcePath{"/nowhere"}).empty());
}

// --- add_entries ---

// positions_by_source against its definition (compare every entry's source key by components),
// through a random mix of every change the catalog makes to its list: appends, removals, copies,
// moves, a view's new source, and rollbacks to a checkpoint. The sources include relative paths,
// paths not in key form, files mapped without their directories, and empty sources (mkdir).
TEST(CatalogPositionsBySource, MatchesTheDefinitionThroughEveryKindOfChange) {
  // Fixed seed: every run takes the same steps, so a failure names a step that can be repeated.
  std::mt19937 rng(20261214);
  // Uniform over 0..n-1; n is never zero where it is called, since an empty list forces an append.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<std::string> names = {"a", "b", "c", "a-b", "..", "a b"};
  // About one source in five is relative, one separator in seven doubled and one source in nine
  // given a trailing "/", so many sources are not in key form.
  auto random_source = [&] {
    std::string s = pick(5) == 0 ? "rel" : "/s";
    const std::size_t depth = 1 + pick(4);
    for (std::size_t d = 0; d < depth; ++d) s += (pick(7) == 0 ? "//" : "/") + names[pick(names.size())];
    if (pick(9) == 0) s += "/";
    return s;
  };
  // The definition written out: each entry's source key is compared with every subtree ("/" as its
  // own prefix, otherwise the key + "/") and with every exact key.
  auto definition = [](const Catalog& c, const std::vector<std::string>& exact,
                       const std::vector<std::string>& subtrees) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < c.entries().size(); ++i) {
      const std::string key = host_path_key(c.entries()[i].source_path.bytes);
      const bool under = std::ranges::any_of(subtrees, [&](const std::string& t) {
        return key == t || key.starts_with(t == "/" ? t : t + "/");
      });
      if (under || std::ranges::find(exact, key) != exact.end()) out.push_back(i);
    }
    return out;
  };
  Catalog c = Catalog::create("/ws", MaterializeStrategy::Virtual, test_env());
  std::size_t next_name = 0;
  for (int step = 0; step < 400; ++step) {
    // Values 0 to 2 append (three in eight), 3 makes a directory, 4 removes a subtree, 5 copies, 6
    // undoes an append and a removal, and 7 points an entry at a new source.
    const std::size_t change = pick(8);
    const auto& entries = c.entries();
    if (change <= 2 || entries.empty()) {
      std::vector<CatalogEntry> batch;
      for (std::size_t k = 1 + pick(6); k > 0; --k) {
        batch.push_back(file_entry("/v" + std::to_string(next_name++), random_source()));
      }
      ASSERT_TRUE(c.add_entries(std::move(batch)));
    } else if (change == 3) {
      ASSERT_TRUE(c.mkdir(vp("/d" + std::to_string(next_name++))));
    } else if (change == 4) {
      ASSERT_TRUE(c.rmdir(entries[pick(entries.size())].virtual_path, true));
    } else if (change == 5) {
      const VirtualPath from = entries[pick(entries.size())].virtual_path;
      ASSERT_TRUE(c.cp(from, vp("/copy" + std::to_string(next_name++))));
    } else if (change == 6) {
      // The append and the removal are undone together, so the source tree must follow an undo of
      // both kinds of change.
      c.checkpoint();
      ASSERT_TRUE(c.add_entries({file_entry("/undone" + std::to_string(next_name++), random_source())}));
      ASSERT_TRUE(c.rmdir(c.entries()[pick(c.entries().size())].virtual_path, true));
      c.restore();
    } else {
      // A changed source is the change that makes the catalog drop its source tree and rebuild it
      // on the next query.
      c.set_source(pick(entries.size()), SourcePath{random_source()}, SourceMetadata{});
    }
    std::vector<std::string> exact, subtrees;
    // Queries must already be in host_path_key form, as positions_by_source requires.
    for (std::size_t k = pick(3); k > 0; --k) exact.push_back(host_path_key(random_source()));
    for (std::size_t k = 1 + pick(2); k > 0; --k) {
      std::string t = host_path_key(random_source());
      // One time in three the key is cut back to its parent directory, which other sources then
      // share; "/s" becomes "/".
      if (pick(3) == 0) t = t.substr(0, t.rfind('/') == 0 ? 1 : t.rfind('/'));  // a directory, often shared
      if (t.empty()) t = "/";
      subtrees.push_back(t);
    }
    // Checked after every step, so a mismatch names the change that caused it.
    ASSERT_EQ(c.positions_by_source(exact, subtrees), definition(c, exact, subtrees)) << "after step " << step;
  }
}

// A removal near the front of a large list shifts most of it: the index then follows in one pass
// over its arrays rather than a probe per entry. Either way every path must lead to its entry, the
// removed ones to nothing, and a rollback must bring it all back.
TEST(CatalogRemoval, KeepsTheIndexInStepWhenMostOfALargeListShifts) {
  // 70,000 entries spread over seven directories by i % 7, each file named after its position, so
  // "/d3/f3" sits at position 3.
  Catalog c = Catalog::create("/ws", MaterializeStrategy::Virtual, test_env());
  std::vector<CatalogEntry> batch;
  constexpr std::size_t kCount = 70'000;  // enough shifted entries for the one-pass way
  for (std::size_t i = 0; i < kCount; ++i) batch.push_back(file_entry("/d" + std::to_string(i % 7) + "/f" + std::to_string(i)));
  ASSERT_TRUE(c.add_entries(std::move(batch)));
  // A linear check of every position; expect_index_consistent is quadratic and would be too slow
  // at this size.
  auto in_step = [&] {
    for (std::size_t i = 0; i < c.entries().size(); ++i) {
      const auto at = c.position(c.entries()[i].virtual_path.text());
      if (!at || *at != i) return ::testing::AssertionFailure() << c.entries()[i].virtual_path.text() << " at " << i;
    }
    return ::testing::AssertionSuccess();
  };
  const Catalog before = c;
  c.checkpoint();
  ASSERT_TRUE(c.rmdir(vp("/d3/f3"), false));       // one entry near the front
  // 69993 is a multiple of 7, so this entry is in "/d0" at position 69993, near the end.
  ASSERT_TRUE(c.rmdir(vp("/d0/f69993"), false));   // and one near the end
  EXPECT_EQ(c.entries().size(), kCount - 2);
  EXPECT_FALSE(c.position("/d3/f3"));
  EXPECT_FALSE(c.position("/d0/f69993"));
  EXPECT_TRUE(in_step());
  // The entries with i % 7 == 1, 10,000 of them; neither entry removed above is among them, hence
  // kCount - 2 - kCount / 7.
  c.unmap(vp("/d1"));  // a seventh of the list, spread all over it
  EXPECT_EQ(c.entries().size(), kCount - 2 - kCount / 7);
  EXPECT_FALSE(c.position("/d1/f1"));
  EXPECT_TRUE(in_step());
  // One restore undoes both removals and the unmap, including the index positions the shifts
  // changed.
  c.restore();
  EXPECT_EQ(c, before);
  EXPECT_TRUE(in_step());
}

// Sources "/x/y", "x/y", "x", "/xy" and mkdir's empty source: "/" takes only the absolute ones (0
// and 3), "x" takes only the relative ones (1 and 2), "/x" leaves out "/xy", the exact "x/y"
// matches one entry, and "/x/y/z" lies below every source.
TEST(CatalogPositionsBySource, RootAndRelativeKeysHoldOnlyTheirOwn) {
  Catalog c = Catalog::create("/ws", MaterializeStrategy::Virtual, test_env());
  ASSERT_TRUE(c.add_entries({file_entry("/a", "/x/y"), file_entry("/b", "x/y"), file_entry("/c", "x"),
                             file_entry("/d", "/xy")}));
  ASSERT_TRUE(c.mkdir(vp("/e")));
  EXPECT_EQ(c.positions_by_source({}, std::vector<std::string>{"/"}), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(c.positions_by_source({}, std::vector<std::string>{"x"}), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(c.positions_by_source({}, std::vector<std::string>{"/x"}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(c.positions_by_source(std::vector<std::string>{"x/y"}, {}), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(c.positions_by_source({}, std::vector<std::string>{"/x/y/z"}).empty());
}

// New entries go after the existing "/z", in the order given, and the index learns each of them.
TEST(CatalogAddEntries, AppendsInOrderAndStamps) {
  Catalog c = catalog_of({"/z"});
  ASSERT_TRUE(c.add_entries({file_entry("/p"), file_entry("/q")}).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/z", "/p", "/q"}));
  expect_index_consistent(c);
  expect_stamped(c);
}

// An empty batch has nothing to fail on, so it counts as a change and stamps.
TEST(CatalogAddEntries, EmptyBatchStillStamps) {
  Catalog c = catalog_of({});
  ASSERT_TRUE(c.add_entries({}).has_value());
  expect_stamped(c);
}

// The third entry repeats "/p" from earlier in the same call: "/p" and "/q" stay, the repeat and
// "/r" are dropped, and the stamp keeps its loaded value 0.
TEST(CatalogAddEntries, DuplicateKeepsEarlierEntriesOfTheCallWithoutStamp) {
  Catalog c = catalog_of({});
  auto r = c.add_entries({file_entry("/p"), file_entry("/q"), file_entry("/p"), file_entry("/r")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::EntryAlreadyExists);
  EXPECT_EQ(r.error().payload(), "/p");
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/p", "/q"}));
  EXPECT_EQ(c.manifest().updated_at_epoch_secs, 0u);
  expect_index_consistent(c);
}

// The first entry of the batch clashes, so nothing has been appended yet and the whole catalog
// stays as it was.
TEST(CatalogAddEntries, PathAlreadyInTheCatalogChangesNothing) {
  Catalog c = catalog_of({"/a", "/b"});
  expect_failure_changes_nothing(
      c, [](Catalog& x) { return x.add_entries({file_entry("/b")}); }, ErrorKind::EntryAlreadyExists,
      "/b");
}

// --- set_materialized ---

TEST(CatalogSetMaterialized, ChangesOnlyThatFlagWithoutStamp) {
  // Only the entry at position 1 changes; flags are not a change of the virtual tree, so the stamp
  // stays 0, and setting the flag back gives a catalog equal to the one before.
  Catalog c = catalog_of({"/a", "/b", "/c"});
  const Catalog before = c;
  c.set_materialized(1, false);
  std::vector<bool> flags;
  for (const auto& e : c.entries()) flags.push_back(e.materialized);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(c.manifest().updated_at_epoch_secs, 0u);
  expect_index_consistent(c);
  c.set_materialized(1, true);
  expect_same(c, before);
}

// The entries an add appended are flagged without undo records of their own: an undo drops them
// whole.
// Asked from a position the add did not start at, the flags are recorded, so an entry that was
// there before gets its flag back.
TEST(CatalogSetMaterialized, AddedEntriesAreFlaggedAndUndoneWithTheirAdd) {
  // 0 asks from the add's own start (position 2); 1 asks from position 1, taking in "/b", which
  // was there before the add.
  for (const std::size_t from_earlier : {0u, 1u}) {
    Catalog c = catalog_of({"/a", "/b"});
    c.set_materialized(1, false);
    const Catalog before = c;
    c.checkpoint();
    CatalogEntry fresh = file_entry("/c");
    fresh.materialized = false;
    CatalogEntry unplaced = file_entry("/d");
    unplaced.materialized = false;
    ASSERT_TRUE(c.add_entries({fresh, unplaced}).has_value());
    // savepoint() is the log's length here, so the difference afterwards counts the records the
    // flag call added.
    const std::size_t records = c.savepoint();
    c.set_added_materialized(2 - from_earlier, [](const CatalogEntry& e) { return e.virtual_path.text() == "/d"; });
    // From the add's start nothing is recorded; from earlier, each flag set is (/b's and /c's).
    EXPECT_EQ(c.savepoint() - records, from_earlier == 1 ? 2u : 0u);
    std::vector<bool> flags;
    for (const auto& e : c.entries()) flags.push_back(e.materialized);
    // "/a" keeps true; "/b" is set only when the call starts at 1; "/c" is set; "/d" is picked by
    // `unplaced` and stays false.
    EXPECT_EQ(flags, (std::vector<bool>{true, from_earlier == 1, true, false})) << from_earlier;
    // The restore drops the two added entries whole and, when starting at 1, also puts back "/b"'s
    // false from its record.
    c.restore();
    expect_same(c, before);
    expect_index_consistent(c);
  }
}

// --- Overlap checks on real directories ---

class CatalogOverlap : public ::testing::Test {
 protected:
  // The temporary directory is canonicalised first, so at() paths match what comparable_path gives
  // for them. "rel_link_to_ws" holds the relative target "ws", resolved from the link's own
  // directory.
  void SetUp() override {
    base_ = fs::local().canonicalize(tmp_.path()).value();
    for (const char* d : {"ws", "ws/inner", "src", "src/sub", "wsx"}) {
      ASSERT_EQ(::mkdir(at(d).c_str(), 0777), 0) << d;
    }
    test::write_file(at("src/file"), "x");
    ASSERT_EQ(::symlink(at("ws").c_str(), at("link_to_ws").c_str()), 0);
    ASSERT_EQ(::symlink(at("src").c_str(), at("link_to_src").c_str()), 0);
    ASSERT_EQ(::symlink("ws", at("rel_link_to_ws").c_str()), 0);
  }

  std::string at(std::string_view rel) const { return fs::join(base_, rel); }

  // The strategy plays no part in overlap checks; only the root and the Env's file system do.
  Catalog catalog_at(std::string_view rel) const {
    return Catalog::create(at(rel), MaterializeStrategy::Reflink, test_env());
  }

  test::ScopedTempDir tmp_;
  std::string base_;
};

// One source, given relative to the temporary directory, and whether it overlaps the root "ws".
struct OverlapCase {
  const char* source;  // relative to the temporary directory
  bool overlaps;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << "source " << c.source; }

class CatalogOverlapCases : public CatalogOverlap, public ::testing::WithParamInterface<OverlapCase> {};

// The root is passed in explicitly, so the test compares exactly the two given paths.
TEST_P(CatalogOverlapCases, AgainstTheWorkspaceRoot) {
  const std::string source = at(GetParam().source);
  const std::string root = at("ws");
  // Only the two paths given are compared; the catalog's own root ("wsx") plays no part.
  auto r = catalog_at("wsx").validate_no_overlap(source, root);
  EXPECT_EQ(!r.has_value(), GetParam().overlaps) << source;
  if (!r.has_value()) {
    EXPECT_EQ(r.error().kind(), ErrorKind::PathOverlap);
    EXPECT_EQ(r.error().payload(), "source " + brindlex::quoted(source) + " and materialized " + brindlex::quoted(root) + " overlap");
  }
}

// "" names the temporary directory, which holds the root; "ws/not-there-yet" does not exist yet
// still lies inside; "wsx" shares the text "ws" but not a component; "missing" is an absent
// sibling.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogOverlapCases,
    ::testing::Values(OverlapCase{"ws", true}, OverlapCase{"ws/", true}, OverlapCase{"ws//inner/", true},
                      OverlapCase{"ws/./inner", true}, OverlapCase{"ws/inner", true},
                      OverlapCase{"", true},  // the temporary directory holds the root
                      OverlapCase{"link_to_ws/inner", true}, OverlapCase{"rel_link_to_ws", true},
                      OverlapCase{"src/../ws/inner", true}, OverlapCase{"ws/not-there-yet", true},
                      OverlapCase{"src", false}, OverlapCase{"wsx", false}, OverlapCase{"link_to_src", false},
                      OverlapCase{"src/file", false}, OverlapCase{"missing", false}));

// A link to the root with trailing slashes still resolves to the root, on either side of the
// comparison; "src/" stays apart from it.
TEST_F(CatalogOverlap, RootGivenThroughALinkWithTrailingSlashStillOverlaps) {
  const Catalog c = catalog_at("wsx");
  EXPECT_FALSE(c.validate_no_overlap(at("ws/inner"), at("link_to_ws/")).has_value());
  EXPECT_FALSE(c.validate_no_overlap(at("link_to_ws//"), at("ws")).has_value());
  EXPECT_TRUE(c.validate_no_overlap(at("src/"), at("link_to_ws/")).has_value());
}

// Two disjoint sources under one mount are both accepted, since mounts are not compared; each
// source is stored as written, and the stamp moves seven seconds past creation.
TEST_F(CatalogOverlap, AddSourceRootAppendsDisjointRootsInOrder) {
  Catalog c = catalog_at("ws");
  test_clock().advance(7 * kSecond);
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("src/sub")}, vp("/m"), true}).has_value());
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("wsx")}, vp("/m"), true}).has_value());
  ASSERT_EQ(c.source_roots().size(), 2u);
  EXPECT_EQ(c.source_roots()[0].source_path.bytes, at("src/sub"));  // stored as given
  EXPECT_EQ(c.source_roots()[1].source_path.bytes, at("wsx"));
  EXPECT_EQ(c.manifest().updated_at_epoch_secs, c.manifest().created_at_epoch_secs + 7);
  expect_stamped(c);
}

// Only the source path matters here: the new mount "/other" differs from "/m" in every case.
TEST_F(CatalogOverlap, AddSourceRootRejectsNestingWithAnExistingRoot) {
  Catalog c = catalog_at("ws");
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("src/sub")}, vp("/m"), true}).has_value());
  const std::string existing = at("src/sub");
  // The same directory under another mount, spelt differently, a file inside, and a parent.
  for (const std::string& source : {at("src/sub"), at("src/sub/"), at("link_to_src/sub"), at("src"),
                                    at("src//sub/./"), at("src/sub/missing")}) {
    // The same directory is named as mapped already, with where; a nesting one as overlapping.
    const bool same = source != at("src") && source != at("src/sub/missing");
    // The "(as ...)" tail appears only when the new source is spelt differently from the stored
    // one, for example "src/sub/" against "src/sub".
    const std::string as = source == existing ? "" : " (as " + brindlex::quoted(existing) + ")";
    const std::string payload =
        same ? "source root " + brindlex::quoted(source) + " is already mapped at /m" + as
             : "source root " + brindlex::quoted(source) + " overlaps existing source root " + brindlex::quoted(existing);
    expect_failure_changes_nothing(
        c, [&](Catalog& x) { return x.add_source_root(SourceRoot{SourcePath{source}, vp("/other"), true}); },
        ErrorKind::PathOverlap, payload);
    // The check alone reports the same.
    auto checked = c.check_source_root(SourcePath{source});
    ASSERT_FALSE(checked.has_value()) << source;
    EXPECT_EQ(checked.error().kind(), ErrorKind::PathOverlap);
    EXPECT_EQ(checked.error().payload(), payload);
  }
}

// A passing check changes nothing, not even the stamp, despite the clock moving; a source inside
// the root fails with the overlap message naming the root.
TEST_F(CatalogOverlap, CheckSourceRootAddsNothing) {
  Catalog c = catalog_at("ws");
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("src/sub")}, vp("/m"), true}).has_value());
  const Catalog before = c;
  test_clock().advance(kSecond);
  EXPECT_TRUE(c.check_source_root(SourcePath{at("wsx")}).has_value());
  expect_same(c, before);
  auto inside = c.check_source_root(SourcePath{at("ws/inner")});
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().payload(),
            "source " + brindlex::quoted(at("ws/inner")) + " and materialized " + brindlex::quoted(at("ws")) + " overlap");
}

// The new source does not nest with the existing root "src", so the failure comes from the
// workspace root "ws", and the catalog stays unchanged.
TEST_F(CatalogOverlap, AddSourceRootChecksTheWorkspaceRootFirst) {
  Catalog c = catalog_at("ws");
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("src")}, vp("/m"), true}).has_value());
  const std::string source = at("ws/inner");
  expect_failure_changes_nothing(
      c, [&](Catalog& x) { return x.add_source_root(SourceRoot{SourcePath{source}, vp("/n"), false}); },
      ErrorKind::PathOverlap, "source " + brindlex::quoted(source) + " and materialized " + brindlex::quoted(at("ws")) + " overlap");
}

// Runs the body with the working directory set to `dir`, restoring it afterwards.
class WorkingDirectory {
 public:
  // getcwd with a null buffer allocates the saved directory, which the destructor frees after
  // changing back.
  explicit WorkingDirectory(const std::string& dir) : saved_(::getcwd(nullptr, 0)) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~WorkingDirectory() {
    EXPECT_EQ(::chdir(saved_), 0);
    std::free(saved_);
  }
 private:
  char* saved_;
};

// Existing paths are resolved, links and ".." included; an absent absolute path is kept as
// written; relative paths are taken from the working directory, through the relative link when one
// is on the way.
TEST_F(CatalogOverlap, ComparablePathResolvesExistingPathsOnly) {
  fs::FileSystem& files = fs::local();
  EXPECT_EQ(comparable_path(files, at("link_to_ws/inner/")), at("ws/inner"));
  EXPECT_EQ(comparable_path(files, at("src/../ws")), at("ws"));
  // Absent absolute paths are taken as they stand, ".." included.
  EXPECT_EQ(comparable_path(files, at("nope/../x")), at("nope/../x"));
  WorkingDirectory cwd(at("src"));
  EXPECT_EQ(comparable_path(files, "sub"), at("src/sub"));
  EXPECT_EQ(comparable_path(files, "not/here"), at("src/not/here"));
  EXPECT_EQ(comparable_path(files, "../rel_link_to_ws"), at("ws"));
}

// With the working directory at base_, "ws/later/dir" and "./ws/later" land inside the root even
// though neither exists, while "src/later" and "wsx/later" stay apart by components.
TEST_F(CatalogOverlap, RelativeMissingSourceIsComparedFromTheWorkingDirectory) {
  WorkingDirectory cwd(base_);
  const Catalog c = catalog_at("wsx");
  EXPECT_FALSE(c.validate_no_overlap("ws/later/dir", at("ws")).has_value());
  EXPECT_FALSE(c.validate_no_overlap("./ws/later", at("ws")).has_value());
  EXPECT_TRUE(c.validate_no_overlap("src/later", at("ws")).has_value());
  EXPECT_TRUE(c.validate_no_overlap("wsx/later", at("ws")).has_value());
}

// With every canonicalisation failing, the working directory is unknown too, so the relative path
// is joined onto "." and the absolute one is kept as written; the count pins how many
// canonicalisations the two calls make.
TEST(CatalogComparablePath, FallsBackToDotWhenNothingResolves) {
  test::FaultyFileSystem faulty;
  faulty.fail_always(test::FsOp::Canonicalize, EACCES);
  EXPECT_EQ(comparable_path(faulty, "rel/x"), "./rel/x");
  EXPECT_EQ(comparable_path(faulty, "/abs/../x"), "/abs/../x");
  EXPECT_EQ(faulty.calls(test::FsOp::Canonicalize), 3);
}

// Two calls, one per path, show the check goes through the catalog's own file system; compared as
// written, "/ws/inner" lies under "/ws" and fails.
TEST(CatalogComparablePath, OverlapChecksGoThroughTheCatalogsFileSystem) {
  test::FaultyFileSystem faulty;
  faulty.fail_always(test::FsOp::Canonicalize, EACCES);
  const Catalog c = Catalog::create("/ws", MaterializeStrategy::Reflink, faulty.env());
  // Nothing resolves, so both paths are compared as given: one call for the source, one for the root.
  EXPECT_FALSE(c.check_source_root(SourcePath{"/ws/inner"}).has_value());
  EXPECT_EQ(faulty.calls(test::FsOp::Canonicalize), 2);
}

// --- rebase_virtual_path ---

struct RebaseCase {
  const char* path;  // verbatim, as a manifest may hold it
  const char* from;
  const char* to;
  std::optional<std::string> expected;  // nullopt: InvalidPath
  const char* error = "";
};

void PrintTo(const RebaseCase& c, std::ostream* os) { *os << c.path << " from " << c.from << " to " << c.to; }

class CatalogRebase : public ::testing::TestWithParam<RebaseCase> {};

// On success the rebased text is compared; on failure only InvalidPath with its payload counts.
TEST_P(CatalogRebase, ReRootsOrRejects) {
  const auto& c = GetParam();
  auto r = rebase_virtual_path(VirtualPath::verbatim(c.path), vp(c.from), vp(c.to));
  if (c.expected) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->text(), *c.expected);
  } else {
    ASSERT_FALSE(r.has_value()) << r->text();
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(r.error().payload(), c.error);
  }
}

// "/a/x" into "/a/x" gives "/a/x/x"; "/a/../../x" onto "/b/c" joins "/b/c/../../x", which
// normalises to "/x"; "/a/.." onto "b" joins "b/..", which is empty and fails; a backslash becomes
// a separator.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogRebase,
    ::testing::Values(RebaseCase{"/a/x/y", "/a", "/b", "/b/x/y"}, RebaseCase{"/a/x/y", "/a", "/", "/x/y"},
                      RebaseCase{"/a/x/y", "/", "/m", "/m/a/x/y"}, RebaseCase{"/a", "/a", "/b", "/b"},
                      RebaseCase{"/", "/", "/m", "/m"}, RebaseCase{"/a", "/a", "/", "/"},
                      RebaseCase{"/a/x", "/a", "rel", "rel/x"}, RebaseCase{"r/x", "r", "/abs", "/abs/x"},
                      RebaseCase{"/a/x", "/a", "/a/x", "/a/x/x"},
                      // Verbatim paths are normalised after the join.
                      RebaseCase{"/a//x/", "/a", "/b", "/b/x"}, RebaseCase{"/a/x\\y", "/a", "/b", "/b/x/y"},
                      RebaseCase{"/a/../../x", "/a", "/b/c", "/x"}, RebaseCase{"/a/./x", "/a", "/b", "/b/x"},
                      RebaseCase{"/a/x/", "/a", "/b", "/b/x"}, RebaseCase{"/a/..", "/a", "/b", "/"},
                      RebaseCase{"/a/.", "/a", "/b", "/b"},
                      RebaseCase{"/ab", "/a", "/b", std::nullopt, "/ab is not under /a"},
                      RebaseCase{"/a", "/a/x", "/b", std::nullopt, "/a is not under /a/x"},
                      RebaseCase{"rel", "/", "/b", std::nullopt, "rel is not under /"},
                      RebaseCase{"/a/..", "/a", "b", std::nullopt, "path normalizes to empty"}));

// --- mkdir ---

TEST(CatalogMkdir, AppendsABareDirectoryEntryWithoutParents) {
  // Only the deepest path is created, with no "/x" or "/x/y" entries; the entry compares equal to
  // a default entry that has just its path and the zero directory metadata.
  Catalog c = catalog_of({"/a"});
  ASSERT_TRUE(c.mkdir(vp("/x/y/z")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/x/y/z"}));
  CatalogEntry expected;
  expected.virtual_path = vp("/x/y/z");
  expected.metadata = SourceMetadata{0, 0, EntryType::Directory};
  EXPECT_EQ(c.entries()[1], expected);
  EXPECT_TRUE(c.entries()[1].source_path.bytes.empty());
  EXPECT_FALSE(c.entries()[1].content_hash.has_value());
  expect_index_consistent(c);
  expect_stamped(c);
}

// mkdir refuses a held path whatever kind of entry holds it, a file or a directory it made itself.
TEST(CatalogMkdir, ExistingEntryOfAnyKindChangesNothing) {
  Catalog c = catalog_of({"/f"});
  expect_failure_changes_nothing(c, [](Catalog& x) { return x.mkdir(vp("/f")); },
                                 ErrorKind::EntryAlreadyExists, "/f");
  ASSERT_TRUE(c.mkdir(vp("/d")).has_value());
  expect_failure_changes_nothing(c, [](Catalog& x) { return x.mkdir(vp("/d")); },
                                 ErrorKind::EntryAlreadyExists, "/d");
}

// --- rmdir ---

struct RmdirCase {
  // One rmdir on the list "/d", "/dx", "/d/f", "/d/g/h", "/e".
  const char* path;
  bool recursive;
  std::vector<std::string> remaining;  // empty with `error` set: the call fails
  const char* error = nullptr;
};

void PrintTo(const RmdirCase& c, std::ostream* os) { *os << c.path << (c.recursive ? " recursive" : ""); }

class CatalogRmdir : public ::testing::TestWithParam<RmdirCase> {};

TEST_P(CatalogRmdir, RemovesThePathAndItsSubtreeOrRefuses) {
  const auto& rc = GetParam();
  Catalog c = catalog_of({"/d", "/dx", "/d/f", "/d/g/h", "/e"});
  if (rc.error != nullptr) {
    expect_failure_changes_nothing(c, [&](Catalog& x) { return x.rmdir(vp(rc.path), rc.recursive); },
                                   ErrorKind::EntryAlreadyExists, rc.error);
    return;
  }
  ASSERT_TRUE(c.rmdir(vp(rc.path), rc.recursive).has_value());
  EXPECT_EQ(paths_of(c), rc.remaining);
  expect_index_consistent(c);
  expect_stamped(c);
}

// "/d/g" has no entry, yet "/d/g/h" under it makes it non-empty; "/dx" is not under "/d"; a
// missing path with nothing under it succeeds and still stamps; "/" with recursion removes every
// entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogRmdir,
    ::testing::Values(
        RmdirCase{"/d", false, {}, "directory /d is not empty"},
        RmdirCase{"/d", true, {"/dx", "/e"}},
        RmdirCase{"/d/g", false, {}, "directory /d/g is not empty"},  // no entry at /d/g itself
        RmdirCase{"/d/g", true, {"/d", "/dx", "/d/f", "/e"}},
        RmdirCase{"/dx", false, {"/d", "/d/f", "/d/g/h", "/e"}},
        RmdirCase{"/d/f", false, {"/d", "/dx", "/d/g/h", "/e"}},  // a file entry goes too
        RmdirCase{"/missing", false, {"/d", "/dx", "/d/f", "/d/g/h", "/e"}},
        RmdirCase{"/missing", true, {"/d", "/dx", "/d/f", "/d/g/h", "/e"}},
        RmdirCase{"/", false, {}, "directory / is not empty"},
        RmdirCase{"/", true, {}}));

// Both twins at "/a" go, not just the one the index points to.
TEST(CatalogRmdirDuplicates, RemovesEveryEntryAtThePath) {
  Catalog c = catalog_of({"/a", "/b", "/a"});
  ASSERT_TRUE(c.rmdir(vp("/a"), false).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/b"}));
  expect_index_consistent(c);
}

// --- unmap ---

Manifest mounted_manifest() {
  Manifest m = manifest_of({"/m", "/other", "/m/a", "/mx", "/m/sub/x", "/m/a/b"});
  m.source_roots = {SourceRoot{SourcePath{"/s1"}, vp("/m"), true},
                    SourceRoot{SourcePath{"/s2"}, vp("/m/sub"), true},
                    SourceRoot{SourcePath{"/s3"}, vp("/mx"), true},
                    SourceRoot{SourcePath{"/s4"}, vp("/"), true},
                    SourceRoot{SourcePath{"/s5"}, vp("/m"), false}};
  return m;
}

Catalog mounted_catalog() { return Catalog::from_manifest(mounted_manifest(), "/ws", test_env()); }

std::vector<std::string> mounts_of(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& r : c.source_roots()) out.push_back(r.virtual_mount.text());
  return out;
}

// A mount at or under a moved path moves with it ("/mx" is not under "/m", "/" is above it); an
// undo puts every mount back.
struct MountMove {
  const char* name;
  const char* from;
  const char* to;
  std::vector<std::string> mounts;
};

void PrintTo(const MountMove& c, std::ostream* os) { *os << c.name; }

class CatalogMvMounts : public ::testing::TestWithParam<MountMove> {};

// After the move the mounts must match the case; the restore must then give back every mount and
// entry path.
TEST_P(CatalogMvMounts, MoveWithTheirTreeAndComeBackOnRestore) {
  const MountMove& c = GetParam();
  Catalog cat = mounted_catalog();
  const Catalog before = cat;
  cat.checkpoint();
  ASSERT_TRUE(cat.mv(vp(c.from), vp(c.to)).has_value());
  EXPECT_EQ(mounts_of(cat), c.mounts);
  cat.restore();
  EXPECT_EQ(cat, before);
}

// AtTheMount moves both roots at "/m" and the one at "/m/sub". BelowTheMountOnly moves "/m/a",
// where no root is mounted. NestedMountAlone moves "/m/sub/x" while the root above it at "/m/sub"
// stays. IntoADeeperPlace moves "/mx" alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogMvMounts,
    ::testing::Values(MountMove{"AtTheMount", "/m", "/n", {"/n", "/n/sub", "/mx", "/", "/n"}},
                      MountMove{"BelowTheMountOnly", "/m/a", "/m/z", {"/m", "/m/sub", "/mx", "/", "/m"}},
                      MountMove{"NestedMountAlone", "/m/sub/x", "/y", {"/m", "/m/sub", "/mx", "/", "/m"}},
                      MountMove{"IntoADeeperPlace", "/mx", "/deep/er", {"/m", "/m/sub", "/deep/er", "/", "/m"}}),
    [](const auto& info) { return std::string(info.param.name); });

// "/m", "/m/a", "/m/sub/x" and "/m/a/b" go (4), "/mx" stays; the two roots mounted exactly at "/m"
// go, while "/m/sub", "/mx" and "/" stay.
TEST(CatalogUnmap, RemovesTheSubtreeAndDropsOnlyRootsMountedExactlyThere) {
  Catalog c = mounted_catalog();
  const Catalog before = c;
  c.checkpoint();
  EXPECT_EQ(c.unmap(vp("/m")), 4u);
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/other", "/mx"}));
  EXPECT_EQ(mounts_of(c), (std::vector<std::string>{"/m/sub", "/mx", "/"}));
  expect_index_consistent(c);
  expect_stamped(c);
  c.restore();  // the removed entries come back whole, each at its place
  expect_same(c, before);
}

// Removing "/m" and "/m/a" shifts the later "/z" from 2 to 1, and the index follows it.
TEST(CatalogUnmap, KeepsTheIndexRightAroundDuplicates) {
  Catalog c = catalog_of({"/z", "/m", "/z", "/m/a", "/y"});
  EXPECT_EQ(c.unmap(vp("/m")), 2u);
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/z", "/z", "/y"}));
  EXPECT_EQ(c.position("/z"), 1u);
  expect_index_consistent(c);
}

// Every entry lies under "/", but only the root mounted exactly at "/" goes.
TEST(CatalogUnmap, RootRemovesEverything) {
  Catalog c = mounted_catalog();
  EXPECT_EQ(c.unmap(vp("/")), 6u);
  EXPECT_TRUE(c.entries().empty());
  EXPECT_EQ(c.indexed_paths(), 0u);
  EXPECT_EQ(mounts_of(c), (std::vector<std::string>{"/m", "/m/sub", "/mx", "/m"}));
}

// No entry lies under "/empty", so only its root "/s6" goes, and the call still stamps.
TEST(CatalogUnmap, EmptyMountRemovesNothingButItsRootsAndStamps) {
  Manifest m = mounted_manifest();
  m.source_roots.push_back(SourceRoot{SourcePath{"/s6"}, vp("/empty"), true});
  Catalog c = Catalog::from_manifest(m, "/ws", test_env());
  EXPECT_EQ(c.unmap(vp("/empty")), 0u);
  EXPECT_EQ(c.entries(), m.entries);
  EXPECT_EQ(mounts_of(c), (std::vector<std::string>{"/m", "/m/sub", "/mx", "/", "/m"}));
  expect_stamped(c);
}

// --- cp ---

TEST(CatalogCp, AppendsUnmaterialisedCopiesSharingTheSources) {
  Catalog c = catalog_of({"/a", "/z", "/a/f", "/ab"});
  const Catalog before = c;
  ASSERT_TRUE(c.cp(vp("/a"), vp("/b")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/z", "/a/f", "/ab", "/b", "/b/f"}));
  for (auto [copy, original] : {std::pair{4, 0}, std::pair{5, 2}}) {
    CatalogEntry expected = before.entries()[original];
    expected.virtual_path = c.entries()[copy].virtual_path;
    expected.materialized = false;
    EXPECT_EQ(c.entries()[copy], expected);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.entries()[i], before.entries()[i]);
  EXPECT_EQ(c.source_roots(), before.source_roots());
  expect_index_consistent(c);
  expect_stamped(c);
}

// The subtree is taken before any copy is appended, so the new "/a/c/f" is not itself copied
// again.
TEST(CatalogCp, IntoItsOwnSubtreeCopiesOnce) {
  Catalog c = catalog_of({"/a", "/a/f"});
  ASSERT_TRUE(c.cp(vp("/a"), vp("/a/c")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/a/f", "/a/c", "/a/c/f"}));
  expect_index_consistent(c);
}

// Copying "/" rebases every entry, "/" included; copying "/a" onto "/" turns "/a" into "/" and
// "/a/x" into "/x".
TEST(CatalogCp, RootAndOntoRoot) {
  Catalog c = catalog_of({"/", "/x", "/y/z"});
  ASSERT_TRUE(c.cp(vp("/"), vp("/m")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/", "/x", "/y/z", "/m", "/m/x", "/m/y/z"}));
  Catalog d = catalog_of({"/a", "/a/x"});
  ASSERT_TRUE(d.cp(vp("/a"), vp("/")).has_value());
  EXPECT_EQ(paths_of(d), (std::vector<std::string>{"/a", "/a/x", "/", "/x"}));
  expect_index_consistent(c);
  expect_index_consistent(d);
}

// A failing edit of a catalog built from `paths`.
struct EditFailureCase {
  const char* name;
  std::vector<std::string> paths;  // verbatim, duplicates allowed
  const char* from;
  const char* to;
  ErrorKind kind;
  const char* payload;
};

void PrintTo(const EditFailureCase& c, std::ostream* os) { *os << c.name; }

class CatalogCpFailure : public ::testing::TestWithParam<EditFailureCase> {};

// Each case must fail without any change, stamp included.
TEST_P(CatalogCpFailure, ChangesNothing) {
  const auto& f = GetParam();
  Catalog c = catalog_from(f.paths);
  expect_failure_changes_nothing(c, [&](Catalog& x) { return x.cp(vp(f.from), vp(f.to)); }, f.kind, f.payload);
}

// missing_before_held: both ends are wrong, and the missing source is reported first.
// normalised_alike: "/a/x/y" and "/a/x//y" both become "/b/x/y". duplicates_loaded: the two loaded
// "/a/f" both become "/b/f". rebase_rejected: "/a/.." onto "b" normalises to empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogCpFailure,
    ::testing::Values(
        EditFailureCase{"missing_from", {"/a", "/b"}, "/c", "/d", ErrorKind::EntryNotFound, "/c"},
        EditFailureCase{"target_held", {"/a", "/b"}, "/a", "/b", ErrorKind::EntryAlreadyExists, "/b"},
        EditFailureCase{"onto_itself", {"/a", "/a/f"}, "/a", "/a", ErrorKind::EntryAlreadyExists, "/a"},
        EditFailureCase{"rebased_held", {"/a", "/a/f", "/a/g", "/b/g"}, "/a", "/b",
                        ErrorKind::EntryAlreadyExists, "/b/g"},
        EditFailureCase{"missing_before_held", {"/b"}, "/a", "/b", ErrorKind::EntryNotFound, "/a"},
        // Two distinct entries whose rebased paths normalise alike.
        EditFailureCase{"normalised_alike", {"/a", "/a/x/y", "/a/x//y"}, "/a", "/b",
                        ErrorKind::EntryAlreadyExists, "/b/x/y"},
        EditFailureCase{"duplicates_loaded", {"/a", "/a/f", "/a/f"}, "/a", "/b",
                        ErrorKind::EntryAlreadyExists, "/b/f"},
        EditFailureCase{"rebase_rejected", {"/a", "/a/f", "/a/.."}, "/a", "b", ErrorKind::InvalidPath,
                        "path normalizes to empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- mv ---

TEST(CatalogMv, RenamesInPlaceKeepingEverythingElse) {
  Manifest m = manifest_of({"/a", "/z", "/a/f", "/ab", "/a/g/h"});
  m.source_roots = {SourceRoot{SourcePath{"/s"}, vp("/a"), true}};
  Catalog c = Catalog::from_manifest(std::move(m), "/ws", test_env());
  c.set_materialized(2, false);
  const Catalog before = c;
  ASSERT_TRUE(c.mv(vp("/a"), vp("/b/c")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/b/c", "/z", "/b/c/f", "/ab", "/b/c/g/h"}));
  for (std::size_t i = 0; i < before.entries().size(); ++i) {
    CatalogEntry expected = before.entries()[i];
    expected.virtual_path = c.entries()[i].virtual_path;
    EXPECT_EQ(c.entries()[i], expected);
  }
  // The root moves with its tree, its source and flag kept.
  EXPECT_EQ(c.source_roots(), (std::vector<SourceRoot>{SourceRoot{SourcePath{"/s"}, vp("/b/c"), true}}));
  EXPECT_FALSE(c.find("/a"));
  expect_index_consistent(c);
  expect_stamped(c);
}

// Moving "/a" to "/" makes "/a/x" into "/x"; moving "/" then takes every entry along, "/q"
// included.
TEST(CatalogMv, ToAndFromRoot) {
  Catalog c = catalog_of({"/a", "/a/x", "/q"});
  ASSERT_TRUE(c.mv(vp("/a"), vp("/")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/", "/x", "/q"}));
  ASSERT_TRUE(c.mv(vp("/"), vp("/r")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/r", "/r/x", "/r/q"}));
  expect_index_consistent(c);
}

// The twins "/z" lie outside the move, and the later one keeps the index at position 2.
TEST(CatalogMv, DuplicatesOutsideTheSubtreeKeepTheIndexRight) {
  Catalog c = catalog_of({"/z", "/a", "/z", "/a/f"});
  ASSERT_TRUE(c.mv(vp("/a"), vp("/b")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/z", "/b", "/z", "/b/f"}));
  EXPECT_EQ(c.position("/z"), 2u);
  expect_index_consistent(c);
}

// Each case must fail without any change, stamp included.
class CatalogMvFailure : public ::testing::TestWithParam<EditFailureCase> {};

TEST_P(CatalogMvFailure, ChangesNothing) {
  const auto& f = GetParam();
  Catalog c = catalog_from(f.paths);
  expect_failure_changes_nothing(c, [&](Catalog& x) { return x.mv(vp(f.from), vp(f.to)); }, f.kind, f.payload);
}

// into_existing_child: "/a/a" is held, if only by a moving entry. rebase_before_collision: "/b/f"
// would clash, but "/a/.." rebased onto "b" fails first, since every path is rebased before any is
// checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogMvFailure,
    ::testing::Values(
        EditFailureCase{"missing_from", {"/a"}, "/c", "/d", ErrorKind::EntryNotFound, "/c"},
        EditFailureCase{"onto_itself", {"/a", "/a/f"}, "/a", "/a", ErrorKind::EntryAlreadyExists, "/a"},
        EditFailureCase{"into_existing_child", {"/a", "/a/a"}, "/a", "/a/a", ErrorKind::EntryAlreadyExists,
                        "/a/a"},
        // /a/x would move to /a/b/x, which a moving entry holds now.
        EditFailureCase{"new_path_held_by_mover", {"/a", "/a/x", "/a/b/x"}, "/a", "/a/b",
                        ErrorKind::EntryAlreadyExists, "/a/b/x"},
        EditFailureCase{"rebased_held", {"/a", "/a/f", "/b/f"}, "/a", "/b", ErrorKind::EntryAlreadyExists,
                        "/b/f"},
        EditFailureCase{"normalised_alike", {"/a", "/a/x/y", "/a/x\\y"}, "/a", "/b",
                        ErrorKind::EntryAlreadyExists, "/b/x/y"},
        EditFailureCase{"duplicates_loaded", {"/a/f", "/a", "/a/f"}, "/a", "/b",
                        ErrorKind::EntryAlreadyExists, "/b/f"},
        // Every rebase is checked before any collision.
        EditFailureCase{"rebase_before_collision", {"/a", "/a/f", "/b/f", "/a/.."}, "/a", "b",
                        ErrorKind::InvalidPath, "path normalizes to empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Invariants under random edit sequences ---

// Random changes over a small alphabet of paths, so collisions, nesting and "/" come up often.
// Source roots come from a few host paths, one nested in another and one inside the workspace
// root "/ws", so add_source_root fails now and then too.
class RandomEdits {
 public:
  enum class Kind : std::uint8_t { Mkdir, Cp, Mv, Rmdir, Unmap, AddEntries, AddRoot, Flag, kCount };
  struct Outcome {
    Kind kind;
    bool ok;
    bool stamps;  // a success sets the update stamp
  };

  explicit RandomEdits(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t below(std::uint32_t n) { return rng_() % n; }

  // The kind is drawn uniformly; a flag change never stamps, and an unmap runs only one time in
  // three, doing nothing and expecting no stamp otherwise.
  Outcome apply(Catalog& c) {
    // "/nonexistent-host/s1/inner" nests in s1, and "/ws/inner" lies inside the workspace root
    // "/ws"; none of them exist, so the overlap checks compare the paths as written.
    static const std::vector<std::string> sources = {"/nonexistent-host/s1", "/nonexistent-host/s2",
                                                     "/nonexistent-host/s1/inner", "/ws/inner"};
    const auto kind = static_cast<Kind>(below(static_cast<std::uint32_t>(Kind::kCount)));
    bool ok = true;
    bool stamps = kind != Kind::Flag;
    switch (kind) {
      case Kind::Mkdir: ok = c.mkdir(pick()).has_value(); break;
      case Kind::Cp: ok = c.cp(pick(), pick()).has_value(); break;
      case Kind::Mv: ok = c.mv(pick(), pick()).has_value(); break;
      case Kind::Rmdir: ok = c.rmdir(pick(), below(2) == 0).has_value(); break;
      case Kind::Unmap:
        // Rarer than the rest: an unmap of "/" empties the catalog.
        if (below(3) == 0) {
          c.unmap(pick());
        } else {
          stamps = false;
        }
        break;
      case Kind::AddEntries: {
        const std::string first = pick().text();  // picked apart: argument order is unspecified
        // The two paths are drawn independently and may coincide, which gives add_entries its
        // partial failure: the first entry stays, the second is dropped.
        ok = c.add_entries({file_entry(first, "/added" + first), file_entry(pick().text())}).has_value();
        break;
      }
      case Kind::AddRoot: {
        const std::string& source = sources[below(static_cast<std::uint32_t>(sources.size()))];
        // The mount and the recursive flag are random, so roots pile up on a few places.
        ok = c.add_source_root(SourceRoot{SourcePath{source}, pick(), below(2) == 0}).has_value();
        break;
      }
      case Kind::Flag:
        if (!c.entries().empty()) {
          c.set_materialized(below(static_cast<std::uint32_t>(c.entries().size())), below(2) == 0);
        }
        break;
      case Kind::kCount: break;
    }
    return {kind, ok, stamps};
  }

 private:
  VirtualPath pick() {
    // Ten paths: "/", a nested chain, "/ab" beside "/a", and relative ones, so collisions, nesting
    // and moves to or from "/" come up often.
    static const std::vector<std::string> alphabet = {"/", "/a", "/a/b", "/a/b/c", "/ab", "/b", "/b/a", "/c", "rel", "rel/a"};
    return vp(alphabet[below(static_cast<std::uint32_t>(alphabet.size()))]);
  }

  std::mt19937 rng_;
};

// A loaded manifest holding duplicate paths, paths not in normal form (which a move or copy
// normalises) and a source root.
Catalog loaded_with_duplicates(const Env& env) {
  Manifest m = manifest_of({"/a/b", "/c", "/a/b", "/c", "/b", "/a//b/c", "/b/a/", "rel/./a"});
  m.entries[1].materialized = false;
  m.source_roots = {SourceRoot{SourcePath{"/nonexistent-host/s2"}, vp("/a"), true}};
  return Catalog::from_manifest(std::move(m), "/ws", env);
}

// Entries minus distinct paths: the loaded list above has 8 entries and 6 distinct texts, giving
// 2.
std::size_t repeated_paths(const Catalog& c) {
  std::set<std::string> distinct;
  for (const auto& e : c.entries()) distinct.insert(e.virtual_path.text());
  return c.entries().size() - distinct.size();
}

// After each step: the index matches a rebuild, no edit adds a repeated path, and a failed step
// left the catalog exactly as it was (add_entries aside, which keeps what came before the clash).
TEST(CatalogEditSequences, KeepTheIndexAndUniquenessInvariants) {
  // 60 runs of 60 steps each; even runs start empty and odd ones from the loaded list with
  // duplicates.
  RandomEdits edits(20240611);
  int failures = 0, successes = 0;
  for (int run = 0; run < 60; ++run) {
    // Every other run starts from a loaded manifest holding duplicate paths.
    Catalog c = run % 2 == 0 ? Catalog::create("/ws", MaterializeStrategy::Reflink, test_env())
                             : loaded_with_duplicates(test_env());
    for (int step = 0; step < 60; ++step) {
      const Catalog before = c;
      // Each step happens at a new second, so any stamp is told apart from the one before.
      test_clock().advance(kSecond);  // a stamp always shows
      const auto [kind, ok, stamps] = edits.apply(c);
      (ok ? successes : failures) += 1;
      if (!ok && kind != RandomEdits::Kind::AddEntries) {
        ASSERT_TRUE(c == before) << "run " << run << " step " << step << "\n" << describe(c) << "was\n" << describe(before);
      }
      if (!ok && kind == RandomEdits::Kind::AddEntries) {
        // A failed add keeps at most its first entry, since the batch holds two, and it neither
        // stamps nor touches the roots.
        ASSERT_LE(c.entries().size(), before.entries().size() + 1);
        ASSERT_EQ(c.manifest().updated_at_epoch_secs, before.manifest().updated_at_epoch_secs);
        ASSERT_EQ(c.source_roots(), before.source_roots());
      }
      if (ok && stamps) {
        ASSERT_EQ(c.manifest().updated_at_epoch_secs, clock_secs()) << "run " << run << " step " << step;
      }
      expect_index_consistent(c);
      // An edit may remove repeats (rmdir takes every twin) but never makes new ones.
      ASSERT_LE(repeated_paths(c), repeated_paths(before));  // edits never add a repeated path
    }
  }
  // Both outcomes must come up often, so neither the success paths nor the failure paths go
  // untested.
  EXPECT_GT(failures, 100);
  EXPECT_GT(successes, 100);
}

// --- Checkpoints ---

// A changing step of a checkpoint sequence, with the outcome it must have.
enum class Do : std::uint8_t { Add, Root, FlagOn, FlagOff, Mkdir, Cp, Mv, Rmdir, RmdirAll, Unmap };

struct Step {
  Do what;
  // Add takes new paths, Root a source and a mount, every other step one or two virtual paths.
  std::vector<std::string> args;  // Add: the new paths; Root: source, mount; others: the paths
  bool ok = true;
};

struct CheckpointCase {
  const char* name;
  std::vector<std::string> start;  // verbatim, duplicates allowed
  std::vector<Step> steps;
};

void PrintTo(const CheckpointCase& c, std::ostream* os) { *os << c.name; }

// Applies one step and reports success; a flag step on a path no entry holds counts as a failure,
// and unmap always succeeds.
bool apply_step(Catalog& c, const Step& s) {
  const auto& a = s.args;
  switch (s.what) {
    case Do::Add: {
      std::vector<CatalogEntry> batch;
      for (const std::string& p : a) batch.push_back(file_entry(p, "/added" + p));
      return c.add_entries(std::move(batch)).has_value();
    }
    case Do::Root: return c.add_source_root(SourceRoot{SourcePath{a[0]}, vp(a[1]), true}).has_value();
    case Do::FlagOn:
    case Do::FlagOff: {
      const auto position = c.position(a[0]);
      if (!position) return false;
      c.set_materialized(*position, s.what == Do::FlagOn);
      return true;
    }
    case Do::Mkdir: return c.mkdir(vp(a[0])).has_value();
    case Do::Cp: return c.cp(vp(a[0]), vp(a[1])).has_value();
    case Do::Mv: return c.mv(vp(a[0]), vp(a[1])).has_value();
    case Do::Rmdir: return c.rmdir(vp(a[0]), false).has_value();
    case Do::RmdirAll: return c.rmdir(vp(a[0]), true).has_value();
    case Do::Unmap: c.unmap(vp(a[0])); return true;
  }
  // Reached only by a value outside the enum.
  return false;
}

// The starting catalog: every other entry unmaterialised, roots mounted at /a and /b, and a stamp
// the clock never shows.
Catalog checkpoint_start(const std::vector<std::string>& paths) {
  // The stamp 6 lies behind the shared clock, which moves by whole seconds, so a restore that
  // missed the stamp would show.
  Manifest m = manifest_of(paths);
  m.updated_at_epoch_secs = 6;
  // Odd positions start unmaterialised, so flag steps really change something in either direction.
  for (std::size_t i = 1; i < m.entries.size(); i += 2) m.entries[i].materialized = false;
  m.source_roots = {SourceRoot{SourcePath{"/nonexistent-host/s1"}, vp("/a"), true},
                    SourceRoot{SourcePath{"/nonexistent-host/s2"}, vp("/b"), false}};
  return Catalog::from_manifest(std::move(m), "/ws", test_env());
}

class CatalogCheckpointSequence : public ::testing::TestWithParam<CheckpointCase> {};

// Each step must end as the case says and leave the index consistent; the restore must give back
// the starting catalog, including where each named path is found.
TEST_P(CatalogCheckpointSequence, RestoreGivesBackTheCatalogAsItWas) {
  const auto& tc = GetParam();
  Catalog c = checkpoint_start(tc.start);
  const Catalog before = c;
  c.checkpoint();
  for (std::size_t i = 0; i < tc.steps.size(); ++i) {
    test_clock().advance(kSecond);
    EXPECT_EQ(apply_step(c, tc.steps[i]), tc.steps[i].ok) << "step " << i;
    expect_index_consistent(c);
  }
  // A sequence that changed nothing would make the restore check empty.
  ASSERT_FALSE(c == before) << "the sequence changed nothing";
  c.restore();
  expect_same(c, before);
  expect_index_consistent(c);
  for (const Step& s : tc.steps) {
    for (const std::string& p : s.args) {
      EXPECT_EQ(c.position(p), before.position(p)) << p;
      EXPECT_EQ(c.find(p) == nullptr, before.find(p) == nullptr) << p;
    }
  }
  // The checkpoint is over: a later change survives another restore().
  test_clock().advance(kSecond);
  // restore() ended the checkpoint, so this change is not recorded and a second restore keeps it.
  ASSERT_TRUE(c.mkdir(vp("/later")).has_value());
  const Catalog later = c;
  c.restore();
  expect_same(c, later);
}

// Two entries under "/a", one of them two levels down, with "/b" and "/c" beside it; roots are at
// "/a" and "/b".
const std::vector<std::string> kStart = {"/a", "/a/x", "/b", "/a/y/z", "/c"};

// flags_across_shifting_positions traces "/c" from position 4 to 3 after "/b" goes, then to 0 once
// "/a", "/a/x" and "/a/y/z" go, so recorded flags must land back on the right entries. In
// failures_in_between every failed step must leave no record, while the partial add keeps "/e".
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogCheckpointSequence,
    ::testing::Values(
        CheckpointCase{"appends_and_a_partial_failure", kStart,
                       {{Do::Add, {"/p", "/q"}},
                        {Do::Add, {"/r", "/s", "/p", "/t"}, false},  // /r and /s stay
                        {Do::FlagOff, {"/r"}},
                        {Do::Root, {"/nonexistent-host/s3", "/p"}},
                        {Do::Add, {"/u"}}}},
        CheckpointCase{"only_a_partial_failure", kStart, {{Do::Add, {"/p", "/a/x"}, false}}},
        CheckpointCase{"removals_then_appends", kStart,
                       {{Do::RmdirAll, {"/a"}},
                        {Do::Add, {"/a", "/a/x"}},
                        {Do::Mkdir, {"/a/y"}},
                        {Do::FlagOn, {"/a/x"}},
                        {Do::Unmap, {"/b"}},
                        {Do::Root, {"/nonexistent-host/s2", "/b"}}}},
        CheckpointCase{"renames_then_removals", kStart,
                       {{Do::Mv, {"/a", "/m"}},
                        {Do::Rmdir, {"/m/x"}},
                        {Do::Cp, {"/m", "/a"}},
                        {Do::Unmap, {"/m"}},
                        {Do::Mv, {"/c", "/a/c"}},
                        {Do::FlagOn, {"/a/c"}}}},
        CheckpointCase{"flags_across_shifting_positions", kStart,
                       {{Do::FlagOff, {"/c"}},
                        {Do::Rmdir, {"/b"}},  // /c moves down a place
                        {Do::FlagOn, {"/a/x"}},
                        {Do::Unmap, {"/a"}},  // and down three more, with the root at /a
                        {Do::FlagOn, {"/c"}},
                        {Do::FlagOff, {"/c"}},
                        {Do::Add, {"/b"}},
                        {Do::FlagOff, {"/b"}}}},
        CheckpointCase{"failures_in_between", kStart,
                       {{Do::Cp, {"/missing", "/q"}, false},
                        {Do::Mv, {"/a", "/b"}, false},
                        {Do::Rmdir, {"/a"}, false},
                        {Do::Mkdir, {"/c"}, false},
                        {Do::Root, {"/nonexistent-host/s1/inner", "/n"}, false},
                        {Do::Root, {"/ws/inner", "/n"}, false},
                        {Do::Mv, {"/b", "/d"}},
                        {Do::Add, {"/e", "/d"}, false},
                        {Do::Cp, {"/a", "/a/x/copy"}}}},
        CheckpointCase{"back_to_the_same_paths", kStart,
                       {{Do::Mv, {"/a", "/t"}}, {Do::Cp, {"/t", "/a"}}, {Do::RmdirAll, {"/t"}}}},
        CheckpointCase{"root_copied_moved_and_removed",
                       {"/", "/a", "/a/x"},
                       {{Do::Cp, {"/", "/r"}},
                        {Do::Mv, {"/r", "/s"}},
                        {Do::RmdirAll, {"/"}},
                        {Do::Add, {"/a"}},
                        {Do::Mkdir, {"/"}}}},
        CheckpointCase{"loaded_duplicates",
                       {"/a", "/b", "/a", "/a/x", "/b/y"},
                       {{Do::FlagOn, {"/a"}},
                        {Do::Mv, {"/b", "/c"}},
                        {Do::Unmap, {"/a"}},
                        {Do::Add, {"/a"}},
                        {Do::Cp, {"/c", "/a/c"}},
                        {Do::Rmdir, {"/c/y"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The earlier twin "/a", reached by no lookup, gets its flag changed; the unmap takes both twins
// and "/a/x" (3); a new "/a" and a move into "/a/b" follow. The restore must put the earlier twin
// back with its own source and flag, and point the index at the later one again.
TEST(CatalogCheckpoint, RestoresALoadedCatalogWithDuplicatePaths) {
  Manifest m;
  m.entries = {file_entry("/a", "/first"), file_entry("/a/x"), file_entry("/b"), file_entry("/a", "/second")};
  m.entries[0].materialized = false;
  Catalog c = Catalog::from_manifest(std::move(m), "/ws", test_env());
  const Catalog before = c;
  c.checkpoint();
  c.set_materialized(0, true);  // the earlier twin, which no lookup reaches
  ASSERT_EQ(c.unmap(vp("/a")), 3u);
  ASSERT_TRUE(c.add_entries({file_entry("/a", "/third")}).has_value());
  ASSERT_TRUE(c.mv(vp("/b"), vp("/a/b")).has_value());
  c.restore();
  expect_same(c, before);
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/a/x", "/b", "/a"}));
  EXPECT_EQ(c.entries()[0].source_path.bytes, "/first");
  EXPECT_FALSE(c.entries()[0].materialized);
  EXPECT_EQ(c.position("/a"), 3u);
  EXPECT_EQ(c.find("/a")->source_path.bytes, "/second");
  EXPECT_EQ(c.find("/a/b"), nullptr);
  expect_index_consistent(c);
}

// Release keeps the changes, and since nothing records afterwards, a restore has nothing to undo;
// a new checkpoint then undoes only what came after it.
TEST(CatalogCheckpoint, ReleaseKeepsTheChangesAndEndsTheCheckpoint) {
  Catalog c = catalog_of({"/a", "/b"});
  c.checkpoint();
  test_clock().advance(kSecond);
  ASSERT_TRUE(c.mkdir(vp("/m")).has_value());
  ASSERT_TRUE(c.mv(vp("/a"), vp("/z")).has_value());
  c.set_materialized(c.position("/b").value(), false);
  const Catalog changed = c;
  c.release();
  c.restore();
  expect_same(c, changed);
  // Nothing is recorded after the release either.
  test_clock().advance(kSecond);
  ASSERT_TRUE(c.rmdir(vp("/z"), false).has_value());
  const Catalog later = c;
  c.restore();
  expect_same(c, later);
  // A new checkpoint undoes only what follows it.
  c.checkpoint();
  test_clock().advance(kSecond);
  ASSERT_TRUE(c.cp(vp("/m"), vp("/n")).has_value());
  c.restore();
  expect_same(c, later);
}

// The second checkpoint keeps the recording already going, so one restore undoes the mkdir as well
// as the move.
TEST(CatalogCheckpoint, ASecondCheckpointKeepsTheFirst) {
  Catalog c = catalog_of({"/a"});
  const Catalog before = c;
  c.checkpoint();
  ASSERT_TRUE(c.mkdir(vp("/m")).has_value());
  c.checkpoint();
  ASSERT_TRUE(c.mv(vp("/a"), vp("/b")).has_value());
  c.restore();
  expect_same(c, before);
}

// Copies and assigned catalogs take no log along, so their restore does nothing, and the
// original's restore leaves them holding "/m".
TEST(CatalogCheckpoint, ACopyCarriesNoCheckpoint) {
  Catalog c = catalog_of({"/a"});
  const Catalog before = c;
  c.checkpoint();
  ASSERT_TRUE(c.mkdir(vp("/m")).has_value());
  Catalog copy = c;
  Catalog assigned = catalog_of({});
  assigned = c;
  copy.restore();
  assigned.restore();
  EXPECT_TRUE(copy.find("/m"));
  EXPECT_TRUE(assigned.find("/m"));
  c.restore();
  expect_same(c, before);
  EXPECT_TRUE(copy.find("/m"));  // the original's restore leaves the copy alone
}

// Random sequences of every change under one checkpoint, after random changes before it (which
// stay), sometimes with a repeated checkpoint() in the middle: restore() gives back exactly the
// copy taken at the checkpoint. Every fifth run releases instead, which must keep everything.
TEST(CatalogCheckpoint, RestoreUndoesRandomSequences) {
  // A clock of its own, so these runs do not move the shared test clock.
  test::ManualClock clock;
  Env env;
  env.clock = &clock;
  RandomEdits edits(20240612);
  int changed = 0;
  for (int run = 0; run < 200; ++run) {
    // One run in three starts from the loaded list with duplicates.
    Catalog c = run % 3 == 0 ? loaded_with_duplicates(env) : Catalog::create("/ws", MaterializeStrategy::Reflink, env);
    // Up to nine changes before the checkpoint, which stay; they give the checkpoint a varied
    // starting catalog.
    for (std::uint32_t i = 0, warm = edits.below(10); i < warm; ++i) {
      clock.advance(kSecond);
      edits.apply(c);
    }
    const Catalog before = c;
    c.checkpoint();
    std::string trace;
    for (std::uint32_t i = 0, steps = 1 + edits.below(30); i < steps; ++i) {
      clock.advance(kSecond);
      // One step in ten repeats checkpoint() in the middle, which must not cut the undo short.
      if (edits.below(10) == 0) {
        c.checkpoint();
        trace += "checkpoint ";
      }
      const auto outcome = edits.apply(c);
      // Each change's kind number, marked "!" when it failed, for the failure message.
      trace += std::to_string(static_cast<int>(outcome.kind)) + (outcome.ok ? " " : "! ");
    }
    if (!(c == before)) ++changed;
    // Every fifth run releases instead, and then even a restore must keep the changed catalog.
    if (run % 5 == 4) {
      const Catalog after = c;
      c.release();
      c.restore();
      ASSERT_TRUE(c == after) << "run " << run;
      continue;
    }
    c.restore();
    ASSERT_TRUE(c == before) << "run " << run << " ops " << trace << "\n" << describe(c) << "expected\n" << describe(before);
    expect_index_consistent(c);
    // Every path of the starting catalog must be found at its old position again.
    for (const CatalogEntry& e : before.entries()) {
      ASSERT_EQ(c.position(e.virtual_path.text()), before.position(e.virtual_path.text())) << e.virtual_path.text();
    }
    // The checkpoint is over: a later change stays.
    clock.advance(kSecond);
    ASSERT_TRUE(c.add_entries({file_entry("/after")}).has_value());
    c.restore();
    ASSERT_TRUE(c.find("/after")) << "run " << run;
  }
  // Most runs must actually change the catalog, or their restores would test nothing.
  EXPECT_GT(changed, 150);
}

}  // namespace
}  // namespace brindlex
