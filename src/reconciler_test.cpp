// Refresh: the plan made from the sources, the normalising and checking of a plan, and its apply
// inside a unit, which either finishes or puts back exactly what it changed.
//
// Failures at every file-system call, crashes and interrupts of a whole refresh are tried by
// workspace_unit_test.cpp; here the plan's exact actions, the checks before anything changes, and
// the chosen faults whose undo must restore each replaced or removed file as the very same file.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/local.hpp"
#include "reconciler.hpp"
#include "reconciler_plan.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/workspace_fixture.hpp"
#include "unit.hpp"

namespace brindlex {

// Plans read as text in failure messages.
[[maybe_unused]] static void PrintTo(const ChangeAction& a, std::ostream* os) {
  // Indexed by the kind's underlying value, so the four names must stay in the order of the kinds'
  // values, from zero.
  static const char* const kinds[] = {"Add", "Remove", "Refresh", "UpdateHash"};
  *os << kinds[static_cast<int>(a.kind)] << ' ' << a.virtual_path.text();
  // Only an Add or a Refresh carries a source and its metadata. A Remove or an UpdateHash prints
  // just its kind and virtual path.
  if (a.kind == ChangeAction::Kind::Add || a.kind == ChangeAction::Kind::Refresh) {
    *os << " <- " << a.source_path.bytes << " (mtime " << u128_to_string(a.metadata.mtime_ns) << ", size "
        << a.metadata.size_bytes << (a.metadata.entry_type == EntryType::Directory ? ", dir" : "") << ")";
  }
  // Only the first four bytes of a hash are printed, each in hex without padding. That is enough
  // to tell two hashes apart in a failure message; the stream is put back to decimal after each
  // byte.
  if (a.content_hash) {
    *os << " hash ";
    for (int i = 0; i < 4; ++i) *os << std::hex << static_cast<int>((*a.content_hash)[i]) << std::dec;
  }
}

}  // namespace brindlex

namespace brindlex::test {
namespace {

using Actions = std::vector<ChangeAction>;

// Nanoseconds in a second. Metadata times are u128 counts of nanoseconds, so every split of a time
// into seconds and nanoseconds goes through this.
constexpr u128 kSecond = 1'000'000'000;

// The result of make is used unchecked, so this is only for literal paths the tests know to be
// valid virtual paths.
VirtualPath vpath(std::string_view text) { return *VirtualPath::make(text); }

// What the host reports about `path` itself, as a scan records it.
SourceMetadata metadata_at(const std::string& path) {
  // lstat, not stat: a link is described as itself, as a scan records it, not by the file it
  // points to.
  struct stat st {};
  // A missing path is a non-fatal test failure. The default metadata returned then makes the
  // caller's comparison fail instead of stopping the test here.
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "no status for " << path;
    return {};
  }
  // Seconds and nanoseconds are joined in 128 bits, so nothing can overflow. For example, 2 s and
  // 5 ns give 2,000,000,005. Anything that is not a directory, a link included, is typed File.
  return SourceMetadata{static_cast<u128>(st.st_mtim.tv_sec) * kSecond + static_cast<u128>(st.st_mtim.tv_nsec),
                        static_cast<std::uint64_t>(st.st_size),
                        S_ISDIR(st.st_mode) ? EntryType::Directory : EntryType::File};
}

// Gives `path` the modification time `ns`.
void set_mtime(const std::string& path, u128 ns) {
  // utimensat takes two times, access then modification. Both get the same value, since only the
  // modification time matters to a scan.
  timespec times[2];
  // Splits the nanosecond count. For example, 3,500,000,000 ns gives tv_sec 3 and tv_nsec
  // 500,000,000.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / kSecond);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % kSecond);
  // AT_SYMLINK_NOFOLLOW sets the time of a link itself, matching the lstat of metadata_at. Because
  // this is an ASSERT inside a void function, a failure only returns from here.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// New content for `path`, with a time one second on, so that no clock granularity hides the change.
void rewrite(const std::string& path, std::string_view data) {
  // The old time is read before writing, because the write moves the time to now.
  const u128 before = metadata_at(path).mtime_ns;
  write_file(path, data);
  // The new time is the old time plus one second, not "now". It then always differs from the
  // recorded time, even on a coarse clock, and the result does not depend on when the test runs.
  set_mtime(path, before + kSecond);
}

// One-shot SHA-256 through OpenSSL's EVP_Digest, to compute the hashes a plan or the catalog is
// expected to hold.
ContentHash sha256(std::string_view data) {
  // Zeroed first, so a failed digest gives a fixed value; the EXPECT below still reports the
  // failure.
  ContentHash out{};
  // EVP_Digest writes the digest length here; it is checked against the size of ContentHash.
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. A failure is recorded without stopping the test.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  // The expected length is the size of ContentHash, so a digest that does not fill it exactly is
  // reported.
  EXPECT_EQ(len, out.size());
  // The hash of `data`, for comparison with what a plan or the catalog holds.
  return out;
}

// Everything under a root but its metadata directory (links not followed): kind, permission bits,
// inode (for files and links: an undone change must bring back the very same file) and content or
// link target.
using Tree = std::map<std::string, std::string>;

// Recurses depth-first. Each key is the path relative to the walked root, joined with '/'. `rel`
// is empty only at the top.
void walk(const std::string& dir, const std::string& rel, Tree& out) {
  // Entries come in the directory's own order. Order does not matter, since the result is a sorted
  // map.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Only the last component is needed here; the full path and the key are built from it below.
    const std::string name = e.path().filename().string();
    // Only the top-level .brindlex is skipped. A directory of that name deeper down is compared
    // like any other.
    if (rel.empty() && name == ".brindlex") continue;
    // The host path of the entry, used for lstat and reads; the key below is the root-relative
    // form.
    const std::string path = dir + "/" + name;
    // At the top the key is the bare name, so keys never start with '/', e.g.
    // "docs/sub/mine-too.txt".
    const std::string key = rel.empty() ? name : rel + "/" + name;
    // Zero-initialised so a failed lstat below leaves no stale bits.
    struct stat st {};
    // lstat, so a link planted in the tree is recorded as a link and never followed out of it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps the permission bits with setuid, setgid and sticky, and drops the
    // file-type bits.
    const std::string mode = std::to_string(st.st_mode & 07777);
    // The inode is part of the value for files and links. A rollback that put back a copy instead
    // of the very same file then shows as a difference.
    const std::string inode = " ino " + std::to_string(st.st_ino);
    // A link is recorded by its inode and target, without mode bits.
    if (S_ISLNK(st.st_mode)) {
      // read_symlink gives the target text as stored, not resolved.
      out[key] = "link" + inode + " -> " + std::filesystem::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      // A directory is recorded by its mode only, with no inode. A directory made again with the
      // same mode compares equal, so only files and links must be the very same nodes.
      out[key] = "dir " + mode;
      // Recursion carries the key as the new prefix.
      walk(path, key, out);
    } else {
      // A regular file's full content is part of the value, so any change of bytes shows.
      out[key] = "file " + mode + inode + " " + read_file(path);
    }
  }
}

// Returns the whole tree as a map, ready to compare before and after an operation.
Tree tree_of(const std::string& root) {
  // Starts empty, so an absent root gives an empty tree.
  Tree out;
  // An absent root gives an empty tree instead of an error from directory_iterator.
  if (exists(root)) walk(root, "", out);
  // The map, sorted by relative path.
  return out;
}

// A unit that finished or was undone is expected to leave neither its trash nor its journal under
// the workspace's metadata directory.
bool metadata_is_clean(const std::string& root) {
  // Both must be absent; either one left over means a unit did not end cleanly.
  return !exists(root + "/.brindlex/trash") && !exists(root + "/.brindlex/journal");
}

// Directories a rollback could have prepared in the temporary directory.
std::set<std::string> rollback_dirs() {
  // TMPDIR is used when it is set and not empty; otherwise /tmp.
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // A set, so a before/after comparison ignores order.
  std::set<std::string> out;
  // Receives any error of the listing instead of an exception.
  std::error_code ec;
  // With the error_code overload, an unreadable or missing directory yields an empty set instead
  // of throwing.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // Only the last component is matched, by prefix, below.
    const std::string name = e.path().filename().string();
    // Only names with this prefix count. The tests compare the set before and after a refresh, so
    // any directory the refresh left behind shows.
    if (name.starts_with("brindlex-rollback-")) out.insert(name);
  }
  // The set of such names found now.
  return out;
}

// Turns a strategy's text into a test-name part by upper-casing its first letter, e.g. "abc"
// becomes "Abc".
std::string strategy_name(MaterializeStrategy s) {
  // Copies the text so its first letter can be changed.
  std::string name(to_text(s));
  // Plain arithmetic on ASCII, so the text must begin with a lowercase letter.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  // The capitalised name, for gtest's parameter names.
  return name;
}

// ---------------------------------------------------------------------------------------------
// Planning

class PlanTest : public WorkspaceTest {
 protected:
  // A workspace that writes nothing: planning never looks under the root.
  Workspace mapped(std::string_view source_rel = {}, std::string_view mount = "/docs") {
    // The Virtual strategy places nothing under the root, so these plans are never affected by
    // what is on disk there.
    Workspace ws = init(MaterializeStrategy::Virtual);
    // Maps the source directory `source_rel` under the test's source tree at `mount`.
    auto summary = ws.map(SourcePath{src(source_rel)}, vp(mount));
    // EXPECT, not ASSERT: this helper returns a value, and gtest's ASSERT macros only work in void
    // functions.
    EXPECT_TRUE(summary.has_value()) << summary.error().display();
    // Returned by value, to be planned against by the test.
    return ws;
  }

  // Plans over every source root of the catalog, through the workspace's own backend and env. Only
  // the actions come back, not the plan's problems.
  static Result<Actions> plan(const Workspace& ws, bool verify_hashes = false) {
    // The same call PlanFaults makes with a faulty env, so both see the plan the same way.
    return Reconciler::full_reconcile_with_options(*ws.backend, ws.catalog, ws.catalog.source_roots(), verify_hashes,
                                                   ws.env);
  }
  // The actions of a plan that must succeed. On failure, the failure is recorded and an empty list
  // is returned, so the comparison that follows also fails.
  static Actions planned(const Workspace& ws, bool verify_hashes = false) {
    // Plans with the workspace's own backend and env.
    auto actions = plan(ws, verify_hashes);
    // Shows the plan's error when it failed.
    EXPECT_TRUE(actions.has_value()) << actions.error().display();
    // An empty list in place of a failed plan.
    return actions ? *actions : Actions{};
  }

  // The host paths of a scan of `root`, in scan order.
  static std::vector<std::string> scan_order(const std::string& root) {
    // Scans the real file system, not the test's faulty one.
    auto items = LocalBackend().scan(SourcePath{root});
    // A failed scan is recorded; the result is then empty.
    EXPECT_TRUE(items.has_value());
    // The host paths, in the order the scan gave them.
    std::vector<std::string> out;
    // Nothing is added when the scan failed.
    if (items) {
      // Only the host path of each item is kept; the metadata is not needed to order actions.
      for (const auto& [path, meta] : *items) out.push_back(path.bytes);
    }
    // The scan order of `root`, to order expected actions by.
    return out;
  }

  // `by_source` (host path -> its actions) in the scan order of `root`.
  static Actions in_scan_order(const std::string& root, const std::map<std::string, Actions>& by_source) {
    // The expected actions, built in scan order.
    Actions out;
    for (const std::string& path : scan_order(root)) {
      // Scanned paths without expected actions are skipped; a source may map to several actions,
      // kept in the given order.
      if (auto it = by_source.find(path); it != by_source.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    // Counts the actions given. If some source in `by_source` was never scanned, its actions would
    // silently drop out of the expectation, and this check catches that.
    EXPECT_EQ(out.size(), [&] {
      // The total number of actions given, over all sources.
      std::size_t n = 0;
      // Every source's actions count, whether or not it was scanned.
      for (const auto& [path, actions] : by_source) n += actions.size();
      // The count the ordered list must match.
      return n;
    }()) << "a source of the expected plan was not scanned";
    // The expected actions in the plan's order.
    return out;
  }

  // Builds the expected Add from the source's metadata as it is now, so it must be called after
  // the source's last change.
  ChangeAction add(std::string_view rel, std::string_view path) const {
    // The source path is the host path of `rel` under the test's source tree.
    return ChangeAction::add(metadata_at(src(rel)), SourcePath{src(rel)}, vp(path));
  }
  // Same rule as add(). The hash stays empty for plans made without hashing, where no hash is
  // computed.
  ChangeAction refresh(std::string_view rel, std::string_view path, std::optional<ContentHash> hash = {}) const {
    // The expected Refresh, with the hash only when one is given.
    return ChangeAction::refresh(metadata_at(src(rel)), vp(path), SourcePath{src(rel)}, hash);
  }
};

// An unchanged tree plans nothing, and recording hashes makes no later plan busier.
TEST_F(PlanTest, UnchangedSourcesPlanNothingWithOrWithoutHashes) {
  // Three files at three depths, so the hashes of nested files are recorded too.
  source_file("a.txt", "alpha");
  source_file("sub/b.txt", "beta");
  source_file("sub/deeper/c.txt", "gamma");
  // Mapped with the Virtual strategy, at /docs.
  Workspace ws = mapped();
  // Without hashes, time and size match every entry.
  EXPECT_EQ(planned(ws), Actions{});
  // The first hashing refresh records the hashes without placing anything again; then hashing
  // finds nothing either.
  auto stored = ws.refresh_with_hash_verification(true);
  // Must succeed before the hashes can be checked.
  ASSERT_TRUE(stored.has_value());
  // Zero refreshed: the missing hashes are recorded without any file being counted as placed
  // again.
  ASSERT_EQ(stored->refreshed, 0u);
  // The deepest file's hash was recorded, so nested files are hashed too.
  EXPECT_EQ(ws.catalog.find("/docs/sub/deeper/c.txt")->content_hash, sha256("gamma"));
  // With hashes, every stored hash now matches.
  EXPECT_EQ(planned(ws, true), Actions{});
  // Recording the hashes changed nothing time and size would see.
  EXPECT_EQ(planned(ws, false), Actions{});
}

// Two roots, each with one file kept, one changed and one deleted, plus one new file.
TEST_F(PlanTest, RootByRootInCatalogOrderAddsAndRefreshesBeforeRemoves) {
  // The same three files under each of the two roots.
  for (const char* r : {"a", "b"}) {
    // keep.txt never changes, so it must plan nothing.
    source_file(std::string(r) + "/keep.txt", "keep");
    // changed.txt will be rewritten after mapping.
    source_file(std::string(r) + "/changed.txt", "before");
    // old.txt will be deleted after mapping.
    source_file(std::string(r) + "/old.txt", "old");
  }
  // Virtual, so nothing is placed on disk.
  Workspace ws = init(MaterializeStrategy::Virtual);
  // Mapped b first: the plan follows the catalog's roots, not the names.
  ASSERT_TRUE(ws.map(SourcePath{src("b")}, vp("/bee")).has_value());
  // a is mapped second, so it comes second in the plan.
  ASSERT_TRUE(ws.map(SourcePath{src("a")}, vp("/ay")).has_value());
  // The same changes under both roots.
  for (const char* r : {"a", "b"}) {
    const std::string dir(r);
    // The rewrite changes both size and time.
    rewrite(src(dir + "/changed.txt"), "after, and longer");
    // Its entry must now be planned for removal.
    ASSERT_EQ(::unlink(src(dir + "/old.txt").c_str()), 0);
    // An unmapped file, to be added.
    source_file(dir + "/new.txt", "new");
  }
  Actions expected;
  // Roots in catalog order, b then a. Within each root, the refresh and the add come in scan
  // order, followed by that root's remove. keep.txt plans nothing.
  for (const auto& [dir, mount] : {std::pair{"b", "/bee"}, std::pair{"a", "/ay"}}) {
    // Owned strings, so the paths below can be joined.
    const std::string d(dir), m(mount);
    // Orders the refresh and the add by where their sources come in this root's scan.
    Actions found = in_scan_order(src(d), {{src(d + "/changed.txt"), {refresh(d + "/changed.txt", m + "/changed.txt")}},
                                           {src(d + "/new.txt"), {add(d + "/new.txt", m + "/new.txt")}}});
    // This root's refresh and add come first.
    expected.insert(expected.end(), found.begin(), found.end());
    // The remove of the deleted file comes after this root's adds and refreshes, before the next
    // root starts.
    expected.push_back(ChangeAction::remove(vp(m + "/old.txt")));
  }
  // The whole plan, root by root.
  EXPECT_EQ(planned(ws), expected);
}

// One source with two entries (the second made by cp): only the first entry's record decides.
struct MirrorCase {
  const char* name;
  int stale_entry;      // 0: none, 1: the first entry's record differs from the source, 2: the second's
  u128 mtime_shift;     // added to the stale entry's time
  std::uint64_t size_shift;  // added to the stale entry's size
  bool rewrite_source;  // the source itself changes
  bool refreshed;       // both entries are refreshed (otherwise nothing is planned)
};

// gtest calls this overload to name a case in failure messages, instead of dumping the struct's
// bytes.
void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

// Runs one MirrorCase per instance.
class PlanMirrors : public PlanTest, public ::testing::WithParamInterface<MirrorCase> {};

// Each case changes one entry's record or the source; only a change against the first entry's
// record plans anything.
TEST_P(PlanMirrors, OnlyTheFirstEntryOfASourceDecides) {
  // The case being run.
  const MirrorCase& c = GetParam();
  // One source file, mapped below.
  source_file("f.txt", "alpha");
  // Mapped at /docs.
  Workspace ws = mapped();
  // The copy sorts before the original, but comes second in the catalog.
  ASSERT_TRUE(ws.catalog.cp(vp("/docs/f.txt"), vp("/a-copy.txt")).has_value());
  // Case 0 leaves both records as mapped.
  if (c.stale_entry != 0) {
    // Picks which entry gets the stale record.
    const auto position = ws.catalog.position(c.stale_entry == 1 ? "/docs/f.txt" : "/a-copy.txt");
    // The entry must exist.
    ASSERT_TRUE(position.has_value());
    // The entry as it is now; its other fields are kept below.
    const CatalogEntry& e = ws.catalog.entries()[*position];
    // A copy of the record to make stale.
    SourceMetadata stale = e.metadata;
    // The time shift, wrapping modulo 2^128 if the sum overflows.
    stale.mtime_ns += c.mtime_shift;
    // The size shift.
    stale.size_bytes += c.size_shift;
    // Only the metadata changes. The hash, the materialized flag and the node are passed back as
    // they were.
    ws.catalog.update_entry(*position, stale, e.content_hash, e.materialized, e.node);
  }
  // The source's own change: new content, a longer size and a time one second on.
  if (c.rewrite_source) rewrite(src("f.txt"), "alpha, rewritten");
  // When a refresh is planned, both entries of the source get one, in catalog order: the original,
  // then the copy.
  const Actions expected =
      c.refreshed ? Actions{refresh("f.txt", "/docs/f.txt"), refresh("f.txt", "/a-copy.txt")} : Actions{};
  // Against a plan without hashes.
  EXPECT_EQ(planned(ws), expected);
}

// A stale second record plans nothing, while any difference against the first does. The 2^64 and
// 2^127 shifts leave the low 64 bits of the time equal, so they pass only if the comparison uses
// all 128 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanMirrors,
    ::testing::Values(MirrorCase{"NothingChanged", 0, 0, 0, false, false},
                      MirrorCase{"SecondEntryTimeDiffers", 2, kSecond, 0, false, false},
                      MirrorCase{"SecondEntrySizeDiffers", 2, 0, 7, false, false},
                      MirrorCase{"FirstEntryTimeDiffers", 1, 1, 0, false, true},
                      MirrorCase{"FirstEntrySizeDiffers", 1, 0, 1, false, true},
                      MirrorCase{"FirstEntryTimeDiffersOnlyAbove64Bits", 1, u128{1} << 64, 0, false, true},
                      MirrorCase{"FirstEntryTimeDiffersOnlyInTheTopBit", 1, u128{1} << 127, 0, false, true},
                      MirrorCase{"SourceRewritten", 0, 0, 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With hashes: the first entry's stored hash decides whether an unchanged file is refreshed.
enum class Stored { Missing, Right, Wrong };

// What the hashing plan does with both entries of the source.
enum class Planned { Nothing, Refresh, RecordHash };

// Which hash each entry holds, whether the source was rewritten keeping size and time, and what
// the hashing plan must do.
struct HashCase {
  // Names the case.
  const char* name;
  // The hash stored in the first entry and in the second.
  Stored first, second;
  // The in-place rewrite: new content, same size, old time.
  bool rewrite_in_place;  // new content of the same size, the old time put back
  // What the hashing plan must give for both entries.
  Planned planned;
};

// Names a case by its name in failure messages.
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

// Runs one HashCase per instance.
class PlanHashes : public PlanTest, public ::testing::WithParamInterface<HashCase> {};

// Which of the two entries' hashes decides when time and size already match.
TEST_P(PlanHashes, TheFirstEntrysHashDecidesForAFileWhoseRecordMatches) {
  // The case being run.
  const HashCase& c = GetParam();
  // Five bytes of content, hashed below.
  source_file("f.txt", "alpha");
  // Mapped at /docs.
  Workspace ws = mapped();
  // A second entry of the same source, later in the catalog.
  ASSERT_TRUE(ws.catalog.cp(vp("/docs/f.txt"), vp("/a-copy.txt")).has_value());
  // Right is the hash of the file's content as first written, Wrong is the hash of other content,
  // and Missing stores none.
  auto stored = [&](Stored s) -> std::optional<ContentHash> {
    // No hash stored.
    if (s == Stored::Missing) return std::nullopt;
    // The right hash or the wrong one.
    return sha256(s == Stored::Right ? "alpha" : "omega");
  };
  // Stores the first entry's hash.
  ws.catalog.set_content_hash(*ws.catalog.position("/docs/f.txt"), stored(c.first));
  // Stores the second entry's hash.
  ws.catalog.set_content_hash(*ws.catalog.position("/a-copy.txt"), stored(c.second));
  // "ALPHA" has the same five bytes of size as "alpha", and the old time is put back.
  if (c.rewrite_in_place) {
    // The record as it is before the rewrite.
    const SourceMetadata before = metadata_at(src("f.txt"));
    // Same size, other bytes.
    write_file(src("f.txt"), "ALPHA");
    // The time as it was.
    set_mtime(src("f.txt"), before.mtime_ns);
    // Asserts that the source's metadata really is unchanged, so only a hash can see the new
    // bytes.
    ASSERT_EQ(metadata_at(src("f.txt")), before);
  }
  // Read after any rewrite, so the expected hashes are of the bytes as they are now.
  const std::string content = read_file(src("f.txt"));
  // Time and size alone see no change.
  EXPECT_EQ(planned(ws, false), Actions{});
  // Empty for Planned::Nothing.
  Actions expected;
  // Refresh: both entries are placed again, carrying the new hash.
  if (c.planned == Planned::Refresh) {
    // Both entries, in catalog order.
    expected = {refresh("f.txt", "/docs/f.txt", sha256(content)), refresh("f.txt", "/a-copy.txt", sha256(content))};
  } else if (c.planned == Planned::RecordHash) {
    // UpdateHash for both entries.
    expected = {ChangeAction::update_hash(vp("/docs/f.txt"), sha256(content)),
                ChangeAction::update_hash(vp("/a-copy.txt"), sha256(content))};
  }
  // Against a plan with hashes.
  EXPECT_EQ(planned(ws, true), expected);
}

// A wrong or missing second hash never matters. A wrong first hash means the content changed, so a
// refresh. A missing first hash only records, even when the second is right. The same-size rewrite
// is caught by its hash.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanHashes,
    ::testing::Values(HashCase{"BothRight", Stored::Right, Stored::Right, false, Planned::Nothing},
                      HashCase{"OnlyTheSecondWrong", Stored::Right, Stored::Wrong, false, Planned::Nothing},
                      HashCase{"OnlyTheSecondMissing", Stored::Right, Stored::Missing, false, Planned::Nothing},
                      HashCase{"FirstWrong", Stored::Wrong, Stored::Right, false, Planned::Refresh},
                      HashCase{"FirstMissing", Stored::Missing, Stored::Right, false, Planned::RecordHash},
                      HashCase{"BothMissing", Stored::Missing, Stored::Missing, false, Planned::RecordHash},
                      HashCase{"ContentRewrittenKeepingSizeAndTime", Stored::Right, Stored::Right, true,
                               Planned::Refresh}),
    [](const auto& info) { return std::string(info.param.name); });

// A hash is computed, and carried, only when the plan verifies hashes.
TEST_F(PlanTest, ARefreshCarriesAHashExactlyWhenOneWasComputed) {
  // One file, mapped.
  source_file("f.txt", "alpha");
  // Mapped at /docs.
  Workspace ws = mapped();
  // The rewrite changes size and time, so time and size see it.
  rewrite(src("f.txt"), "alpha, and more");
  // Found without hashing, and carrying no hash.
  EXPECT_EQ(planned(ws, false), (Actions{refresh("f.txt", "/docs/f.txt")}));
  // With hashes, the same refresh carries the hash of the new content.
  EXPECT_EQ(planned(ws, true), (Actions{refresh("f.txt", "/docs/f.txt", sha256("alpha, and more"))}));
}

// Hashes many files, and checks that the plan still comes out in scan order.
TEST_F(PlanTest, ManyFilesAreHashedOnSeveralThreadsAndPlannedInScanOrder) {
  // Three hundred files.
  constexpr int kFiles = 300;
  // Fifty files a directory, d0 to d5. For example, i = 299 gives "d5/f299".
  auto rel = [](int i) { return "d" + std::to_string(i / 50) + "/f" + std::to_string(i); };
  // Each file's content names its number.
  for (int i = 0; i < kFiles; ++i) source_file(rel(i), "content " + std::to_string(i));
  // Mapped at /docs.
  Workspace ws = mapped();
  // Records every hash, so that later only a content change can plan a refresh.
  auto stored = ws.refresh_with_hash_verification(true);
  // The recording refresh must succeed.
  ASSERT_TRUE(stored.has_value());
  // Recording places nothing again.
  ASSERT_EQ(stored->refreshed, 0u);
  // Every seventh file gets new content of the same size, its old time put back.
  std::map<std::string, Actions> expected;
  // i = 0, 7, …, 294: 43 files. Upper-casing keeps each size, since "content N" and "CONTENT N"
  // have the same length.
  for (int i = 0; i < kFiles; i += 7) {
    // The host path of file i.
    const std::string path = src(rel(i));
    // The record before the rewrite.
    const SourceMetadata before = metadata_at(path);
    // Upper case, same size.
    const std::string content = "CONTENT " + std::to_string(i);
    // New bytes.
    write_file(path, content);
    // The old time is put back, so only the hash sees the change.
    set_mtime(path, before.mtime_ns);
    // Each such file gets one refresh carrying the new content's hash.
    expected[path] = {refresh(rel(i), "/docs/" + rel(i), sha256(content))};
  }
  // Whichever thread hashed a file, the actions come in scan order.
  EXPECT_EQ(planned(ws, true), in_scan_order(src(), expected));

  // A file that cannot be read fails the whole plan, whichever thread hashed it.
  FaultyFileSystem faulty;
  // Reads of the last file, d5/f299, fail with EIO.
  faulty.fail_always(FsOp::Read, EIO, "/d5/f299");
  // A backend that reads through the faulty file system.
  const LocalBackend backend(faulty.env());
  // The same plan, through the faulty backend and env.
  auto failed = Reconciler::full_reconcile_with_options(backend, ws.catalog, ws.catalog.source_roots(), true,
                                                        faulty.env());
  // The plan fails as a whole.
  ASSERT_FALSE(failed.has_value());
  // The error keeps the errno of the failed read.
  EXPECT_EQ(failed.error().os_errno(), EIO);
  // rfind(x, 0) == 0 tests that the payload starts with "cannot hash", the quoted source path and
  // ": ".
  EXPECT_EQ(failed.error().payload().rfind("cannot hash " + quoted(src("d5/f299")) + ": ", 0), 0u)
      << failed.error().payload();
}

// A mount and the virtual path a new file at the source's top must get under it.
struct MountCase {
  // The gtest name of the case.
  const char* name;
  // Where the root is mapped.
  const char* mount;
  // The virtual path new.txt must get.
  const char* expected;
};

// Failure messages name the case by its mount.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.mount; }

// Runs one MountCase per instance.
class PlanNewFile : public PlanTest, public ::testing::WithParamInterface<MountCase> {};

// A new file's path is the mount joined with the file's path under the root.
TEST_P(PlanNewFile, TakesItsPathUnderTheMountOfItsRoot) {
  // An existing file, so the root is mapped with an entry of its own.
  source_file("old.txt", "old");
  // Mapped at the case's mount.
  Workspace ws = mapped({}, GetParam().mount);
  // Created after mapping, so it has no entry.
  source_file("new.txt", "new");
  // Only the new file is planned; old.txt is unchanged.
  EXPECT_EQ(planned(ws), (Actions{add("new.txt", GetParam().expected)}));
}

// The "/" mount must give "/new.txt", not "//new.txt".
INSTANTIATE_TEST_SUITE_P(Mounts, PlanNewFile,
                         ::testing::Values(MountCase{"Docs", "/docs", "/docs/new.txt"},
                                           MountCase{"Root", "/", "/new.txt"},
                                           MountCase{"Deep", "/a/b", "/a/b/new.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// As map makes them: a new directory is an entry of its own, added before what it holds, an empty
// one too.
TEST_F(PlanTest, ANewDirectoryIsAddedBeforeItsFilesAsMapWouldAddIt) {
  // An existing file, so the mapping is not empty.
  source_file("old.txt", "old");
  // Mapped at /docs.
  Workspace ws = mapped();
  // A new directory with a file.
  source_file("fresh/y.txt", "y");
  // A nested directory with a file.
  source_file("fresh/sub/x.txt", "x");
  // An empty new directory is added too, with nothing under it.
  ASSERT_TRUE(std::filesystem::create_directories(src("fresh/empty")));
  // Every new directory and file is its own Add, in scan order.
  EXPECT_EQ(planned(ws), in_scan_order(src(), {{src("fresh"), {add("fresh", "/docs/fresh")}},
                                               {src("fresh/y.txt"), {add("fresh/y.txt", "/docs/fresh/y.txt")}},
                                               {src("fresh/sub"), {add("fresh/sub", "/docs/fresh/sub")}},
                                               {src("fresh/sub/x.txt"), {add("fresh/sub/x.txt", "/docs/fresh/sub/x.txt")}},
                                               {src("fresh/empty"), {add("fresh/empty", "/docs/fresh/empty")}}}));
  // The real scan order of the source tree.
  const auto order = scan_order(src());
  // The index of a source in the scan order.
  const auto at = [&](std::string_view rel) { return std::ranges::find(order, src(rel)) - order.begin(); };
  // Checks pre-order directly, independent of in_scan_order: a directory is added before a
  // directory in it.
  EXPECT_LT(at("fresh"), at("fresh/sub"));
  // And that directory before the file in it.
  EXPECT_LT(at("fresh/sub"), at("fresh/sub/x.txt"));
}

// A directory entry already at the place (made by mkdir) holds it: the new source directory is
// not added over it, and what it holds still is.
TEST_F(PlanTest, ANewDirectoryWhosePlaceADirectoryEntryHoldsIsNotAdded) {
  // An existing file, so the mapping is not empty.
  source_file("old.txt", "old");
  // Mapped at /docs.
  Workspace ws = mapped();
  // mkdir makes a directory entry at /docs/fresh with no source of its own.
  ASSERT_TRUE(ws.mkdir(vp("/docs/fresh")).has_value());
  // A new source directory at the same place, holding a file.
  source_file("fresh/y.txt", "y");
  // Only the file is added. The existing directory entry at the place stands in for the new source
  // directory.
  EXPECT_EQ(planned(ws), (Actions{add("fresh/y.txt", "/docs/fresh/y.txt")}));
}

// The removals of a deleted directory follow catalog order, not path order.
TEST_F(PlanTest, ADeletedDirectoryRemovesItsEntryAndEveryEntryBelowInCatalogOrder) {
  // Kept throughout, so it plans nothing.
  source_file("keep.txt", "keep");
  // A directory with one file.
  source_file("d/z.txt", "z");
  // Mapped at /docs.
  Workspace ws = mapped();
  // d/a.txt joins later, so the catalog holds it after d/z.txt.
  source_file("d/a.txt", "a");
  // Exactly one entry is added.
  ASSERT_EQ(ws.refresh().value().added, 1u);
  // The virtual paths in catalog order.
  std::vector<std::string> order;
  // Walks the catalog in its own order.
  for (const auto& e : ws.catalog.entries()) order.push_back(e.virtual_path.text());
  // Confirms d/a.txt comes last in the catalog although it sorts before d/z.txt.
  ASSERT_EQ(order.back(), "/docs/d/a.txt");
  // Deletes the directory and both its files.
  std::filesystem::remove_all(src("d"));
  // The directory first, then z.txt, then a.txt, as the catalog holds them.
  EXPECT_EQ(planned(ws), (Actions{ChangeAction::remove(vp("/docs/d")), ChangeAction::remove(vp("/docs/d/z.txt")),
                                  ChangeAction::remove(vp("/docs/d/a.txt"))}));
}

// A source that changed kind is a new source: the old entry goes, what is there now comes.
TEST_F(PlanTest, AFileThatBecameADirectoryIsRemovedAndItsFilesAreAdded) {
  // A file source, mapped.
  source_file("f", "a file");
  // Mapped at /docs.
  Workspace ws = mapped();
  // The file goes.
  ASSERT_EQ(::unlink(src("f").c_str()), 0);
  // And a directory of the same name comes, holding a file.
  source_file("f/inner.txt", "inside");
  // The adds of the new directory and its file come first, then the remove of the old file entry
  // at the same path /docs/f.
  EXPECT_EQ(planned(ws), (Actions{add("f", "/docs/f"), add("f/inner.txt", "/docs/f/inner.txt"),
                                  ChangeAction::remove(vp("/docs/f"))}));
}

// A directory with two files, mapped.
TEST_F(PlanTest, ADirectoryThatBecameAFileIsRemovedWithItsEntriesAndTheFileAdded) {
  source_file("d/x.txt", "x");
  // The directory's second file.
  source_file("d/y.txt", "y");
  // Mapped at /docs.
  Workspace ws = mapped();
  // The directory goes.
  std::filesystem::remove_all(src("d"));
  // And a file of the same name comes.
  source_file("d", "a file now");
  // The add of the new file comes first, then the removes of the old directory and each entry
  // below it, in catalog order.
  EXPECT_EQ(planned(ws), (Actions{add("d", "/docs/d"), ChangeAction::remove(vp("/docs/d")),
                                  ChangeAction::remove(vp("/docs/d/x.txt")), ChangeAction::remove(vp("/docs/d/y.txt"))}));
}

// A root that cannot be looked at is away, not empty: nothing of it is removed, and the plan tells.
struct AwayCase {
  const char* name;
  int os_errno;         // the status of the root fails with it (0: the root is deleted for real)
  const char* message;  // the problem's text, before the root's path
};

// Names a case by its name in failure messages.
void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

// Runs one AwayCase per instance.
class PlanAwayRoot : public PlanTest, public ::testing::WithParamInterface<AwayCase> {};

// An away root stays as it is, while the other root is planned as usual.
TEST_P(PlanAwayRoot, KeepsItsEntriesAndIsAProblemOfThePlan) {
  // The case being run.
  const AwayCase& c = GetParam();
  // A root with files at two depths.
  source_file("gone/f.txt", "f");
  // The nested file, to check that nothing deeper is removed either.
  source_file("gone/sub/g.txt", "g");
  // Another root, which stays readable.
  source_file("kept/k.txt", "k");
  // Virtual, so nothing is placed on disk.
  Workspace ws = init(MaterializeStrategy::Virtual);
  // The root that will be away.
  ASSERT_TRUE(ws.map(SourcePath{src("gone")}, vp("/gone")).has_value());
  // The root that stays.
  ASSERT_TRUE(ws.map(SourcePath{src("kept")}, vp("/kept")).has_value());
  // A new file under the root that stays, so its plan is not empty.
  source_file("kept/new.txt", "new");
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // errno 0 deletes the root for real. Any other value keeps it, and makes each status call naming
  // "/gone" fail with that errno.
  if (c.os_errno == 0) {
    // Really gone.
    std::filesystem::remove_all(src("gone"));
  } else {
    // Still there, but its status fails every time.
    faulty.fail_always(FsOp::Stat, c.os_errno, "/gone");
  }
  // The backend reads through the faulty file system.
  const LocalBackend backend(faulty.env());
  // Reconciler::plan gives a Plan with actions and problems. The actions of the away root are
  // empty, not removals.
  auto plan = Reconciler::plan(backend, ws.catalog, ws.catalog.source_roots(), false, faulty.env());
  // The plan as a whole succeeds.
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  // The other root is planned as usual.
  EXPECT_EQ(plan->actions, (Actions{add("kept/new.txt", "/kept/new.txt")}));
  // Exactly one problem.
  ASSERT_EQ(plan->problems.size(), 1u);
  // Keyed at the root's mount.
  EXPECT_EQ(plan->problems[0].first, vp("/gone"));
  // The payload starts with the case's message followed by the root's host path.
  EXPECT_EQ(plan->problems[0].second.payload().rfind(c.message + src("gone"), 0), 0u)
      << plan->problems[0].second.payload();
}

// ENOTDIR counts as missing, like a deleted root. EACCES is reported as unreadable.
INSTANTIATE_TEST_SUITE_P(Cases, PlanAwayRoot,
                         ::testing::Values(AwayCase{"Deleted", 0, "source root missing: "},
                                           AwayCase{"NotADirectoryOnTheWay", ENOTDIR, "source root missing: "},
                                           AwayCase{"Unreadable", EACCES, "source root unreadable: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name the workspace cannot hold is never planned; it is a problem of the plan, named once at
// the topmost node that has it, and the rest is planned as usual.
TEST_F(PlanTest, NamesTheWorkspaceCannotHoldAreReportedNotPlanned) {
  // An existing file, so the mapping is not empty.
  source_file("old.txt", "old");
  // Mapped at /docs.
  Workspace ws = mapped();
  // A backslash in a file name.
  source_file("back\\slash.txt", "b");
  // A backslash in a directory name. The problem must name the directory, not inner.txt below it.
  source_file("dir\\name/inner.txt", "i");
  // Bytes that are not valid UTF-8 in a directory name, with a file two levels below it.
  source_file("bad\xff/deeper/x.txt", "x");
  // A file name that is not valid UTF-8.
  source_file("not-utf8-\xc3\x28.txt", "n");
  // The one valid new file.
  source_file("plain.txt", "p");
  // Only the valid new file is planned.
  EXPECT_EQ(planned(ws), (Actions{add("plain.txt", "/docs/plain.txt")}));
  // Planned again, to read the problems as well.
  auto plan = Reconciler::plan(*ws.backend, ws.catalog, ws.catalog.source_roots(), false, ws.env);
  // The plan still succeeds.
  ASSERT_TRUE(plan.has_value());
  // Payload to mount, so the order of problems does not matter.
  std::map<std::string, std::string> problems;
  // Every problem.
  for (const auto& [path, error] : plan->problems) {
    // Every problem sits at the root's mount.
    EXPECT_EQ(path, vp("/docs"));
    // Each problem is an InvalidPath error.
    EXPECT_EQ(error.kind(), ErrorKind::InvalidPath);
    // Keyed by payload.
    problems[error.payload()] = path.text();
  }
  // The reason for a name holding a backslash.
  const std::string backslash = ": a name holding a backslash cannot be a virtual path";
  // The reason for a name that is not UTF-8.
  const std::string utf8 = ": its name is not valid UTF-8";
  // Four problems, one for each topmost bad name. Nothing below dir\name or bad\xff is named
  // again.
  EXPECT_EQ(problems, (std::map<std::string, std::string>{
                          {"cannot map " + quoted(src("back\\slash.txt")) + backslash, "/docs"},
                          {"cannot map " + quoted(src("dir\\name")) + backslash, "/docs"},
                          {"cannot map " + quoted(src("bad\xff")) + utf8, "/docs"},
                          {"cannot map " + quoted(src("not-utf8-\xc3\x28.txt")) + utf8, "/docs"}}));
}

// A fault while planning: the whole plan fails (or, where nothing should be read, never meets it).
struct PlanFault {
  const char* name;
  FsOp op;
  const char* target;  // a name the failing call acts on
  bool verify_hashes;
  bool fails;
};

// Names a case by its name in failure messages.
void PrintTo(const PlanFault& c, std::ostream* os) { *os << c.name; }

// Runs one PlanFault per instance.
class PlanFaults : public PlanTest, public ::testing::WithParamInterface<PlanFault> {};

// A fault met anywhere fails the whole plan, with no actions of the roots before it.
TEST_P(PlanFaults, FailTheWholePlanOrAreNeverMet) {
  // The case being run.
  const PlanFault& c = GetParam();
  // A file with an entry in the first root.
  source_file("first/hashed-one.txt", "one");
  // A file with an entry in the second root.
  source_file("second/listed-two.txt", "two");
  // Virtual, so nothing is placed on disk.
  Workspace ws = init(MaterializeStrategy::Virtual);
  // Catalog order: first, then second.
  ASSERT_TRUE(ws.map(SourcePath{src("first")}, vp("/first")).has_value());
  // Mapped second.
  ASSERT_TRUE(ws.map(SourcePath{src("second")}, vp("/second")).has_value());
  // The first root has work to plan, so a partial plan would show.
  source_file("first/brand-new.txt", "new");
  // The second root gets one too.
  source_file("second/also-new.txt", "new");
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // Every call of the case's op naming its target fails with EIO.
  faulty.fail_always(c.op, EIO, c.target);
  // The backend reads through the faulty file system.
  const LocalBackend backend(faulty.env());
  // The plan, made through the faulty file system.
  auto actions = Reconciler::full_reconcile_with_options(backend, ws.catalog, ws.catalog.source_roots(),
                                                         c.verify_hashes, faulty.env());
  if (c.fails) {
    // Prints the actions when the plan succeeded where it should have failed.
    ASSERT_FALSE(actions.has_value()) << ::testing::PrintToString(*actions);
    // The failure is an IO error.
    EXPECT_EQ(actions.error().kind(), ErrorKind::IoError);
    // It keeps the injected errno.
    EXPECT_EQ(actions.error().os_errno(), EIO);
  } else {
    // Shows the error if the plan failed where the fault should never have been met.
    ASSERT_TRUE(actions.has_value()) << actions.error().display();
    // No fault was injected at all: the call never happened.
    EXPECT_EQ(faulty.injected(), 0);
    // The same plan as through the real file system.
    EXPECT_EQ(*actions, planned(ws, c.verify_hashes));
    // Without hashes, the two adds. With hashes, the two files that had entries gain an action
    // each, found by hashing, beside the two adds.
    EXPECT_EQ(actions->size(), c.verify_hashes ? 4u : 2u);  // the adds, and with hashes the refreshes
  }
}

// A failed scan of the second root fails the plan even though the first root planned fine. Failing
// reads or opens of a file with an entry fail a hashing plan. With no hashing no Read is met at
// all, and a new file is never hashed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanFaults,
    ::testing::Values(PlanFault{"ScanOfTheSecondRootFails", FsOp::StatAt, "listed-two", false, true},
                      PlanFault{"HashingAFileWithEntriesFails", FsOp::Read, "hashed-one", true, true},
                      PlanFault{"OpeningAFileToHashFails", FsOp::Open, "hashed-one", true, true},
                      PlanFault{"NoFileIsReadWithoutHashes", FsOp::Read, "", false, false},
                      PlanFault{"ANewFileIsNotHashed", FsOp::Read, "brand-new", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A source path and the virtual path it must map to, or none.
struct SourceCase {
  // The source path looked up.
  const char* source;
  // The virtual path expected, or nullopt for none.
  std::optional<std::string> expected;
};

// Failure messages name a case by its source path.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.source; }

// Plain parameterised test: no workspace is needed, only a catalog.
class SourceToVirtual : public ::testing::TestWithParam<SourceCase> {};

// The first mapped root that holds a source decides its virtual path.
TEST_P(SourceToVirtual, UnderTheFirstRootThatHoldsTheSource) {
  // Only source roots are set.
  Manifest m;
  // Four roots. /s/dup is mapped twice, so the first of them must win.
  for (const auto& [source, mount] : {std::pair{"/s/one", "/m1"}, std::pair{"/s/two", "/"},
                                      std::pair{"/s/dup", "/first"}, std::pair{"/s/dup", "/second"}}) {
    // Each root with its mount.
    m.source_roots.push_back(SourceRoot{SourcePath{source}, *VirtualPath::make(std::string_view(mount)), true});
  }
  // A catalog of these roots, with /ws as the workspace root.
  const Catalog catalog = Catalog::from_manifest(m, "/ws");
  // The virtual path of the case's source, if any.
  auto found = Reconciler::source_to_virtual(catalog, SourcePath{GetParam().source});
  // Found exactly when expected; the message shows what was found.
  ASSERT_EQ(found.has_value(), GetParam().expected.has_value()) << (found ? found->text() : "nothing");
  // Only when found.
  if (found) {
    // Compared as text.
    EXPECT_EQ(found->text(), *GetParam().expected);
  }
}

// "/s//one/./a" is taken as /s/one/a. "/s/onex" does not lie under /s/one, since components are
// compared. The "/" mount gives "/x". A backslash anywhere under the root maps to nothing.
INSTANTIATE_TEST_SUITE_P(Paths, SourceToVirtual,
                         ::testing::Values(SourceCase{"/s/one/a/b.txt", "/m1/a/b.txt"},
                                           SourceCase{"/s/one", "/m1"},
                                           SourceCase{"/s//one/./a", "/m1/a"},
                                           SourceCase{"/s/two/x", "/x"},
                                           SourceCase{"/s/dup/f", "/first/f"},
                                           SourceCase{"/s/onex/f", std::nullopt},
                                           SourceCase{"/s/other/f", std::nullopt},
                                           SourceCase{"/s/one/back\\slash", std::nullopt},
                                           SourceCase{"/s/one/dir\\x/f", std::nullopt},
                                           SourceCase{"/s/two/..\\..\\etc", std::nullopt}));

// ---------------------------------------------------------------------------------------------
// Normalising and checking a plan

// Sources: f.txt mapped at /docs/f.txt and copied to /a-copy.txt, other.txt at /docs/other.txt,
// and new.txt, new2.txt that no entry mirrors.
class ApplyTest : public WorkspaceTest {
 public:
  using WorkspaceTest::src;

  // Reflink by default, so entries are placed on disk. `env` may route the file system through
  // faults.
  Workspace prepared(MaterializeStrategy strategy = MaterializeStrategy::Reflink, Env env = {}) {
    // A file to be mapped and then copied.
    source_file("f.txt", "f");
    // A second mapped file.
    source_file("other.txt", "other");
    // A directory with a file.
    source_file("d/x.txt", "x");
    // A workspace with the given strategy and env.
    Workspace ws = init(strategy, std::move(env));
    // The whole source tree at /docs.
    EXPECT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
    // A second entry of f.txt's source, after it in the catalog.
    EXPECT_TRUE(ws.cp(vp("/docs/f.txt"), vp("/a-copy.txt")).has_value());
    // Created after mapping, so no entry mirrors it.
    source_file("new.txt", "new");
    // Another source without an entry.
    source_file("new2.txt", "new 2");
    // The prepared workspace.
    return ws;
  }
  // Built with the source's current metadata, as a plan would be.
  ChangeAction add(std::string_view rel, std::string_view path) const {
    // An Add of the host path of `rel`.
    return ChangeAction::add(metadata_at(src(rel)), SourcePath{src(rel)}, vp(path));
  }
  // A Refresh with no hash.
  ChangeAction refresh(std::string_view rel, std::string_view path) const {
    // The Refresh, with no hash.
    return ChangeAction::refresh(metadata_at(src(rel)), vp(path), SourcePath{src(rel)}, std::nullopt);
  }
  // An Add whose source never existed, with empty metadata.
  ChangeAction add_gone(std::string_view path) const {
    // The source was never created.
    return ChangeAction::add(SourceMetadata{}, SourcePath{src("never-there.txt")}, vp(path));
  }
  // A Refresh whose source never existed.
  ChangeAction refresh_gone(std::string_view path) const {
    // With empty metadata and no hash.
    return ChangeAction::refresh(SourceMetadata{}, vp(path), SourcePath{src("never-there.txt")}, std::nullopt);
  }
};

// Actions are made by functions of the fixture, since they need its source paths and current
// metadata.
struct NormalizeCase {
  // Names the case.
  const char* name;
  // Makes the actions given to normalisation.
  Actions (*input)(const ApplyTest&);
  // Makes the actions it must return.
  Actions (*expected)(const ApplyTest&);
};

// Names a case by its name in failure messages.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

// Runs one NormalizeCase per instance.
class Normalize : public ApplyTest, public ::testing::WithParamInterface<NormalizeCase> {};

// Normalisation replaces rather than removing and adding again.
TEST_P(Normalize, ReplacesRatherThanRemovingAndAddingAgain) {
  // Virtual, since nothing is applied.
  Workspace ws = prepared(MaterializeStrategy::Virtual);
  // Normalised against the catalog, with the backend to look at sources.
  EXPECT_EQ(Reconciler::normalize_replacement_actions(ws.catalog, GetParam().input(*this), *ws.backend),
            GetParam().expected(*this));
}

// A fixed hash whose value no test compares with any content; it is passed through unchanged.
const ContentHash kSomeHash = [] {
  // Starts zeroed.
  ContentHash h{};
  // Every byte the same.
  h.fill(0x5a);
  // The fixed hash.
  return h;
}();

// An Add of an already mirrored source, at a new path, becomes a Refresh of each of its entries,
// and the Removes of those entries drop out. A Remove of a path that is added or refreshed drops
// out. Actions of sources that no longer exist drop out without cancelling the Removes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(
        NormalizeCase{"AnAddOfAMirroredSourceRefreshesEachEntryAndItsRemovesGo",
                      [](const ApplyTest& t) {
                        // The Add of f.txt at /elsewhere.txt, between the Removes of its two
                        // entries.
                        return Actions{ChangeAction::remove(vpath("/docs/f.txt")), t.add("f.txt", "/elsewhere.txt"),
                                       ChangeAction::remove(vpath("/a-copy.txt")),
                                       ChangeAction::remove(vpath("/docs/other.txt")),
                                       ChangeAction::update_hash(vpath("/docs/f.txt"), kSomeHash)};
                      },
                      [](const ApplyTest& t) {
                        // Both entries of f.txt refreshed, in catalog order. The other Remove and
                        // the UpdateHash stay.
                        return Actions{t.refresh("f.txt", "/docs/f.txt"), t.refresh("f.txt", "/a-copy.txt"),
                                       ChangeAction::remove(vpath("/docs/other.txt")),
                                       ChangeAction::update_hash(vpath("/docs/f.txt"), kSomeHash)};
                      }},
        NormalizeCase{"AnAddOfANewSourceStaysAndARemoveOfItsPathGoes",
                      [](const ApplyTest& t) {
                        // The Add of a source no entry mirrors, after a Remove of its path.
                        return Actions{ChangeAction::remove(vpath("/docs/new.txt")), t.add("new.txt", "/docs/new.txt")};
                      },
                      [](const ApplyTest& t) { return Actions{t.add("new.txt", "/docs/new.txt")}; }},
        NormalizeCase{"ARefreshKeepsItsPathFromRemoval",
                      [](const ApplyTest& t) {
                        // A Refresh followed by a Remove of the same path.
                        return Actions{t.refresh("other.txt", "/docs/other.txt"),
                                       ChangeAction::remove(vpath("/docs/other.txt"))};
                      },
                      [](const ApplyTest& t) { return Actions{t.refresh("other.txt", "/docs/other.txt")}; }},
        NormalizeCase{"ActionsOfSourcesThatNoLongerExistGoAndReplaceNothing",
                      [](const ApplyTest& t) {
                        // A Refresh and an Add of sources that never existed, then Removes of both
                        // paths.
                        return Actions{t.refresh_gone("/docs/f.txt"), t.add_gone("/docs/other.txt"),
                                       ChangeAction::remove(vpath("/docs/f.txt")),
                                       ChangeAction::remove(vpath("/docs/other.txt"))};
                      },
                      [](const ApplyTest&) {
                        // Only the two Removes stay.
                        return Actions{ChangeAction::remove(vpath("/docs/f.txt")),
                                       ChangeAction::remove(vpath("/docs/other.txt"))};
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

using Problems = std::vector<std::pair<VirtualPath, Error>>;

// Actions that must be refused, and the problems they must give.
struct ValidateCase {
  // Names the case.
  const char* name;
  // Makes the actions checked.
  Actions (*actions)(const ApplyTest&);
  // Makes the problems expected, in order.
  Problems (*expected)(const ApplyTest&);
};

// Names a case by its name in failure messages.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// Checks each case through both doors.
class Validate : public ApplyTest, public ::testing::WithParamInterface<ValidateCase> {
 protected:
  // Through either door: a list from outside (checked when applied), or a plan (checked when made).
  void expect_problems_and_nothing_applied(bool planned) {
    // Reflink, so anything applied would show on disk.
    Workspace ws = prepared();
    // The tree before, with inodes.
    const Tree before = tree_of(root());
    // The catalog before.
    const Catalog catalog_before = ws.catalog;
    {
      // A unit to apply inside.
      auto unit = Unit::begin(ws.unit_ground());
      // The unit must begin.
      ASSERT_TRUE(unit.has_value()) << unit.error().display();
      // What the apply reports.
      ReconcileSummary summary;
      // Through a plan: the problems must be found when the plan is made ready, before any apply.
      if (planned) {
        // A plan of the case's actions.
        Plan plan;
        // The actions as a plan would hold them.
        plan.actions = GetParam().actions(*this);
        // nullptr: no index of the whole catalog is given.
        Reconciler::planning::ready_to_apply(ws.catalog, nullptr, plan);
        // The problems are listed when the plan is made ready.
        EXPECT_EQ(plan.unappliable, GetParam().expected(*this));
        // Applies the plan.
        summary = Reconciler::apply_plan(ws.catalog, ws.materializer, plan, *unit);
      } else {
        // A list from outside is checked by the apply itself.
        summary = Reconciler::apply_actions(ws.catalog, ws.materializer, GetParam().actions(*this), *unit);
      }
      // Every problem, in action order, through either door.
      EXPECT_EQ(summary.errors, GetParam().expected(*this));
      // Nothing is counted as applied.
      EXPECT_EQ(summary.added + summary.refreshed + summary.removed, 0u);
      // Not interrupted.
      EXPECT_FALSE(summary.interrupted);
      // The catalog is unchanged while the unit is still open.
      EXPECT_EQ(ws.catalog, catalog_before) << "a problem was found, yet the catalog changed";
      // The disk, inodes included, is unchanged while the unit is still open.
      EXPECT_EQ(tree_of(root()), before) << "a problem was found, yet the disk changed";
    }
    // The unit has ended without a commit; the catalog is still unchanged.
    EXPECT_EQ(ws.catalog, catalog_before);
    // No trash or journal is left.
    EXPECT_TRUE(metadata_is_clean(root()));
  }
};

// Through apply_actions.
TEST_P(Validate, ReportsEveryProblemAndAppliesNothing) { expect_problems_and_nothing_applied(false); }
// Through ready_to_apply and apply_plan.
TEST_P(Validate, APlanFindsEveryProblemWhenMadeAndAppliesNothing) { expect_problems_and_nothing_applied(true); }

// An Add onto an existing entry, including the relative form "docs/f.txt", is refused with
// already_exists. Two Adds onto one path give one problem. An action on a path without an entry is
// refused with not_found. In the last case even the valid Add is not applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(
        ValidateCase{"AddOntoAnEntry",
                     [](const ApplyTest& t) { return Actions{t.add("new.txt", "/docs/f.txt")}; },
                     [](const ApplyTest&) {
                       // The problem is keyed at the path given.
                       return Problems{{vpath("/docs/f.txt"), Error::already_exists("/docs/f.txt")}};
                     }},
        ValidateCase{"AddOntoTheOtherFormOfAnEntrysPath",
                     [](const ApplyTest& t) { return Actions{t.add("new.txt", "docs/f.txt")}; },
                     [](const ApplyTest&) {
                       // The problem keeps the form given.
                       return Problems{{vpath("docs/f.txt"), Error::already_exists("docs/f.txt")}};
                     }},
        ValidateCase{"TwoAddsOntoOnePath",
                     [](const ApplyTest& t) {
                       // Two Adds onto one new path.
                       return Actions{t.add("new.txt", "/docs/n.txt"), t.add("new2.txt", "/docs/n.txt")};
                     },
                     [](const ApplyTest&) {
                       // A single problem for the path.
                       return Problems{{vpath("/docs/n.txt"), Error::already_exists("/docs/n.txt")}};
                     }},
        ValidateCase{"RemoveWithoutEntry",
                     [](const ApplyTest&) { return Actions{ChangeAction::remove(vpath("/nope"))}; },
                     [](const ApplyTest&) { return Problems{{vpath("/nope"), Error::not_found("/nope")}}; }},
        ValidateCase{"RefreshWithoutEntry",
                     [](const ApplyTest& t) { return Actions{t.refresh("new.txt", "/nope")}; },
                     [](const ApplyTest&) { return Problems{{vpath("/nope"), Error::not_found("/nope")}}; }},
        ValidateCase{"UpdateHashWithoutEntry",
                     [](const ApplyTest&) { return Actions{ChangeAction::update_hash(vpath("/nope"), kSomeHash)}; },
                     [](const ApplyTest&) { return Problems{{vpath("/nope"), Error::not_found("/nope")}}; }},
        ValidateCase{"EveryProblemInOrderBesideAValidAction",
                     [](const ApplyTest& t) {
                       // The valid Add first, then three refused actions.
                       return Actions{t.add("new.txt", "/docs/placed-if-applied.txt"), ChangeAction::remove(vpath("/x")),
                                      t.add("new2.txt", "/docs/other.txt"),
                                      ChangeAction::update_hash(vpath("/y"), kSomeHash)};
                     },
                     [](const ApplyTest&) {
                       // The problems in action order; the valid Add gives none.
                       return Problems{{vpath("/x"), Error::not_found("/x")},
                                       {vpath("/docs/other.txt"), Error::already_exists("/docs/other.txt")},
                                       {vpath("/y"), Error::not_found("/y")}};
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A source that disappears after normalisation fails the whole apply, and nothing changes.
TEST_F(ApplyTest, ASourceGoneAfterNormalisingIsReportedAndNothingIsApplied) {
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // Reflink, through the faulty file system.
  Workspace ws = prepared(MaterializeStrategy::Reflink, faulty.env());
  // other.txt is rewritten, so its Refresh is a real change that would show if applied.
  rewrite(src("other.txt"), "other, rewritten");
  // The tree before, with inodes.
  const Tree before = tree_of(root());
  // The catalog before.
  const Catalog catalog_before = ws.catalog;
  // The saved manifest before.
  const Manifest manifest_before = saved(ws);
  // Clears what preparing did to the faulty file system's counts, so the nth call below counts
  // from here.
  faulty.reset();
  // new.txt goes just after the normalising found it still there.
  faulty.before_nth(FsOp::Stat, 2, [this] { ASSERT_EQ(::unlink(src("new.txt").c_str()), 0); }, "new.txt");
  {
    // A unit to apply inside.
    auto unit = Unit::begin(ws.unit_ground());
    // The unit must begin.
    ASSERT_TRUE(unit.has_value()) << unit.error().display();
    // A valid Add and a valid Refresh.
    ReconcileSummary summary = Reconciler::apply_actions(
        ws.catalog, ws.materializer, {add("new.txt", "/docs/new.txt"), refresh("other.txt", "/docs/other.txt")}, *unit);
    // One problem, keyed at the Add's path, with ENOENT. The Refresh of other.txt is not applied
    // either.
    EXPECT_EQ(summary.errors,
              (Problems{{vp("/docs/new.txt"),
                         Error::io_message("source " + src("new.txt") + " disappeared before apply", ENOENT)}}));
    // Nothing counted as applied.
    EXPECT_EQ(summary.added + summary.refreshed + summary.removed, 0u);
    // Unchanged while the unit is open.
    EXPECT_EQ(ws.catalog, catalog_before);
  }
  // Still unchanged once the unit has ended without a commit.
  EXPECT_EQ(ws.catalog, catalog_before);
  // The saved manifest is unchanged.
  EXPECT_EQ(saved(ws), manifest_before);
  // The disk is unchanged, inodes included.
  EXPECT_EQ(tree_of(root()), before);
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
}

// Apply order is not list order: Removes go last.
TEST_F(ApplyTest, RemovalsComeAfterEverythingElse) {
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // Reflink, through the faulty file system.
  Workspace ws = prepared(MaterializeStrategy::Reflink, faulty.env());
  // The order in which the hooks below fire.
  std::vector<std::string> seen;
  // Clears what preparing did to the counts.
  faulty.reset();
  // Each hook records the first call that touches its action's file: the rename of other.txt for
  // the Remove, the opens of the sources for the Add and the Refresh.
  faulty.before_nth(FsOp::RenameAt, 1, [&] { seen.push_back("remove other.txt"); }, "other.txt");
  // The first open of new.txt.
  faulty.before_nth(FsOp::Open, 1, [&] { seen.push_back("add new.txt"); }, "new.txt");
  // The first open of f.txt.
  faulty.before_nth(FsOp::Open, 1, [&] { seen.push_back("refresh f.txt"); }, "f.txt");
  // A unit to apply inside.
  auto unit = Unit::begin(ws.unit_ground());
  // The unit must begin.
  ASSERT_TRUE(unit.has_value());
  // Given with the Remove first.
  ReconcileSummary summary = Reconciler::apply_actions(
      ws.catalog, ws.materializer,
      {ChangeAction::remove(vp("/docs/other.txt")), add("new.txt", "/docs/new.txt"), refresh("f.txt", "/docs/f.txt")},
      *unit);
  // gtest evaluates the streamed message only when the check fails, so front() is read only when
  // there are errors.
  EXPECT_TRUE(summary.errors.empty()) << summary.errors.front().second.display();
  // The Add counted.
  EXPECT_EQ(summary.added, 1u);
  // The Refresh counted.
  EXPECT_EQ(summary.refreshed, 1u);
  // The Remove counted.
  EXPECT_EQ(summary.removed, 1u);
  // The Add and the Refresh in list order, then the Remove.
  EXPECT_EQ(seen, (std::vector<std::string>{"add new.txt", "refresh f.txt", "remove other.txt"}));
}

// Removing a directory entry, then an entry below it.
TEST_F(ApplyTest, RemovingADirectoryThenAnEntryBelowItCountsBoth) {
  // Reflink, so the removals show on disk.
  Workspace ws = prepared();
  // A unit to apply inside.
  auto unit = Unit::begin(ws.unit_ground());
  // The unit must begin.
  ASSERT_TRUE(unit.has_value());
  // The directory first, then its file.
  ReconcileSummary summary = Reconciler::apply_actions(
      ws.catalog, ws.materializer, {ChangeAction::remove(vp("/docs/d")), ChangeAction::remove(vp("/docs/d/x.txt"))},
      *unit);
  // The Remove below the removed directory is still valid.
  EXPECT_TRUE(summary.errors.empty()) << summary.errors.front().second.display();
  // Both counted.
  EXPECT_EQ(summary.removed, 2u);
  // The unit is committed.
  ASSERT_TRUE(unit->commit().has_value());
  // The directory is gone from the catalog.
  EXPECT_FALSE(ws.exists(vp("/docs/d")));
  // And so is its file.
  EXPECT_FALSE(ws.exists(vp("/docs/d/x.txt")));
  // The placed directory is gone from the disk.
  EXPECT_FALSE(exists(root("docs/d")));
  // The saved state is checked.
  expect_saved(ws);
}

// ---------------------------------------------------------------------------------------------
// Applying a whole refresh, and undoing it

class RefreshTest : public WorkspaceTest {
 public:
  using WorkspaceTest::root;
  using WorkspaceTest::src;

 protected:
  // Sources mapped at /docs, the user's own files beside and inside what was placed, then changes
  // that make a refresh add two files and the two directories of one, refresh two and remove three
  // entries (old.txt, gone and gone/g.txt; the directory stays on disk for the user's file in it).
  Workspace prepared(MaterializeStrategy strategy, Env env = {}) {
    // Kept, so nothing is planned for it.
    source_file("keep.txt", "keep");
    // To be rewritten.
    source_file("changed-a.txt", "a");
    // To be rewritten, in a subdirectory.
    source_file("sub/changed-b.txt", "b");
    // To be removed.
    source_file("old.txt", "old");
    // A directory to be removed with its file.
    source_file("gone/g.txt", "g");
    // A workspace with the given strategy and env.
    Workspace ws = init(strategy, std::move(env));
    // The whole source tree at /docs.
    EXPECT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
    // Directories the user's files need, made if the strategy did not place them.
    std::filesystem::create_directories(root("docs/sub"));
    // The directory where the user's file will keep gone/ on disk.
    std::filesystem::create_directories(root("docs/gone"));
    // The user's own file beside what was placed.
    write_file(root("docs/mine.txt"), "mine");
    ::chmod(root("docs/mine.txt").c_str(), 0600);
    // The user's file inside a placed directory.
    write_file(root("docs/sub/mine-too.txt"), "mine too");
    // The user's file under gone/, so that directory stays on disk.
    write_file(root("docs/gone/theirs.txt"), "theirs");

    // Both rewrites change size and time.
    rewrite(src("changed-a.txt"), "a, rewritten");
    // The other rewrite, longer.
    rewrite(src("sub/changed-b.txt"), "b, rewritten and longer");
    // Its entry will be removed.
    EXPECT_EQ(::unlink(src("old.txt").c_str()), 0);
    // Its directory and its file entries will be removed.
    std::filesystem::remove_all(src("gone"));
    // A new top-level file.
    source_file("brand-new.txt", "brand new");
    // Four adds in all: this file, the two new directories of the file below, and that file. Two
    // refreshes, and three removals.
    source_file("fresh/deeper/n.txt", "n");
    return ws;
  }

  // Sources mapped at /docs through `faulty`, then one file rewritten with `rewritten`, one kept and
  // one new: a refresh refreshes one and adds one.
  Workspace one_of_each_change(FaultyFileSystem& faulty, std::string_view rewritten) {
    // Will be rewritten with `rewritten`.
    source_file("changed-file.txt", "before");
    // Kept, so nothing is planned for it.
    source_file("keep.txt", "keep");
    // Reflink, through the faulty file system.
    Workspace ws = init(MaterializeStrategy::Reflink, faulty.env());
    // The whole source tree at /docs.
    EXPECT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
    // The refresh will refresh this one.
    rewrite(src("changed-file.txt"), rewritten);
    // And add this one.
    source_file("brand-new.txt", "new");
    // The prepared workspace.
    return ws;
  }

  // The refresh of prepared() went through: catalog, manifest and disk show the sources.
  void expect_refreshed(const Workspace& ws, MaterializeStrategy strategy) {
    // The virtual paths of the catalog.
    std::set<std::string> paths;
    // Every entry.
    for (const auto& e : ws.catalog.entries()) {
      // Collects the path.
      paths.insert(e.virtual_path.text());
      // Every entry is placed.
      EXPECT_TRUE(e.materialized) << e.virtual_path.text();
      // Only files are compared with their sources; directories are not.
      if (e.metadata.entry_type == EntryType::File) {
        // The record matches the source as it is now.
        EXPECT_EQ(e.metadata, metadata_at(e.source_path.bytes)) << e.virtual_path.text();
      }
    }
    // Exactly the entries of the sources as they are now.
    EXPECT_EQ(paths, (std::set<std::string>{"/docs", "/docs/keep.txt", "/docs/changed-a.txt", "/docs/sub",
                                            "/docs/sub/changed-b.txt", "/docs/brand-new.txt", "/docs/fresh",
                                            "/docs/fresh/deeper", "/docs/fresh/deeper/n.txt"}));
    // The saved state is checked.
    expect_saved(ws);
    // No trash or journal is left.
    EXPECT_TRUE(metadata_is_clean(root()));
    // Each file that should be there.
    for (const char* rel : {"keep.txt", "changed-a.txt", "sub/changed-b.txt", "brand-new.txt", "fresh/deeper/n.txt"}) {
      // Where it is placed.
      const std::string placed = root(std::string("docs/") + rel);
      // Its status.
      struct stat st {};
      // Virtual places no files, so nothing may be at their paths.
      if (strategy == MaterializeStrategy::Virtual) {
        // lstat must fail.
        EXPECT_NE(::lstat(placed.c_str(), &st), 0) << rel;
        // Nothing more to check for this file.
        continue;
      }
      // Reflink and Symlink place something at each file's path.
      ASSERT_EQ(::lstat(placed.c_str(), &st), 0) << rel;
      // Symlink: a link pointing at the source.
      if (strategy == MaterializeStrategy::Symlink) {
        // A link.
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << rel;
        // Pointing at the source's host path.
        EXPECT_EQ(std::filesystem::read_symlink(placed).string(), src(rel));
      } else {
        // Reflink: a regular read-only copy, mode 0444, with the source's bytes.
        EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
        // Read-only.
        EXPECT_EQ(st.st_mode & 07777, 0444u) << rel;
        // The source's bytes.
        EXPECT_EQ(read_file(placed), read_file(src(rel))) << rel;
      }
    }
    // The removed entries' files are gone, though gone/ itself stays for the user's file.
    for (const char* rel : {"old.txt", "gone/g.txt"}) EXPECT_FALSE(exists(root(std::string("docs/") + rel))) << rel;
    // The user's files are all there, as they were.
    EXPECT_EQ(read_file(root("docs/mine.txt")), "mine");
    // And the one inside a placed directory.
    EXPECT_EQ(read_file(root("docs/sub/mine-too.txt")), "mine too");
    // And the one that kept gone/ on disk.
    EXPECT_EQ(read_file(root("docs/gone/theirs.txt")), "theirs");
    // The user's file's status.
    struct stat st {};
    // stat, for the user's regular file.
    ASSERT_EQ(::stat(root("docs/mine.txt").c_str(), &st), 0);
    // The mode set when preparing is kept.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
};

// A strategy, and whether the file system allows an atomic exchange of two names.
struct ApplyCase {
  // The strategy refreshed with.
  MaterializeStrategy strategy;
  bool swap;  // the file system swaps two names in one step
};

// Names a case by its strategy, and notes when it runs without the exchange.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << to_text(c.strategy) << (c.swap ? "" : " without swap"); }

// Runs one ApplyCase per instance.
class RefreshApplies : public RefreshTest, public ::testing::WithParamInterface<ApplyCase> {};

// A whole refresh applies and leaves the user's files as they were.
TEST_P(RefreshApplies, AddsRefreshesAndRemovesAndKeepsTheUsersFiles) {
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // The prepared workspace, through the faulty file system.
  Workspace ws = prepared(GetParam().strategy, faulty.env());
  // The rollback directories there before the refresh.
  const auto rollback_before = rollback_dirs();
  // Every exchange fails with EINVAL, so the refresh must replace files without one.
  if (!GetParam().swap) faulty.fail_always(FsOp::ExchangeAt, EINVAL);
  // The refresh.
  auto r = ws.refresh();
  // The refresh must succeed.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // With no problems.
  ASSERT_TRUE(r->errors.empty()) << r->errors.front().first.text() << ": " << r->errors.front().second.display();
  // The new file, the two new directories, and the file in them.
  EXPECT_EQ(r->added, 4u);
  // The two rewritten files.
  EXPECT_EQ(r->refreshed, 2u);
  // old.txt, gone and gone/g.txt.
  EXPECT_EQ(r->removed, 3u);
  // Everything placed as the sources are now.
  expect_refreshed(ws, GetParam().strategy);
  // No directory is left in the temporary directory.
  EXPECT_EQ(rollback_dirs(), rollback_before);
  // A second refresh.
  auto again = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(again.has_value());
  // And finds nothing left to do.
  EXPECT_EQ(again->added + again->refreshed + again->removed + again->errors.size(), 0u);
}

// Virtual runs only with the exchange, since it places no files to replace.
INSTANTIATE_TEST_SUITE_P(Strategies, RefreshApplies,
                         ::testing::Values(ApplyCase{MaterializeStrategy::Reflink, true},
                                           ApplyCase{MaterializeStrategy::Symlink, true},
                                           ApplyCase{MaterializeStrategy::Virtual, true},
                                           ApplyCase{MaterializeStrategy::Reflink, false},
                                           ApplyCase{MaterializeStrategy::Symlink, false}),
                         [](const auto& info) {
                           return strategy_name(info.param.strategy) + (info.param.swap ? "" : "WithoutSwap");
                         });

// One injected failure: the nth call of `op`. By default it matches any target and fails with EIO.
struct Fault {
  // The failing operation.
  FsOp op;
  // Which call of it fails.
  int nth;
  // An empty target matches any name.
  const char* target = "";
  // The errno the call fails with.
  int os_errno = EIO;
  // Set only for the exchange failures in the cases without swap.
  bool sticky = false;
};

// A strategy and the faults a refresh must meet, and undo.
struct RollbackCase {
  // Names the case.
  const char* name;
  // The strategy refreshed with.
  MaterializeStrategy strategy;
  // The faults injected.
  std::vector<Fault> faults;
};

// Names a case by its name in failure messages.
void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

// Runs one RollbackCase per instance.
class RefreshRollsBack : public RefreshTest, public ::testing::WithParamInterface<RollbackCase> {};

// A fault anywhere in the apply undoes exactly what the apply changed.
TEST_P(RefreshRollsBack, ExactlyWhatTheApplyChanged) {
  // The case being run.
  const RollbackCase& c = GetParam();
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // The prepared workspace, through the faulty file system.
  Workspace ws = prepared(c.strategy, faulty.env());
  // The tree before, with inodes.
  const Tree before = tree_of(root());
  // The catalog before.
  const Catalog catalog_before = ws.catalog;
  // The saved manifest before.
  const Manifest manifest_before = saved(ws);
  // The rollback directories before.
  const auto rollback_before = rollback_dirs();
  // Clears what preparing did to the counts.
  faulty.reset();
  // Each of the case's faults.
  for (const Fault& f : c.faults) faulty.fail_nth(f.op, f.nth, f.os_errno, f.target, f.sticky);
  // Set by the hook below if a rollback makes a directory with this name.
  bool copied_aside = false;  // a rollback needs no copy of anything outside the root
  // The first MakeDir naming "rollback" sets the flag; the test expects it never fires.
  faulty.before_nth(FsOp::MakeDir, 1, [&] { copied_aside = true; }, "rollback");

  // The refresh.
  auto r = ws.refresh();
  // The refresh returns a result even when it fails.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Exactly one error. None would mean the fault was absorbed or never reached.
  ASSERT_EQ(r->errors.size(), 1u) << "the fault was absorbed or never met";
  // Not interrupted.
  EXPECT_FALSE(r->interrupted);
  // With inodes compared, each replaced or removed file must be back as the very same node, not as
  // a copy.
  EXPECT_EQ(tree_of(root()), before) << r->errors.front().second.display();
  // The catalog is as it was.
  EXPECT_EQ(ws.catalog, catalog_before);
  // The saved manifest is as it was.
  EXPECT_EQ(saved(ws), manifest_before);
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
  // No rollback directory is left.
  EXPECT_EQ(rollback_dirs(), rollback_before);
  // Nothing was copied aside outside the root.
  EXPECT_FALSE(copied_aside);

  // Nothing was left in the way: without the fault the same refresh goes through.
  faulty.reset();
  // The same refresh again.
  auto again = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // With no problems.
  EXPECT_TRUE(again->errors.empty());
  // 9 = 4 adds + 2 refreshes + 3 removals: the whole refresh, with nothing left in its way by the
  // undo.
  EXPECT_EQ(again->added + again->refreshed + again->removed, 9u);
  // Everything placed as the sources are now.
  expect_refreshed(ws, c.strategy);
}

// Faults at the first, third and fourth temporary file or link, at either exchange, at the moves
// to the trash, and at removing a directory or making a new one. In the cases without swap the
// exchange fails every time, so a rename fails instead.
INSTANTIATE_TEST_SUITE_P(
    Faults, RefreshRollsBack,
    ::testing::Values(
        RollbackCase{"ReflinkFirstNewFile", MaterializeStrategy::Reflink, {{FsOp::OpenTmpfile, 1}}},
        RollbackCase{"ReflinkThirdNewFile", MaterializeStrategy::Reflink, {{FsOp::OpenTmpfile, 3}}},
        RollbackCase{"ReflinkLastNewFile", MaterializeStrategy::Reflink, {{FsOp::OpenTmpfile, 4}}},
        RollbackCase{"ReflinkFirstSwap", MaterializeStrategy::Reflink, {{FsOp::ExchangeAt, 1}}},
        RollbackCase{"ReflinkSecondSwap", MaterializeStrategy::Reflink, {{FsOp::ExchangeAt, 2}}},
        RollbackCase{"ReflinkReplacedFileToTrash", MaterializeStrategy::Reflink,
                     {{FsOp::RenameAt, 2, ".brindlex-refresh-"}}},
        RollbackCase{"ReflinkRemovedFileToTrash", MaterializeStrategy::Reflink, {{FsOp::RenameAt, 1, "old.txt"}}},
        RollbackCase{"ReflinkSecondRemovedFileToTrash", MaterializeStrategy::Reflink, {{FsOp::RenameAt, 1, "g.txt"}}},
        RollbackCase{"ReflinkRemovedDirectory", MaterializeStrategy::Reflink, {{FsOp::UnlinkAt, 1, "gone"}}},
        RollbackCase{"ReflinkNewParentDirectory", MaterializeStrategy::Reflink, {{FsOp::MakeDirAt, 1, "deeper"}}},
        RollbackCase{"ReflinkWithoutSwapFirstStepAside", MaterializeStrategy::Reflink,
                     {{FsOp::ExchangeAt, 1, "", EINVAL, true}, {FsOp::RenameAt, 1, "changed-"}}},
        RollbackCase{"ReflinkWithoutSwapSecondRename", MaterializeStrategy::Reflink,
                     {{FsOp::ExchangeAt, 1, "", EINVAL, true}, {FsOp::RenameAt, 2, ".brindlex-refresh-"}}},
        RollbackCase{"SymlinkFirstNewLink", MaterializeStrategy::Symlink, {{FsOp::SymlinkAt, 1}}},
        RollbackCase{"SymlinkThirdNewLink", MaterializeStrategy::Symlink, {{FsOp::SymlinkAt, 3}}},
        RollbackCase{"SymlinkLastNewLink", MaterializeStrategy::Symlink, {{FsOp::SymlinkAt, 4}}},
        RollbackCase{"SymlinkSecondSwap", MaterializeStrategy::Symlink, {{FsOp::ExchangeAt, 2}}},
        RollbackCase{"SymlinkReplacedLinkToTrash", MaterializeStrategy::Symlink,
                     {{FsOp::RenameAt, 2, ".brindlex-refresh-"}}},
        RollbackCase{"SymlinkRemovedLinkToTrash", MaterializeStrategy::Symlink, {{FsOp::RenameAt, 1, "g.txt"}}},
        RollbackCase{"SymlinkRemovedDirectory", MaterializeStrategy::Symlink, {{FsOp::UnlinkAt, 1, "gone"}}},
        RollbackCase{"SymlinkWithoutSwapSecondRename", MaterializeStrategy::Symlink,
                     {{FsOp::ExchangeAt, 1, "", EINVAL, true}, {FsOp::RenameAt, 2, ".brindlex-refresh-"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A strategy, and whether the refresh fails so that its undo runs.
struct TrashCase {
  MaterializeStrategy strategy;
  bool fails;  // the refresh fails at its second swap, so its undo takes files back out of the trash
};

// Names a case by its strategy, noting a failing one.
void PrintTo(const TrashCase& c, std::ostream* os) { *os << to_text(c.strategy) << (c.fails ? " failing" : ""); }

// Runs one TrashCase per instance.
class RefreshTrash : public RefreshTest, public ::testing::WithParamInterface<TrashCase> {};

// A link planted where the trash goes never leads the refresh, or its undo, outside the root.
TEST_P(RefreshTrash, APlantedLinkAtTheTrashLeadsNothingOutside) {
  // The case being run.
  const TrashCase& c = GetParam();
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // The prepared workspace, through the faulty file system.
  Workspace ws = prepared(c.strategy, faulty.env());
  // A directory outside the workspace.
  const std::string outside = dir_.join("outside");
  // Made before it is filled.
  std::filesystem::create_directories(outside);
  // Three files there, each 0600.
  for (const char* slot : {"0", "1", "2"}) {
    // Each with content of its own.
    write_file(outside + "/" + slot, std::string("precious ") + slot);
    ::chmod((outside + "/" + slot).c_str(), 0600);
  }
  // The trash is made a link to the outside directory.
  ASSERT_EQ(::symlink(outside.c_str(), root(".brindlex/trash").c_str()), 0);
  // The outside tree before, with inodes.
  const Tree outside_before = tree_of(outside);
  // The workspace tree before.
  const Tree before = tree_of(root());
  // The catalog before.
  const Catalog catalog_before = ws.catalog;
  // Clears what preparing did to the counts.
  faulty.reset();
  // Fails the second exchange with EIO, so the undo must take files back from the trash.
  if (c.fails) faulty.fail_nth(FsOp::ExchangeAt, 2, EIO);

  // The refresh.
  auto r = ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Whether it succeeds or is undone, nothing outside changes.
  EXPECT_EQ(tree_of(outside), outside_before);
  // The failing case.
  if (c.fails) {
    // One error.
    ASSERT_EQ(r->errors.size(), 1u);
    // The workspace tree is back as it was.
    EXPECT_EQ(tree_of(root()), before);
    // The catalog is as it was.
    EXPECT_EQ(ws.catalog, catalog_before);
  } else {
    // With no problems.
    ASSERT_TRUE(r->errors.empty()) << r->errors.front().second.display();
    // Placed as the sources are now.
    expect_refreshed(ws, c.strategy);
  }
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
}

INSTANTIATE_TEST_SUITE_P(Strategies, RefreshTrash,
                         ::testing::Values(TrashCase{MaterializeStrategy::Reflink, false},
                                           TrashCase{MaterializeStrategy::Symlink, false},
                                           TrashCase{MaterializeStrategy::Reflink, true},
                                           TrashCase{MaterializeStrategy::Symlink, true}),
                         [](const auto& info) {
                           return strategy_name(info.param.strategy) + (info.param.fails ? "Failing" : "");
                         });

// Runs one strategy per instance.
class RefreshAwayRoot : public RefreshTest, public ::testing::WithParamInterface<MaterializeStrategy> {};

// Through a whole refresh and back: the root's entries and files stay while it is away, the other
// roots are refreshed and saved, and once it is back it is followed again.
TEST_P(RefreshAwayRoot, KeepsEverythingOfItUntilItComesBack) {
  // A root with files at two depths.
  source_file("away/a.txt", "a");
  // The nested file.
  source_file("away/sub/b.txt", "b");
  // A root that stays.
  source_file("here/h.txt", "h");
  // A workspace with the case's strategy.
  Workspace ws = init(GetParam());
  // The root that will be away.
  ASSERT_TRUE(ws.map(SourcePath{src("away")}, vp("/away")).has_value());
  // The root that stays.
  ASSERT_TRUE(ws.map(SourcePath{src("here")}, vp("/here")).has_value());
  // Moved away, so the root is missing.
  std::filesystem::rename(src("away"), src("elsewhere"));
  // The root that stays gets a new file.
  source_file("here/new.txt", "new");
  // The placed tree of the away root before.
  const Tree away_before = tree_of(root("away"));
  // The entry count before.
  const std::size_t entries_before = ws.catalog.entries().size();

  // The refresh.
  auto r = ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // One problem, for the away root.
  ASSERT_EQ(r->errors.size(), 1u);
  // Keyed at its mount.
  EXPECT_EQ(r->errors[0].first, vp("/away"));
  // Naming the root's host path.
  EXPECT_EQ(r->errors[0].second.payload(), "source root missing: " + src("away"));
  // A missing root does not undo the rest.
  EXPECT_FALSE(r->rolled_back);
  // The other root's new file.
  EXPECT_EQ(r->added, 1u);
  // Only that file's entry is added; none of the away root's are removed.
  EXPECT_EQ(ws.catalog.entries().size(), entries_before + 1);
  // The away root is still mapped.
  EXPECT_EQ(ws.catalog.source_roots().size(), 2u);
  // Its nested entry is kept.
  EXPECT_NE(ws.catalog.find("/away/sub/b.txt"), nullptr);
  // Its placed files are untouched.
  EXPECT_EQ(tree_of(root("away")), away_before);
  // The saved state is checked.
  expect_saved(ws);
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));

  // Back, and changed meanwhile: followed again.
  std::filesystem::rename(src("elsewhere"), src("away"));
  // Added while away.
  source_file("away/c.txt", "c");
  // Removed while away.
  std::filesystem::remove(src("away/a.txt"));
  // The refresh.
  auto back = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(back.has_value());
  // With no problems.
  EXPECT_TRUE(back->errors.empty());
  // The file added while away.
  EXPECT_EQ(back->added, 1u);
  // The file removed while away.
  EXPECT_EQ(back->removed, 1u);
  // Now in the catalog.
  EXPECT_NE(ws.catalog.find("/away/c.txt"), nullptr);
  // Now gone from it.
  EXPECT_EQ(ws.catalog.find("/away/a.txt"), nullptr);
  // Only strategies that place files show it on disk.
  if (GetParam() != MaterializeStrategy::Virtual) {
    // The new file is placed.
    EXPECT_EQ(read_file(root("away/c.txt")), "c");
    // The removed one is gone.
    EXPECT_FALSE(exists(root("away/a.txt")));
  }
}

// Each strategy.
INSTANTIATE_TEST_SUITE_P(Strategies, RefreshAwayRoot,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         [](const auto& info) { return strategy_name(info.param); });

// A rolled-back refresh counts nothing as done, and still names what its plan left alone.
TEST_F(RefreshTest, ARolledBackRefreshCountsNothingAndKeepsThePlansProblems) {
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // The prepared workspace, through the faulty file system.
  Workspace ws = prepared(MaterializeStrategy::Reflink, faulty.env());
  // A second root, outside the source tree.
  const std::string other = dir_.join("other");
  // Made before it is filled.
  std::filesystem::create_directories(other);
  // One file there.
  write_file(other + "/o.txt", "o");
  // Mapped at /other.
  ASSERT_TRUE(ws.map(SourcePath{other}, vp("/other")).has_value());
  // Then deleted, so the plan reports it missing.
  std::filesystem::remove_all(other);
  // Clears what preparing did to the counts.
  faulty.reset();
  // The second temporary file fails, so the apply is rolled back.
  faulty.fail_nth(FsOp::OpenTmpfile, 2, EIO);
  // The refresh.
  auto r = ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Rolled back.
  EXPECT_TRUE(r->rolled_back);
  // Nothing counts as done.
  EXPECT_EQ(r->added + r->refreshed + r->removed, 0u);
  // Two problems.
  ASSERT_EQ(r->errors.size(), 2u);
  // The plan's problem comes first.
  EXPECT_EQ(r->errors[0].second.payload(), "source root missing: " + other);
  // The apply's failure comes second, and shows EIO's description.
  EXPECT_NE(r->errors[1].second.display().find(os_error_description(EIO)), std::string::npos)
      << r->errors[1].second.display();
}

// Runs one strategy per instance.
class RefreshUnrooted : public RefreshTest, public ::testing::WithParamInterface<MaterializeStrategy> {};

// Entries mapped one by one are followed as the files of a root are: a changed source is refreshed
// (by time and size, or by hash), a source that is away is kept and named until it is unmapped.
TEST_P(RefreshUnrooted, AreRefreshedWhenChangedAndKeptWhileAway) {
  // The case's strategy.
  const MaterializeStrategy strategy = GetParam();
  // One source.
  source_file("one.txt", "one");
  // Another.
  source_file("two.txt", "two");
  // A workspace with the case's strategy.
  Workspace ws = init(strategy);
  // Each file is mapped on its own, so neither lies under a mapped root.
  ASSERT_TRUE(ws.map_batch({{SourcePath{src("one.txt")}, vp("/b/one.txt")},
                            {SourcePath{src("two.txt")}, vp("/b/two.txt")}})
                  .has_value());
  // A second entry of one.txt's source.
  ASSERT_TRUE(ws.cp(vp("/b/one.txt"), vp("/b/copy.txt")).has_value());
  // Longer, and one second later.
  rewrite(src("one.txt"), "one, rewritten");
  // The refresh.
  auto r = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // With no problems.
  EXPECT_TRUE(r->errors.empty());
  // Both entries of the rewritten source.
  EXPECT_EQ(r->refreshed, 2u);  // the entry and its copy
  // The record matches the source.
  EXPECT_EQ(ws.catalog.find("/b/one.txt")->metadata, metadata_at(src("one.txt")));
  // Only Reflink copies bytes to read back.
  if (strategy == MaterializeStrategy::Reflink) {
    // The entry shows the new bytes.
    EXPECT_EQ(read_file(root("b/one.txt")), "one, rewritten");
    // The copy too.
    EXPECT_EQ(read_file(root("b/copy.txt")), "one, rewritten");
  }

  // New bytes, same size and time: only a hash sees it.
  const SourceMetadata before = metadata_at(src("two.txt"));
  // Records the hashes first, so the change below is seen against a stored hash.
  ASSERT_TRUE(ws.refresh_with_hash_verification(true).has_value());
  // "TWO" is as long as "two".
  write_file(src("two.txt"), "TWO");
  // With the time put back, time and size match.
  set_mtime(src("two.txt"), before.mtime_ns);
  // A refresh without hashes sees nothing.
  EXPECT_EQ(ws.refresh()->refreshed, 0u);
  // A hashing refresh.
  auto hashed = ws.refresh_with_hash_verification(true);
  // Must succeed.
  ASSERT_TRUE(hashed.has_value());
  // The hash sees the change.
  EXPECT_EQ(hashed->refreshed, 1u);
  // The new hash is recorded.
  EXPECT_EQ(ws.catalog.find("/b/two.txt")->content_hash, sha256("TWO"));
  // Only Reflink copies bytes to read back.
  if (strategy == MaterializeStrategy::Reflink) {
    // The new bytes are placed.
    EXPECT_EQ(read_file(root("b/two.txt")), "TWO");
  }

  // Away: kept, counted, named, by both refreshes; the rest goes on.
  ASSERT_EQ(::unlink(src("two.txt").c_str()), 0);
  // A change the refresh must still apply.
  rewrite(src("one.txt"), "one, once more");
  // Both kinds of refresh.
  for (bool verify : {false, true}) {
    // The refresh, with or without hashes.
    auto away = ws.refresh_with_hash_verification(verify);
    // Must succeed.
    ASSERT_TRUE(away.has_value()) << away.error().display();
    // One problem.
    ASSERT_EQ(away->errors.size(), 1u);
    // Keyed at the entry of the missing source.
    EXPECT_EQ(away->errors[0].first, vp("/b/two.txt"));
    // "source missing: " and its host path.
    EXPECT_EQ(away->errors[0].second.payload(), "source missing: " + src("two.txt"));
    // The entry is kept.
    EXPECT_NE(ws.catalog.find("/b/two.txt"), nullptr);
    // Only strategies that place files show it on disk.
    if (strategy != MaterializeStrategy::Virtual) {
      // What was placed for it stays.
      EXPECT_TRUE(exists(root("b/two.txt")));
    }
    // The saved state is checked.
    expect_saved(ws);
  }
  // one.txt was still refreshed.
  if (strategy == MaterializeStrategy::Reflink) {
    // With its latest bytes.
    EXPECT_EQ(read_file(root("b/one.txt")), "one, once more");
  }

  // Back: followed again.
  source_file("two.txt", "two is back");
  // The refresh.
  auto back = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(back.has_value());
  // With no problems.
  EXPECT_TRUE(back->errors.empty());
  // Time and size see the change.
  EXPECT_EQ(back->refreshed, 1u);
  // Only Reflink copies bytes to read back.
  if (strategy == MaterializeStrategy::Reflink) {
    // The new bytes are placed.
    EXPECT_EQ(read_file(root("b/two.txt")), "two is back");
  }
}

// Each strategy.
INSTANTIATE_TEST_SUITE_P(Strategies, RefreshUnrooted,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         [](const auto& info) { return strategy_name(info.param); });

// Runs one strategy per instance.
class RefreshRecordsHashes : public RefreshTest, public ::testing::WithParamInterface<MaterializeStrategy> {};

// The first hashing refresh of a mapped workspace places nothing again: every file keeps its very
// node (same inode), nothing counts as refreshed, and the hashes are recorded and saved.
TEST_P(RefreshRecordsHashes, WithoutPlacingAnythingAgain) {
  // A file at the top.
  source_file("a.txt", "alpha");
  // And one in a subdirectory.
  source_file("sub/b.txt", "beta");
  // A workspace with the case's strategy.
  Workspace ws = init(GetParam());
  // The whole source tree at /docs.
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
  // The tree before, with inodes.
  const Tree before = tree_of(root());
  // The first hashing refresh.
  auto r = ws.refresh_with_hash_verification(true);
  // Must succeed.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // With no problems.
  EXPECT_TRUE(r->errors.empty());
  // Nothing counted.
  EXPECT_EQ(r->added + r->refreshed + r->removed, 0u);
  // The same tree, inodes included, so every placed file is the very same node.
  EXPECT_EQ(tree_of(root()), before);
  // The top file's hash is recorded.
  EXPECT_EQ(ws.catalog.find("/docs/a.txt")->content_hash, sha256("alpha"));
  // The nested file's too.
  EXPECT_EQ(ws.catalog.find("/docs/sub/b.txt")->content_hash, sha256("beta"));
  // The saved state is checked.
  expect_saved(ws);
  // A change after that is found and placed.
  rewrite(src("a.txt"), "alpha, changed");
  // A hashing refresh.
  auto changed = ws.refresh_with_hash_verification(true);
  // Must succeed.
  ASSERT_TRUE(changed.has_value());
  // The changed file is placed again.
  EXPECT_EQ(changed->refreshed, 1u);
  // With its new hash.
  EXPECT_EQ(ws.catalog.find("/docs/a.txt")->content_hash, sha256("alpha, changed"));
}

// Each strategy.
INSTANTIATE_TEST_SUITE_P(Strategies, RefreshRecordsHashes,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         [](const auto& info) { return strategy_name(info.param); });

// Runs one strategy per instance.
class RefreshKindChange : public RefreshTest, public ::testing::WithParamInterface<MaterializeStrategy> {};

// A directory that became a file and a file that became a directory, in one refresh: the old
// entries and what was placed for them go first, then the new ones take their places.
TEST_P(RefreshKindChange, ReplacesTheOldEntriesByTheNewOnes) {
  // A directory with a file.
  source_file("d/x.txt", "x");
  // A file.
  source_file("f", "f");
  // Kept, as a check that unchanged entries stay.
  source_file("keep.txt", "keep");
  // A workspace with the case's strategy.
  Workspace ws = init(GetParam());
  // The whole source tree at /docs.
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
  // The directory goes.
  std::filesystem::remove_all(src("d"));
  // A file takes its name.
  source_file("d", "a file now");
  // The file goes.
  ASSERT_EQ(::unlink(src("f").c_str()), 0);
  // A directory takes its name.
  source_file("f/inner.txt", "inside");
  // The tree before, with inodes.
  const Tree before = tree_of(root());
  // The catalog before.
  const Catalog catalog_before = ws.catalog;
  // The saved manifest before.
  const Manifest manifest_before = saved(ws);

  // The refresh.
  auto r = ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // With no problems.
  ASSERT_TRUE(r->errors.empty()) << r->errors.front().second.display();
  EXPECT_EQ(r->added, 3u);      // /docs/d as a file, /docs/f as a directory and /docs/f/inner.txt
  EXPECT_EQ(r->refreshed, 0u);
  EXPECT_EQ(r->removed, 3u);    // /docs/d with /docs/d/x.txt, and the file /docs/f
  // Each entry's kind, by virtual path.
  std::map<std::string, EntryType> kinds;
  // Collects every entry.
  for (const auto& e : ws.catalog.entries()) kinds[e.virtual_path.text()] = e.metadata.entry_type;
  // Exactly these entries, with the new kinds.
  EXPECT_EQ(kinds, (std::map<std::string, EntryType>{{"/docs", EntryType::Directory},
                                                     {"/docs/keep.txt", EntryType::File},
                                                     {"/docs/d", EntryType::File},
                                                     {"/docs/f", EntryType::Directory},
                                                     {"/docs/f/inner.txt", EntryType::File}}));
  // The new file entry's record matches its source.
  EXPECT_EQ(ws.catalog.find("/docs/d")->metadata, metadata_at(src("d")));
  // The saved state is checked.
  expect_saved(ws);
  // Only strategies that place files show the new nodes on disk.
  if (GetParam() != MaterializeStrategy::Virtual) {
    // The new file is placed where the directory was.
    EXPECT_EQ(test::read_file(root() + "/docs/d"), "a file now");
    // The file in the new directory is placed.
    EXPECT_EQ(test::read_file(root() + "/docs/f/inner.txt"), "inside");
  } else {
    // Under Virtual, nothing on disk changes at all.
    EXPECT_EQ(tree_of(root()), before);
  }
  // A second refresh finds nothing to do.
  auto again = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(again.has_value());
  // Nothing left to do.
  EXPECT_EQ(again->added + again->refreshed + again->removed + again->errors.size(), 0u);
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
}

// When the new node cannot take its place (the user put a file inside the old directory, so it
// cannot be emptied), the refresh fails and nothing at all has changed.
TEST_P(RefreshKindChange, ThatCannotFreeThePlaceChangesNothing) {
  // A kind change that cannot free its place changes nothing.
  if (GetParam() == MaterializeStrategy::Virtual)
    GTEST_SKIP() << "skipped for the virtual strategy, which places no file that could be in the way";
  // A directory with a file.
  source_file("d/x.txt", "x");
  // A workspace with the case's strategy.
  Workspace ws = init(GetParam());
  // The whole source tree at /docs.
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
  // The user's file inside the placed directory, so the directory cannot be emptied.
  write_file(root() + "/docs/d/users.txt", "mine");
  // The directory goes.
  std::filesystem::remove_all(src("d"));
  // A file takes its name.
  source_file("d", "a file now");
  // The tree before, with inodes.
  const Tree before = tree_of(root());
  // The catalog before.
  const Catalog catalog_before = ws.catalog;
  // The saved manifest before.
  const Manifest manifest_before = saved(ws);

  // The refresh.
  auto r = ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // One problem.
  EXPECT_EQ(r->errors.size(), 1u);
  // The disk is unchanged, the user's file included.
  EXPECT_EQ(tree_of(root()), before);
  // The catalog is unchanged.
  EXPECT_EQ(ws.catalog, catalog_before);
  // The saved manifest is unchanged.
  EXPECT_EQ(saved(ws), manifest_before);
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
}

// Each strategy.
INSTANTIATE_TEST_SUITE_P(Strategies, RefreshKindChange,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         [](const auto& info) { return strategy_name(info.param); });

// Something of the user's at an entry's place: a refresh never replaces it and never removes it.
struct UsersCase {
  // Names the case.
  const char* name;
  // The strategy refreshed with.
  MaterializeStrategy strategy;
  void (*change)(RefreshTest& t);  // the sources' change and the user's
  const char* users;               // what the user has at that place (relative to the root)
  bool fails;                      // the refresh reports one problem and changes nothing
};

// Names a case by its name in failure messages.
void PrintTo(const UsersCase& c, std::ostream* os) { *os << c.name; }

// Runs one UsersCase per instance.
class RefreshAndTheUsersFiles : public RefreshTest, public ::testing::WithParamInterface<UsersCase> {};

// Puts a directory of the user's, holding a file one level down, where a file or link was placed.
void users_directory_at(const std::string& place) {
  // remove takes out only what was placed there: a file, a link, or nothing.
  std::filesystem::remove(place);
  // The user's directory with a subdirectory.
  std::filesystem::create_directories(place + "/inner");
  // The user's file in it.
  write_file(place + "/inner/theirs.txt", "theirs");
}

// A refresh never replaces or removes something of the user's.
TEST_P(RefreshAndTheUsersFiles, AreNeverReplacedOrRemoved) {
  // The case being run.
  const UsersCase& c = GetParam();
  // A file that may be rewritten.
  source_file("a.txt", "a");
  // A file that may be removed.
  source_file("old.txt", "old");
  // A workspace with the case's strategy.
  Workspace ws = init(c.strategy);
  // The whole source tree at /docs.
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
  // The sources' change and the user's.
  c.change(*this);
  // The tree before, with inodes.
  const Tree users_before = tree_of(root());
  // The catalog before.
  const Catalog catalog_before = ws.catalog;
  // The saved manifest before.
  const Manifest manifest_before = saved(ws);

  // The refresh.
  auto r = ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The host path of the user's thing.
  const std::string place = root(c.users);
  // The failing cases.
  if (c.fails) {
    // One error.
    ASSERT_EQ(r->errors.size(), 1u);
    // The error.
    const Error& e = r->errors.front().second;
    // The error is accepted either by its errno or by its text.
    EXPECT_TRUE(e.os_errno() == EEXIST || e.payload().find("File exists") != std::string::npos) << e.display();
    // The disk is unchanged.
    EXPECT_EQ(tree_of(root()), users_before);
    // The catalog is unchanged.
    EXPECT_EQ(ws.catalog, catalog_before);
    // The saved manifest is unchanged.
    EXPECT_EQ(saved(ws), manifest_before);
  } else {
    // With no problems.
    ASSERT_TRUE(r->errors.empty()) << r->errors.front().second.display();
    // Only the entry is removed.
    EXPECT_EQ(r->removed, 1u);
    // Gone from the workspace.
    EXPECT_FALSE(ws.exists(vp("/docs/old.txt")));
    // The saved state is checked.
    expect_saved(ws);
    // The user's thing is still there, whole.
    Tree users_after = tree_of(root());
    // Only the nodes whose relative path starts with the user's place are compared; the rest of
    // the tree may change.
    for (const auto& [rel, node] : users_before) {
      // Below the user's place.
      if (rel.starts_with(c.users)) {
        // The same node as before.
        EXPECT_EQ(users_after[rel], node) << rel;
      }
    }
  }
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
}

// A refresh onto the user's directory, or under Symlink onto the user's regular file where the
// link was, fails. So does an add onto a file the user put there first. A removal drops the entry
// and leaves what the user put at its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshAndTheUsersFiles,
    ::testing::Values(
        UsersCase{"ReflinkRefreshOntoTheUsersDirectory", MaterializeStrategy::Reflink,
                  [](RefreshTest& t) {
                    // The source changes, so a refresh is planned.
                    rewrite(t.src("a.txt"), "a, rewritten");
                    // The user's directory where the file was placed.
                    users_directory_at(t.root("docs/a.txt"));
                  },
                  "docs/a.txt", true},
        UsersCase{"SymlinkRefreshOntoTheUsersDirectory", MaterializeStrategy::Symlink,
                  [](RefreshTest& t) {
                    // The source changes, so a refresh is planned.
                    rewrite(t.src("a.txt"), "a, rewritten");
                    // The user's directory where the link was placed.
                    users_directory_at(t.root("docs/a.txt"));
                  },
                  "docs/a.txt", true},
        UsersCase{"SymlinkRefreshOntoTheUsersFile", MaterializeStrategy::Symlink,
                  [](RefreshTest& t) {
                    // The source changes, so a refresh is planned.
                    rewrite(t.src("a.txt"), "a, rewritten");
                    // The placed link goes.
                    std::filesystem::remove(t.root("docs/a.txt"));
                    // And the user's regular file takes its place.
                    write_file(t.root("docs/a.txt"), "the user's own");
                  },
                  "docs/a.txt", true},
        UsersCase{"ReflinkAddOntoTheUsersFile", MaterializeStrategy::Reflink,
                  [](RefreshTest& t) {
                    // A new source, so an add is planned.
                    write_file(t.src("brand-new.txt"), "new");
                    // The user's file already at its place.
                    write_file(t.root("docs/brand-new.txt"), "the user's, there first");
                  },
                  "docs/brand-new.txt", true},
        UsersCase{"SymlinkAddOntoTheUsersFile", MaterializeStrategy::Symlink,
                  [](RefreshTest& t) {
                    // A new source, so an add is planned.
                    write_file(t.src("brand-new.txt"), "new");
                    // The user's file already at its place.
                    write_file(t.root("docs/brand-new.txt"), "the user's, there first");
                  },
                  "docs/brand-new.txt", true},
        UsersCase{"ReflinkRemovalLeavesTheUsersDirectory", MaterializeStrategy::Reflink,
                  [](RefreshTest& t) {
                    // The source goes, so a removal is planned.
                    ASSERT_EQ(::unlink(t.src("old.txt").c_str()), 0);
                    // The user's directory where the file was placed.
                    users_directory_at(t.root("docs/old.txt"));
                  },
                  "docs/old.txt", false},
        UsersCase{"SymlinkRemovalLeavesTheUsersFile", MaterializeStrategy::Symlink,
                  [](RefreshTest& t) {
                    // The source goes, so a removal is planned.
                    ASSERT_EQ(::unlink(t.src("old.txt").c_str()), 0);
                    // The placed link goes.
                    std::filesystem::remove(t.root("docs/old.txt"));
                    // And the user's file takes its place.
                    write_file(t.root("docs/old.txt"), "the user's own");
                  },
                  "docs/old.txt", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs one strategy per instance.
class RefreshContainment : public RefreshTest, public ::testing::WithParamInterface<MaterializeStrategy> {};

// A link planted in the workspace root is never followed out of it.
TEST_P(RefreshContainment, NeverFollowsALinkPlantedInTheRoot) {
  // A file to be rewritten.
  source_file("data/f", "f");
  // A file to be removed.
  source_file("data/victim.txt", "source");
  // A nested file to be rewritten.
  source_file("data/sub/deep", "deep");
  // A directory outside the workspace.
  const std::string outside = dir_.join("outside");
  // With a subdirectory.
  std::filesystem::create_directories(outside + "/sub");
  // A file named like the source to be removed.
  write_file(outside + "/victim.txt", "precious");
  ::chmod((outside + "/victim.txt").c_str(), 0600);
  // A file named like a placed file.
  write_file(outside + "/f", "theirs");
  // A nested file named like a placed file.
  write_file(outside + "/sub/deep", "theirs too");
  // A workspace with the case's strategy.
  Workspace ws = init(GetParam());
  // The data source at /data.
  ASSERT_TRUE(ws.map(SourcePath{src("data")}, vp("/data")).has_value());
  // The placed directory goes.
  std::filesystem::remove_all(root("data"));
  // A link to the outside directory takes its place.
  ASSERT_EQ(::symlink(outside.c_str(), root("data").c_str()), 0);
  // Every kind of action aims below the link.
  rewrite(src("data/f"), "f, rewritten");
  // A nested refresh aims below it too.
  rewrite(src("data/sub/deep"), "deep, rewritten");
  // An add aims below it.
  source_file("data/new", "new");
  // A removal aims below it.
  ASSERT_EQ(::unlink(src("data/victim.txt").c_str()), 0);
  // The outside tree before, with inodes.
  const Tree outside_before = tree_of(outside);
  // The catalog before.
  const Catalog catalog_before = ws.catalog;
  // The saved manifest before.
  const Manifest manifest_before = saved(ws);

  // The refresh.
  auto r = ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Nothing outside changes, under any strategy.
  EXPECT_EQ(tree_of(outside), outside_before);
  // Virtual places nothing on disk, so it never meets the link.
  if (GetParam() == MaterializeStrategy::Virtual) {
    // No problems.
    EXPECT_TRUE(r->errors.empty());
    // The saved state is checked.
    expect_saved(ws);
  } else {
    // Otherwise one error, naming the symbolic link, and the catalog and manifest are unchanged.
    ASSERT_EQ(r->errors.size(), 1u);
    // The error mentions the link.
    EXPECT_NE(r->errors.front().second.payload().find("symbolic link"), std::string::npos)
        << r->errors.front().second.display();
    // The catalog is unchanged.
    EXPECT_EQ(ws.catalog, catalog_before);
    // The saved manifest is unchanged.
    EXPECT_EQ(saved(ws), manifest_before);
  }
  // The link's own status.
  struct stat st {};
  // lstat, so the link itself is checked.
  ASSERT_EQ(::lstat(root("data").c_str(), &st), 0);
  // The link is still there, as the user left it.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
}

// Each strategy.
INSTANTIATE_TEST_SUITE_P(Strategies, RefreshContainment,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         [](const auto& info) { return strategy_name(info.param); });

// Runs one strategy per instance.
class RefreshNoOp : public RefreshTest, public ::testing::WithParamInterface<MaterializeStrategy> {};

// A refresh with nothing to do reads no content and writes nothing.
TEST_P(RefreshNoOp, ReadsNoContentAndWritesNothing) {
  // A file at the top.
  source_file("a.txt", "a");
  // And one in a subdirectory.
  source_file("sub/b.txt", "b");
  // Wraps the file system to count calls.
  FaultyFileSystem faulty;
  // A clock that is now, and moves an hour on before the refresh.
  ManualClock clock;
  // Set to the real time now.
  clock.advance(fs::system_clock().now_epoch_ns() - clock.now_epoch_ns());
  // A workspace with the counting file system and the manual clock.
  Workspace ws = init(GetParam(), Env{&faulty, &clock, {}});
  // The whole source tree at /docs.
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/docs")).has_value());
  // The tree before, with inodes.
  const Tree before = tree_of(root());
  // The saved manifest before.
  const Manifest manifest_before = saved(ws);
  // The manifest's status.
  struct stat st {};
  // stat of the manifest.
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &st), 0);
  // Its inode before the refresh.
  const ino_t manifest_inode = st.st_ino;
  // An hour on: a manifest written again would show a newer update time.
  clock.advance(3600 * kSecond);
  // Clears the counts, so only the refresh is counted.
  faulty.reset();

  // The refresh.
  auto r = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Nothing counted.
  EXPECT_EQ(r->added + r->refreshed + r->removed + r->errors.size(), 0u);
  // No content is read or placed.
  for (FsOp op : {FsOp::Read, FsOp::OpenTmpfile, FsOp::Clone, FsOp::CopyRange, FsOp::SymlinkAt, FsOp::ExchangeAt}) {
    // Each of these ops.
    EXPECT_EQ(faulty.calls(op), 0) << "call " << static_cast<int>(op);
  }
  // (The lock file is written, with who holds it: nothing else is.)
  for (FsOp op : {FsOp::Fsync, FsOp::SyncFs, FsOp::RenameAt, FsOp::OpenTmpfile}) {
    // Each of these ops.
    EXPECT_EQ(faulty.calls(op), 0) << "call " << static_cast<int>(op);
  }
  // The manifest's status after.
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &st), 0);
  // The same inode: the manifest was not replaced.
  EXPECT_EQ(st.st_ino, manifest_inode) << "the manifest was written again";
  // The saved manifest is unchanged.
  EXPECT_EQ(saved(ws), manifest_before);
  // Its update time too, despite the clock's hour.
  EXPECT_EQ(saved(ws).updated_at_epoch_secs, manifest_before.updated_at_epoch_secs);
  // The disk is unchanged.
  EXPECT_EQ(tree_of(root()), before);
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));
}

// Each strategy.
INSTANTIATE_TEST_SUITE_P(Strategies, RefreshNoOp,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         [](const auto& info) { return strategy_name(info.param); });

// A source that goes or changes between the plan and the apply, or while it is hashed.
struct RaceCase {
  // Names the case.
  const char* name;
  FsOp op;      // the race happens just before the nth call of op on `target`
  int nth;
  const char* target;
  bool deletes;  // deletes the source (otherwise rewrites it, longer)
  bool hashes;   // the refresh verifies hashes
};

// Names a case by its name in failure messages.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

// Runs one RaceCase per instance.
class RefreshRaces : public RefreshTest, public ::testing::WithParamInterface<RaceCase> {};

// A source that changes while it is read is normal: the refresh goes through around it, names it as
// deferred, and records nothing of it that does not match its bytes; the next refresh takes it.
TEST_P(RefreshRaces, DeferWhatChangedAndApplyTheRest) {
  // The case being run.
  const RaceCase& c = GetParam();
  // Wraps the file system to inject faults.
  FaultyFileSystem faulty;
  // "after" is one byte shorter than "before", so time and size both change.
  Workspace ws = one_of_each_change(faulty, "after");
  // The host path of the racing source.
  const std::string victim = src(c.target);
  // brand-new.txt has no entry yet, so this may be null.
  const CatalogEntry* victim_before = ws.catalog.find(std::string("/docs/") + c.target);
  // A copy of the entry, kept to compare after the refresh; none for a new file.
  const std::optional<CatalogEntry> victim_entry =
      victim_before ? std::optional<CatalogEntry>(*victim_before) : std::nullopt;
  // Clears what preparing did to the counts.
  faulty.reset();
  // The race runs just before the case's call.
  faulty.before_nth(
      c.op, c.nth,
      [&] {
        // Deleting the source.
        if (c.deletes) {
          // The source goes.
          ASSERT_EQ(::unlink(victim.c_str()), 0);
        } else {
          // New bytes and a new time.
          rewrite(victim, "changed while the refresh ran, and longer");
        }
      },
      c.target);

  // The refresh, with hashes in the hashing cases.
  auto r = c.hashes ? ws.refresh_with_hash_verification(true) : ws.refresh();
  // Must return a result.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // One problem.
  ASSERT_EQ(r->errors.size(), 1u);
  // Not rolled back: the race spoils only the raced source.
  EXPECT_FALSE(r->rolled_back);
  // The problem is deferred.
  EXPECT_EQ(r->kinds, std::vector<ProblemKind>{ProblemKind::Deferred});
  // Keyed at the raced source's virtual path.
  EXPECT_EQ(r->errors[0].first.text(), std::string("/docs/") + c.target);
  // A source-changed error.
  EXPECT_TRUE(r->errors[0].second.is_source_changed()) << r->errors[0].second.display();
  // Naming the source.
  EXPECT_NE(r->errors[0].second.payload().find(c.target), std::string::npos) << r->errors[0].second.payload();
  // The deferred entry is as it was (or still absent); the rest went through and was saved.
  const CatalogEntry* victim_after = ws.catalog.find(std::string("/docs/") + c.target);
  // The raced entry exists afterwards exactly when it did before.
  ASSERT_EQ(victim_after != nullptr, victim_entry.has_value());
  // Only when it exists.
  if (victim_after != nullptr) {
    // Its record is as it was.
    EXPECT_EQ(victim_after->metadata, victim_entry->metadata);
  }
  // Something else was applied.
  EXPECT_GT(r->added + r->refreshed + r->removed, 0u);
  // The saved state is checked.
  expect_saved(ws);
  // No trash or journal is left.
  EXPECT_TRUE(metadata_is_clean(root()));

  // The next refresh takes what was deferred, and the workspace is in step with the sources.
  faulty.reset();
  // The first refresh takes what was deferred.
  ASSERT_TRUE(ws.refresh().has_value());
  // A second one.
  auto settled = ws.refresh();
  // Must succeed.
  ASSERT_TRUE(settled.has_value());
  // Must find nothing left.
  EXPECT_EQ(settled->added + settled->refreshed + settled->removed + settled->errors.size(), 0u);
  // The host paths of file entries.
  std::set<std::string> files;
  // Every entry.
  for (const auto& e : ws.catalog.entries()) {
    // Only files.
    if (e.metadata.entry_type != EntryType::File) continue;
    // Collects the source.
    files.insert(e.source_path.bytes);
    // The source exists.
    ASSERT_TRUE(exists(e.source_path.bytes)) << e.virtual_path.text();
    // The record matches the source.
    EXPECT_EQ(e.metadata, metadata_at(e.source_path.bytes)) << e.virtual_path.text();
    // The placed bytes match the source's.
    EXPECT_EQ(read_file(ws.materializer.materialized_path(e.virtual_path).value()), read_file(e.source_path.bytes))
        << e.virtual_path.text();
  }
  // The sources that still exist.
  std::set<std::string> sources;
  // The three sources.
  for (const char* name : {"changed-file.txt", "keep.txt", "brand-new.txt"}) {
    // A deleted one is not expected.
    if (exists(src(name))) sources.insert(src(name));
  }
  // One file entry for each source that still exists, no more.
  EXPECT_EQ(files, sources);
}

// The hashing cases race keep.txt, which is opened only to be hashed, since it is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshRaces,
    ::testing::Values(
        // The apply reads no source's status again: the first call that meets a source after the
        // plan is the open that copies it.
        RaceCase{"NewFileGoneBeforeItIsCopied", FsOp::Open, 1, "brand-new.txt", true, false},
        RaceCase{"ChangedFileGoneBeforeItIsCopied", FsOp::Open, 1, "changed-file.txt", true, false},
        RaceCase{"ChangedFileRewrittenBeforeItIsCopied", FsOp::Open, 1, "changed-file.txt", false, false},
        RaceCase{"NewFileRewrittenBeforeItIsCopied", FsOp::Open, 1, "brand-new.txt", false, false},
        // Hashing opens each file with entries once, before the apply.
        RaceCase{"KeptFileRewrittenBeforeItIsHashed", FsOp::Open, 1, "keep.txt", false, true},
        RaceCase{"KeptFileGoneBeforeItIsHashed", FsOp::Open, 1, "keep.txt", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A refresh applies the plan it made: after the listing, a source is only opened to be placed;
// nothing reads its status by its path again between the plan and the placing. (The listing's own
// reads, relative to the directory, share their names with the placed nodes: they are not counted.)
class RefreshReadsOnce : public RefreshTest, public ::testing::WithParamInterface<bool> {};

// Each source is listed once; after that it is only opened to be placed.
TEST_P(RefreshReadsOnce, EachSourceIsListedOnceThenOnlyOpenedToBePlaced) {
  // True refreshes the three given paths; false refreshes everything.
  const bool by_paths = GetParam();
  // Wraps the file system to count calls.
  FaultyFileSystem faulty;
  // A longer rewrite, so size and time see it.
  Workspace ws = one_of_each_change(faulty, "after, and longer");
  // Clears what preparing did to the counts.
  faulty.reset();
  // calls[name][op]: the calls of op naming the source (counted up to 4 each).
  const std::vector<FsOp> ops = {FsOp::Stat, FsOp::Lstat, FsOp::Open};
  // Counts by name, then by op.
  std::map<std::string, std::map<FsOp, int>> calls;
  // `name` is a copy, so each hook captures its own string.
  for (const std::string name : {"changed-file.txt", "brand-new.txt", "keep.txt"}) {
    // Each op.
    for (FsOp op : ops) {
      // Listed even when it stays zero, so the maps compare whole.
      calls[name][op] = 0;
      // One hook per call from the 1st to the 4th, so at most 4 calls are counted each.
      for (int n = 1; n <= 4; ++n) faulty.before_nth(op, n, [&calls, name, op] { ++calls[name][op]; }, name);
    }
  }

  // Either the three paths, or a full refresh.
  auto r = by_paths ? ws.refresh_paths({SourcePath{src("changed-file.txt")}, SourcePath{src("brand-new.txt")},
                                        SourcePath{src("keep.txt")}},
                                       false)
                    : ws.refresh();
  // Must succeed.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // With no problems.
  ASSERT_TRUE(r->errors.empty()) << r->errors.front().second.display();
  // The new file.
  EXPECT_EQ(r->added, 1u);
  // The rewritten file.
  EXPECT_EQ(r->refreshed, 1u);
  // Placed sources: one open, and no status read by path.
  const std::map<FsOp, int> placed = {{FsOp::Stat, 0}, {FsOp::Lstat, 0}, {FsOp::Open, 1}};
  // An unchanged source: no call at all.
  const std::map<FsOp, int> unchanged = {{FsOp::Stat, 0}, {FsOp::Lstat, 0}, {FsOp::Open, 0}};
  // The refreshed source.
  EXPECT_EQ(calls["changed-file.txt"], placed);
  // The added source.
  EXPECT_EQ(calls["brand-new.txt"], placed);
  // The kept source.
  EXPECT_EQ(calls["keep.txt"], unchanged);
  // The saved state is checked.
  expect_saved(ws);
}

// Names the two cases OfPaths and Full.
INSTANTIATE_TEST_SUITE_P(Refreshes, RefreshReadsOnce, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OfPaths" : "Full"); });

}  // namespace
}  // namespace brindlex::test
