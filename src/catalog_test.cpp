#include "catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>

#include "fs.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

VirtualPath vp(std::string_view text) { return VirtualPath::make(text).value(); }

CatalogEntry file_entry(std::string_view path, std::string source = {}) {
  CatalogEntry e;
  e.virtual_path = VirtualPath::verbatim(std::string(path));
  e.source_path.bytes = source.empty() ? "/src" + std::string(path) : std::move(source);
  e.metadata = SourceMetadata{1234567890123456789ULL, 42, EntryType::File};
  e.content_hash = ContentHash{};
  e.content_hash->fill(7);
  e.materialized = true;
  return e;
}

// A catalog over the given entry paths, in order, loaded as a manifest would be (verbatim paths,
// duplicates allowed), with the update stamp zeroed so a stamp is visible.
Catalog catalog_of(std::initializer_list<std::string_view> paths) {
  Manifest m;
  m.created_at_epoch_secs = 5;
  for (std::string_view p : paths) m.entries.push_back(file_entry(p));
  return Catalog::from_manifest(std::move(m), "/ws");
}

std::vector<std::string> paths_of(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& e : c.manifest.entries) out.push_back(e.virtual_path.text());
  return out;
}

// The index is exactly what a rebuild from the list gives.
void expect_index_consistent(const Catalog& c) {
  Catalog rebuilt = c;
  rebuilt.rebuild_index();
  EXPECT_EQ(c.index, rebuilt.index);
  for (const auto& [key, pos] : c.index) {
    ASSERT_LT(pos, c.manifest.entries.size());
    EXPECT_EQ(c.manifest.entries[pos].virtual_path.text(), key);
  }
}

// Runs a failing operation and checks the catalog is exactly the copy taken before it.
void expect_failure_changes_nothing(Catalog& c, const std::function<Result<void>(Catalog&)>& op,
                                    ErrorKind kind, std::string_view payload) {
  const Catalog before = c;
  auto r = op(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().payload(), payload);
  EXPECT_EQ(c.manifest, before.manifest);
  EXPECT_EQ(c.index, before.index);
  EXPECT_EQ(c.materialized_root, before.materialized_root);
}

void expect_stamped(const Catalog& c) {
  // catalog_of zeroes the stamp; a stamp reads the clock, which is far past zero.
  EXPECT_GT(c.manifest.updated_at_epoch_secs, 1'000'000'000u);
}

// --- Construction and the index ---

TEST(CatalogCreate, StartsEmptyAtVersionOneWithEqualTimestamps) {
  const std::uint64_t before = fs::now_epoch_secs();
  Catalog c = Catalog::create("/some/root");
  EXPECT_EQ(c.manifest.version, 1u);
  EXPECT_GE(c.manifest.created_at_epoch_secs, before);
  EXPECT_EQ(c.manifest.created_at_epoch_secs, c.manifest.updated_at_epoch_secs);
  EXPECT_TRUE(c.manifest.entries.empty());
  EXPECT_TRUE(c.manifest.source_roots.empty());
  EXPECT_TRUE(c.index.empty());
  EXPECT_EQ(c.materialized_root, "/some/root");
}

TEST(CatalogFromManifest, KeepsDuplicatesAndIndexesTheLaterOne) {
  Manifest m;
  m.entries = {file_entry("/a", "/first"), file_entry("/a/x"), file_entry("/a", "/second")};
  const Manifest copy = m;
  Catalog c = Catalog::from_manifest(std::move(m), "/ws");
  EXPECT_EQ(c.manifest, copy);
  EXPECT_EQ(c.index.size(), 2u);
  EXPECT_EQ(c.get(vp("/a")).value()->source_path.bytes, "/second");
  auto under = c.entries_under(vp("/a"));
  ASSERT_TRUE(under.has_value());
  ASSERT_EQ(under->size(), 3u);
  EXPECT_EQ((*under)[0].source_path.bytes, "/first");
  EXPECT_EQ((*under)[2].source_path.bytes, "/second");
}

TEST(CatalogCopy, IsDeepAndIndependent) {
  Catalog c = catalog_of({"/a", "/b"});
  Catalog copy = c;
  ASSERT_TRUE(copy.mkdir(vp("/c")).has_value());
  copy.get_mut(vp("/a")).value()->materialized = false;
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(c.index.contains("/c"));
  EXPECT_TRUE(c.get(vp("/a")).value()->materialized);
}

// --- Subtree rule ---

struct UnderCase {
  const char* path;
  const char* base;
  bool under;
};

void PrintTo(const UnderCase& c, std::ostream* os) { *os << c.path << " under " << c.base; }

class CatalogSubtreeRule : public ::testing::TestWithParam<UnderCase> {};

TEST_P(CatalogSubtreeRule, MatchesPrefixDefinition) {
  const auto& [path, base, under] = GetParam();
  EXPECT_EQ(is_at_or_under(path, base), under) << path << " under " << base;
  const std::string prefix = subtree_prefix(base);
  EXPECT_EQ(std::string_view(path) == base || std::string_view(path).starts_with(prefix), under);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogSubtreeRule,
    ::testing::Values(UnderCase{"/a", "/a", true}, UnderCase{"/a/x", "/a", true},
                      UnderCase{"/a/x/y", "/a", true}, UnderCase{"/ab", "/a", false},
                      UnderCase{"/a", "/a/x", false}, UnderCase{"/", "/", true},
                      UnderCase{"/anything", "/", true}, UnderCase{"rel/x", "rel", true},
                      UnderCase{"rel", "/", false}, UnderCase{"/A/x", "/a", false},
                      UnderCase{"/a-b", "/a", false}));

TEST(CatalogSubtreePrefix, IsSlashForRootAndPathSlashOtherwise) {
  EXPECT_EQ(subtree_prefix("/"), "/");
  EXPECT_EQ(subtree_prefix("/a"), "/a/");
  EXPECT_EQ(subtree_prefix("a/b"), "a/b/");
}

TEST(CatalogAffectedIndices, AscendingPositionsOfTheSubtree) {
  Catalog c = catalog_of({"/ab", "/a/x", "/b", "/a", "/a/y/z"});
  EXPECT_EQ(Catalog::affected_indices(c.manifest.entries, "/a"), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(Catalog::affected_indices(c.manifest.entries, "/"),
            (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(Catalog::affected_indices(c.manifest.entries, "/nothing").empty());
}

// --- Host path comparison ---

struct HostCase {
  const char* a;
  const char* b;
  bool equal;
  bool a_starts_with_b;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class CatalogHostPathComparison : public ::testing::TestWithParam<HostCase> {};

TEST_P(CatalogHostPathComparison, IsComponentWise) {
  const auto& [a, b, equal, starts] = GetParam();
  EXPECT_EQ(host_path_equals(a, b), equal) << a << " == " << b;
  EXPECT_EQ(host_path_equals(b, a), equal) << b << " == " << a;
  EXPECT_EQ(host_path_starts_with(a, b), starts) << a << " starts with " << b;
  EXPECT_EQ(host_path_key(a) == host_path_key(b), equal) << host_path_key(a) << " vs " << host_path_key(b);
}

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

TEST(CatalogHostPathKey, IsTheComponentForm) {
  EXPECT_EQ(host_path_key("//x///y/./z/"), "/x/y/z");
  EXPECT_EQ(host_path_key("/"), "/");
  EXPECT_EQ(host_path_key("./a//b"), "./a/b");
  EXPECT_EQ(host_path_key("a/b/"), "a/b");
}

// --- Lookups ---

TEST(CatalogLookup, FindsByExactBytes) {
  Catalog c = catalog_of({"/a", "/a/b", "/A"});
  EXPECT_EQ(c.get(vp("/a/b")).value(), &c.manifest.entries[1]);
  EXPECT_EQ(c.get(vp("/A")).value(), &c.manifest.entries[2]);
  EXPECT_EQ(c.resolve(vp("/a")).value()->bytes, "/src/a");
  c.get_mut(vp("/a/b")).value()->materialized = false;
  EXPECT_FALSE(c.manifest.entries[1].materialized);
  EXPECT_EQ(c.find("/a/b"), &c.manifest.entries[1]);
  EXPECT_EQ(c.find("/a/b/"), nullptr);
}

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
    check(c.get_mut(p).error());
    check(c.resolve(p).error());
    check(c.entries_under(p).error());
  }
}

TEST(CatalogEntriesUnder, FollowsTheSubtreeRuleInListOrder) {
  Catalog c = catalog_of({"/a/x", "/ab", "/a", "/a/x/y", "/b"});
  auto under = c.entries_under(vp("/a"));
  ASSERT_TRUE(under.has_value());
  std::vector<std::string> got;
  for (const auto& e : *under) got.push_back(e.virtual_path.text());
  EXPECT_EQ(got, (std::vector<std::string>{"/a/x", "/a", "/a/x/y"}));
  EXPECT_EQ((*under)[0], c.manifest.entries[0]);  // whole copies
}

TEST(CatalogEntriesUnder, RootNeedsAnEntryAtRoot) {
  Catalog c = catalog_of({"/a", "/b"});
  EXPECT_EQ(c.entries_under(vp("/")).error().kind(), ErrorKind::EntryNotFound);
  ASSERT_TRUE(c.mkdir(vp("/")).has_value());
  EXPECT_EQ(c.entries_under(vp("/")).value().size(), 3u);
}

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

TEST(CatalogAddEntries, AppendsInOrderAndStamps) {
  Catalog c = catalog_of({"/z"});
  ASSERT_TRUE(c.add_entries({file_entry("/p"), file_entry("/q")}).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/z", "/p", "/q"}));
  expect_index_consistent(c);
  expect_stamped(c);
}

TEST(CatalogAddEntries, EmptyBatchStillStamps) {
  Catalog c = catalog_of({});
  ASSERT_TRUE(c.add_entries({}).has_value());
  expect_stamped(c);
}

TEST(CatalogAddEntries, DuplicateKeepsEarlierEntriesOfTheCallWithoutStamp) {
  Catalog c = catalog_of({});
  auto r = c.add_entries({file_entry("/p"), file_entry("/q"), file_entry("/p"), file_entry("/r")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::EntryAlreadyExists);
  EXPECT_EQ(r.error().payload(), "/p");
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/p", "/q"}));
  EXPECT_EQ(c.manifest.updated_at_epoch_secs, 0u);
  expect_index_consistent(c);
}

TEST(CatalogAddEntries, PathAlreadyInTheCatalogChangesNothing) {
  Catalog c = catalog_of({"/a", "/b"});
  expect_failure_changes_nothing(
      c, [](Catalog& x) { return x.add_entries({file_entry("/b")}); }, ErrorKind::EntryAlreadyExists,
      "/b");
}

// --- Overlap checks on real directories ---

class CatalogOverlap : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::current().canonicalize(tmp_.path()).value();
    for (const char* d : {"ws", "ws/inner", "src", "src/sub", "wsx"}) {
      ASSERT_EQ(::mkdir(at(d).c_str(), 0777), 0) << d;
    }
    test::write_file(at("src/file"), "x");
    ASSERT_EQ(::symlink(at("ws").c_str(), at("link_to_ws").c_str()), 0);
    ASSERT_EQ(::symlink(at("src").c_str(), at("link_to_src").c_str()), 0);
    ASSERT_EQ(::symlink("ws", at("rel_link_to_ws").c_str()), 0);
  }

  std::string at(std::string_view rel) const { return fs::join(base_, rel); }

  test::ScopedTempDir tmp_;
  std::string base_;
};

struct OverlapCase {
  const char* source;  // relative to the temporary directory
  bool overlaps;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << "source " << c.source; }

class CatalogOverlapCases : public CatalogOverlap, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(CatalogOverlapCases, AgainstTheWorkspaceRoot) {
  const std::string source = at(GetParam().source);
  const std::string root = at("ws");
  auto r = Catalog::validate_no_overlap(source, root);
  EXPECT_EQ(!r.has_value(), GetParam().overlaps) << source;
  if (!r.has_value()) {
    EXPECT_EQ(r.error().kind(), ErrorKind::PathOverlap);
    EXPECT_EQ(r.error().payload(), "source " + brindlex::quoted(source) + " and materialized " + brindlex::quoted(root) + " overlap");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogOverlapCases,
    ::testing::Values(OverlapCase{"ws", true}, OverlapCase{"ws/", true}, OverlapCase{"ws//inner/", true},
                      OverlapCase{"ws/./inner", true}, OverlapCase{"ws/inner", true},
                      OverlapCase{"", true},  // the temporary directory holds the root
                      OverlapCase{"link_to_ws/inner", true}, OverlapCase{"rel_link_to_ws", true},
                      OverlapCase{"src/../ws/inner", true}, OverlapCase{"ws/not-there-yet", true},
                      OverlapCase{"src", false}, OverlapCase{"wsx", false}, OverlapCase{"link_to_src", false},
                      OverlapCase{"src/file", false}, OverlapCase{"missing", false}));

TEST_F(CatalogOverlap, RootGivenThroughALinkWithTrailingSlashStillOverlaps) {
  EXPECT_FALSE(Catalog::validate_no_overlap(at("ws/inner"), at("link_to_ws/")).has_value());
  EXPECT_FALSE(Catalog::validate_no_overlap(at("link_to_ws//"), at("ws")).has_value());
  EXPECT_TRUE(Catalog::validate_no_overlap(at("src/"), at("link_to_ws/")).has_value());
}

TEST_F(CatalogOverlap, AddSourceRootAppendsDisjointRootsInOrder) {
  Catalog c = Catalog::create(at("ws"));
  c.manifest.updated_at_epoch_secs = 0;
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("src/sub")}, vp("/m"), true}).has_value());
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("wsx")}, vp("/m"), true}).has_value());
  ASSERT_EQ(c.manifest.source_roots.size(), 2u);
  EXPECT_EQ(c.manifest.source_roots[0].source_path.bytes, at("src/sub"));  // stored as given
  EXPECT_EQ(c.manifest.source_roots[1].source_path.bytes, at("wsx"));
  expect_stamped(c);
}

TEST_F(CatalogOverlap, AddSourceRootRejectsNestingWithAnExistingRoot) {
  Catalog c = Catalog::create(at("ws"));
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("src/sub")}, vp("/m"), true}).has_value());
  c.manifest.updated_at_epoch_secs = 0;
  const std::string existing = at("src/sub");
  // The same directory under another mount, spelt differently, a file inside, and a parent.
  for (const std::string& source :
       {at("src/sub/"), at("link_to_src/sub"), at("src"), at("src//sub/./"), at("src/sub/missing")}) {
    expect_failure_changes_nothing(
        c, [&](Catalog& x) { return x.add_source_root(SourceRoot{SourcePath{source}, vp("/other"), true}); },
        ErrorKind::PathOverlap,
        "source root " + brindlex::quoted(source) + " overlaps existing source root " + brindlex::quoted(existing));
  }
}

TEST_F(CatalogOverlap, AddSourceRootChecksTheWorkspaceRootFirst) {
  Catalog c = Catalog::create(at("ws"));
  ASSERT_TRUE(c.add_source_root(SourceRoot{SourcePath{at("src")}, vp("/m"), true}).has_value());
  const std::string source = at("ws/inner");
  expect_failure_changes_nothing(
      c, [&](Catalog& x) { return x.add_source_root(SourceRoot{SourcePath{source}, vp("/n"), false}); },
      ErrorKind::PathOverlap, "source " + brindlex::quoted(source) + " and materialized " + brindlex::quoted(at("ws")) + " overlap");
}

// Runs the body with the working directory set to `dir`, restoring it afterwards.
class WorkingDirectory {
 public:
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

TEST_F(CatalogOverlap, ComparablePathResolvesExistingPathsOnly) {
  EXPECT_EQ(comparable_path(at("link_to_ws/inner/")), at("ws/inner"));
  EXPECT_EQ(comparable_path(at("src/../ws")), at("ws"));
  // Absent absolute paths are taken as they stand, ".." included.
  EXPECT_EQ(comparable_path(at("nope/../x")), at("nope/../x"));
  WorkingDirectory cwd(at("src"));
  EXPECT_EQ(comparable_path("sub"), at("src/sub"));
  EXPECT_EQ(comparable_path("not/here"), at("src/not/here"));
  EXPECT_EQ(comparable_path("../rel_link_to_ws"), at("ws"));
}

TEST_F(CatalogOverlap, RelativeMissingSourceIsComparedFromTheWorkingDirectory) {
  WorkingDirectory cwd(base_);
  EXPECT_FALSE(Catalog::validate_no_overlap("ws/later/dir", at("ws")).has_value());
  EXPECT_FALSE(Catalog::validate_no_overlap("./ws/later", at("ws")).has_value());
  EXPECT_TRUE(Catalog::validate_no_overlap("src/later", at("ws")).has_value());
  EXPECT_TRUE(Catalog::validate_no_overlap("wsx/later", at("ws")).has_value());
}

TEST(CatalogComparablePath, FallsBackToDotWhenNothingResolves) {
  test::FaultyFileSystem faulty;
  faulty.fail_always(test::FsOp::Canonicalize, EACCES);
  test::ScopedFileSystem scoped(faulty);
  EXPECT_EQ(comparable_path("rel/x"), "./rel/x");
  EXPECT_EQ(comparable_path("/abs/../x"), "/abs/../x");
  EXPECT_EQ(faulty.calls(test::FsOp::Canonicalize), 3);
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
  Catalog c = catalog_of({"/a"});
  ASSERT_TRUE(c.mkdir(vp("/x/y/z")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/x/y/z"}));
  CatalogEntry expected;
  expected.virtual_path = vp("/x/y/z");
  expected.metadata = SourceMetadata{0, 0, EntryType::Directory};
  EXPECT_EQ(c.manifest.entries[1], expected);
  EXPECT_TRUE(c.manifest.entries[1].source_path.bytes.empty());
  EXPECT_FALSE(c.manifest.entries[1].content_hash.has_value());
  expect_index_consistent(c);
  expect_stamped(c);
}

TEST(CatalogMkdir, ExistingEntryOfAnyKindChangesNothing) {
  Catalog c = catalog_of({"/f"});
  expect_failure_changes_nothing(c, [](Catalog& x) { return x.mkdir(vp("/f")); },
                                 ErrorKind::EntryAlreadyExists, "/f");
  ASSERT_TRUE(c.mkdir(vp("/d")).has_value());
  c.manifest.updated_at_epoch_secs = 0;
  expect_failure_changes_nothing(c, [](Catalog& x) { return x.mkdir(vp("/d")); },
                                 ErrorKind::EntryAlreadyExists, "/d");
}

// --- rmdir ---

struct RmdirCase {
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

TEST(CatalogRmdirDuplicates, RemovesEveryEntryAtThePath) {
  Catalog c = catalog_of({"/a", "/b", "/a"});
  ASSERT_TRUE(c.rmdir(vp("/a"), false).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/b"}));
  expect_index_consistent(c);
}

// --- unmap ---

Catalog mounted_catalog() {
  Catalog c = catalog_of({"/m", "/other", "/m/a", "/mx", "/m/sub/x", "/m/a/b"});
  c.manifest.source_roots = {SourceRoot{SourcePath{"/s1"}, vp("/m"), true},
                             SourceRoot{SourcePath{"/s2"}, vp("/m/sub"), true},
                             SourceRoot{SourcePath{"/s3"}, vp("/mx"), true},
                             SourceRoot{SourcePath{"/s4"}, vp("/"), true},
                             SourceRoot{SourcePath{"/s5"}, vp("/m"), false}};
  return c;
}

std::vector<std::string> mounts_of(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& r : c.manifest.source_roots) out.push_back(r.virtual_mount.text());
  return out;
}

TEST(CatalogUnmap, ReturnsTheSubtreeInOrderAndDropsOnlyRootsMountedExactlyThere) {
  Catalog c = mounted_catalog();
  const Catalog before = c;
  std::vector<CatalogEntry> removed = c.unmap(vp("/m"));
  ASSERT_EQ(removed.size(), 4u);
  EXPECT_EQ(removed[0], before.manifest.entries[0]);
  EXPECT_EQ(removed[1], before.manifest.entries[2]);
  EXPECT_EQ(removed[2], before.manifest.entries[4]);
  EXPECT_EQ(removed[3], before.manifest.entries[5]);
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/other", "/mx"}));
  EXPECT_EQ(mounts_of(c), (std::vector<std::string>{"/m/sub", "/mx", "/"}));
  expect_index_consistent(c);
  expect_stamped(c);
}

TEST(CatalogUnmap, KeepsTheIndexRightAroundDuplicates) {
  Catalog c = catalog_of({"/z", "/m", "/z", "/m/a", "/y"});
  EXPECT_EQ(c.unmap(vp("/m")).size(), 2u);
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/z", "/z", "/y"}));
  EXPECT_EQ(c.index.at("/z"), 1u);
  expect_index_consistent(c);
}

TEST(CatalogUnmap, RootRemovesEverything) {
  Catalog c = mounted_catalog();
  EXPECT_EQ(c.unmap(vp("/")).size(), 6u);
  EXPECT_TRUE(c.manifest.entries.empty());
  EXPECT_TRUE(c.index.empty());
  EXPECT_EQ(mounts_of(c), (std::vector<std::string>{"/m", "/m/sub", "/mx", "/m"}));
}

TEST(CatalogUnmap, EmptyMountRemovesNothingButItsRootsAndStamps) {
  Catalog c = mounted_catalog();
  const auto entries_before = c.manifest.entries;
  c.manifest.source_roots.push_back(SourceRoot{SourcePath{"/s6"}, vp("/empty"), true});
  EXPECT_TRUE(c.unmap(vp("/empty")).empty());
  EXPECT_EQ(c.manifest.entries, entries_before);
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
    CatalogEntry expected = before.manifest.entries[original];
    expected.virtual_path = c.manifest.entries[copy].virtual_path;
    expected.materialized = false;
    EXPECT_EQ(c.manifest.entries[copy], expected);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.manifest.entries[i], before.manifest.entries[i]);
  EXPECT_EQ(c.manifest.source_roots, before.manifest.source_roots);
  expect_index_consistent(c);
  expect_stamped(c);
}

TEST(CatalogCp, IntoItsOwnSubtreeCopiesOnce) {
  Catalog c = catalog_of({"/a", "/a/f"});
  ASSERT_TRUE(c.cp(vp("/a"), vp("/a/c")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/a", "/a/f", "/a/c", "/a/c/f"}));
  expect_index_consistent(c);
}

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

Catalog catalog_from(const std::vector<std::string>& paths) {
  Manifest m;
  for (const auto& p : paths) m.entries.push_back(file_entry(p));
  return Catalog::from_manifest(std::move(m), "/ws");
}

class CatalogCpFailure : public ::testing::TestWithParam<EditFailureCase> {};

TEST_P(CatalogCpFailure, ChangesNothing) {
  const auto& f = GetParam();
  Catalog c = catalog_from(f.paths);
  expect_failure_changes_nothing(c, [&](Catalog& x) { return x.cp(vp(f.from), vp(f.to)); }, f.kind, f.payload);
}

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
  Catalog c = catalog_of({"/a", "/z", "/a/f", "/ab", "/a/g/h"});
  c.manifest.entries[2].materialized = false;
  c.manifest.source_roots = {SourceRoot{SourcePath{"/s"}, vp("/a"), true}};
  const Catalog before = c;
  ASSERT_TRUE(c.mv(vp("/a"), vp("/b/c")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/b/c", "/z", "/b/c/f", "/ab", "/b/c/g/h"}));
  for (std::size_t i = 0; i < before.manifest.entries.size(); ++i) {
    CatalogEntry expected = before.manifest.entries[i];
    expected.virtual_path = c.manifest.entries[i].virtual_path;
    EXPECT_EQ(c.manifest.entries[i], expected);
  }
  EXPECT_EQ(c.manifest.source_roots, before.manifest.source_roots);  // still mounted at /a
  EXPECT_FALSE(c.find("/a"));
  expect_index_consistent(c);
  expect_stamped(c);
}

TEST(CatalogMv, ToAndFromRoot) {
  Catalog c = catalog_of({"/a", "/a/x", "/q"});
  ASSERT_TRUE(c.mv(vp("/a"), vp("/")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/", "/x", "/q"}));
  ASSERT_TRUE(c.mv(vp("/"), vp("/r")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/r", "/r/x", "/r/q"}));
  expect_index_consistent(c);
}

TEST(CatalogMv, DuplicatesOutsideTheSubtreeKeepTheIndexRight) {
  Catalog c = catalog_of({"/z", "/a", "/z", "/a/f"});
  ASSERT_TRUE(c.mv(vp("/a"), vp("/b")).has_value());
  EXPECT_EQ(paths_of(c), (std::vector<std::string>{"/z", "/b", "/z", "/b/f"}));
  EXPECT_EQ(c.index.at("/z"), 2u);
  expect_index_consistent(c);
}

class CatalogMvFailure : public ::testing::TestWithParam<EditFailureCase> {};

TEST_P(CatalogMvFailure, ChangesNothing) {
  const auto& f = GetParam();
  Catalog c = catalog_from(f.paths);
  expect_failure_changes_nothing(c, [&](Catalog& x) { return x.mv(vp(f.from), vp(f.to)); }, f.kind, f.payload);
}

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

// Random sequences of every edit over a small alphabet of paths, so collisions, nesting and
// "/" come up often. After each step: the index matches a rebuild, no edit adds a repeated path,
// and a failed step left the catalog exactly as it was.
TEST(CatalogEditSequences, KeepTheIndexAndUniquenessInvariants) {
  const std::vector<std::string> alphabet = {"/", "/a", "/a/b", "/a/b/c", "/ab", "/b", "/b/a", "/c"};
  std::mt19937 rng(20240611);
  auto pick = [&] { return vp(alphabet[rng() % alphabet.size()]); };
  int failures = 0, successes = 0;
  for (int run = 0; run < 60; ++run) {
    // Every other run starts from a loaded manifest holding duplicate paths.
    Catalog c = run % 2 == 0 ? Catalog::create("/ws") : catalog_of({"/a/b", "/c", "/a/b", "/c", "/b"});
    auto repeats = [](const Catalog& x) {
      std::set<std::string> distinct;
      for (const auto& e : x.manifest.entries) distinct.insert(e.virtual_path.text());
      return x.manifest.entries.size() - distinct.size();
    };
    for (int step = 0; step < 60; ++step) {
      const Catalog before = c;
      const unsigned op = rng() % 6;
      bool ok = true;
      switch (op) {
        case 0: ok = c.mkdir(pick()).has_value(); break;
        case 1: ok = c.cp(pick(), pick()).has_value(); break;
        case 2: ok = c.mv(pick(), pick()).has_value(); break;
        case 3: ok = c.rmdir(pick(), rng() % 2 == 0).has_value(); break;
        case 4: if (rng() % 3 == 0) c.unmap(pick()); break;
        case 5: ok = c.add_entries({file_entry(pick().text()), file_entry(pick().text())}).has_value(); break;
      }
      (ok ? successes : failures) += 1;
      if (!ok && op != 5) {
        ASSERT_EQ(c.manifest, before.manifest);
        ASSERT_EQ(c.index, before.index);
      }
      if (!ok && op == 5) {
        // add_entries keeps the entries before the duplicate, and does not stamp.
        ASSERT_LE(c.manifest.entries.size(), before.manifest.entries.size() + 1);
        ASSERT_EQ(c.manifest.updated_at_epoch_secs, before.manifest.updated_at_epoch_secs);
      }
      expect_index_consistent(c);
      ASSERT_LE(repeats(c), repeats(before));  // edits never add a repeated path
    }
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace brindlex
