/*
 * Tests LocalBackend on real directories inside a temporary directory. They cover the order and
 * contents of scan, roots that are files, links, missing or end in a slash, links and special
 * nodes below the root, and directories that are unreadable or change during the walk. They also
 * cover the interrupt check, the two-thread walk, the cap on open directories, conversion of
 * modification times, scan_subtree as a slice of the whole scan, exclude lists, and metadata,
 * read_bytes, open_file and exists. Faults are injected through the Env of a FaultyFileSystem,
 * which forwards calls on one thread, so scans through it stay single-threaded.
 */
#include "backend/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "fs.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ScopedTempDir;
using test::write_file;

void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path; }
void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Keeps the scan's order so tests can check ordering; the metadata is dropped.
std::vector<std::string> paths_of(const std::vector<ScanItem>& items) {
  std::vector<std::string> out;
  for (const auto& [path, meta] : items) out.push_back(path.bytes);
  return out;
}

// Path-to-metadata lookup for tests that do not care about order. emplace keeps the first entry if
// a path appeared twice.
std::map<std::string, SourceMetadata> by_path(const std::vector<ScanItem>& items) {
  std::map<std::string, SourceMetadata> out;
  for (const auto& [path, meta] : items) out.emplace(path.bytes, meta);
  return out;
}

// Names in the order the OS lists them, straight from readdir.
std::vector<std::string> os_listing(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

TEST(LocalBackendScan, ListsEveryDirectoryBeforeItsContentsInOsOrder) {
  ScopedTempDir tmp;
  const std::string root = tmp.join("src");
  make_dir(root);
  for (const char* d : {"b", "a", "a/x", "a/x/y", "c"}) make_dir(root + "/" + d);
  for (const char* f : {"f1", "a/f2", "a/x/f3", "a/x/y/f4", "c/f5", "zz"}) write_file(root + "/" + f, f);

  auto items = LocalBackend().scan(SourcePath{root});
  ASSERT_TRUE(items) << items.error().display();
  const auto paths = paths_of(*items);
  // The root plus five directories plus six files make 12 nodes.
  ASSERT_EQ(paths.size(), 12u);
  EXPECT_EQ(paths.front(), root);
  EXPECT_EQ((*items)[0].second.entry_type, EntryType::Directory);
  // Pre-order: each path's parent appears before it, and a directory's subtree is contiguous.
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const std::string up = fs::parent(paths[i]);
    const auto at = std::find(paths.begin(), paths.end(), up);
    ASSERT_NE(at, paths.end()) << paths[i];
    EXPECT_LT(at - paths.begin(), static_cast<std::ptrdiff_t>(i)) << paths[i];
    for (std::size_t j = static_cast<std::size_t>(at - paths.begin()) + 1; j < i; ++j) {
      EXPECT_TRUE(paths[j].starts_with(up + "/")) << paths[j] << " interrupts " << up;
    }
  }
  // The root's children come in the order the OS lists them.
  std::vector<std::string> children;
  for (const auto& p : paths) {
    if (fs::parent(p) == root) children.push_back(std::string(fs::file_name(p)));
  }
  // Only the root's direct children are compared with readdir's order. Deeper levels are covered
  // by the pre-order check above.
  EXPECT_EQ(children, os_listing(root));

  const auto meta = by_path(*items);
  EXPECT_EQ(meta.at(root + "/a/x/y").entry_type, EntryType::Directory);
  EXPECT_EQ(meta.at(root + "/a/x/y/f4").entry_type, EntryType::File);
  // write_file stores the relative name as content, so "a/x/y/f4" gives 8 bytes.
  EXPECT_EQ(meta.at(root + "/a/x/y/f4").size_bytes, 8u);
}

TEST(LocalBackendScan, RegularFileRootYieldsExactlyItselfUnderTheGivenPath) {
  ScopedTempDir tmp;
  write_file(tmp.join("f"), "hello");
  // The doubled slash must come back as given: scan does not normalise the root path.
  const std::string given = tmp.path() + "//f";
  auto items = LocalBackend().scan(SourcePath{given});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].first.bytes, given);
  // The mtime is copied from the result itself, since the test cannot know it; the size of 5 and
  // the kind are what is pinned.
  EXPECT_EQ((*items)[0].second, (SourceMetadata{(*items)[0].second.mtime_ns, 5, EntryType::File}));
}

TEST(LocalBackendScan, TrailingSlashRootJoinsNamesWithOneSlash) {
  ScopedTempDir tmp;
  make_dir(tmp.join("d"));
  write_file(tmp.join("d/f"), "x");
  auto items = LocalBackend().scan(SourcePath{tmp.join("d/")});
  ASSERT_TRUE(items);
  // The child is joined as "d/f", not "d//f", although the root keeps its trailing slash.
  EXPECT_EQ(paths_of(*items), (std::vector<std::string>{tmp.join("d/"), tmp.join("d/f")}));
}

struct EmptyRootCase {
  const char* name;
  // Builds whatever should sit at tmp/root before the scan.
  void (*setup)(const ScopedTempDir&);
};

class LocalBackendScanEmpty : public ::testing::TestWithParam<EmptyRootCase> {};

TEST_P(LocalBackendScanEmpty, YieldsAnEmptyList) {
  ScopedTempDir tmp;
  GetParam().setup(tmp);
  auto items = LocalBackend().scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(items) << items.error().display();
  // Each case is a success with an empty list, not an error.
  EXPECT_TRUE(items->empty());
}

// Missing and DanglingLink fail scan's first stat. LinkToFile passes it, but lstat sees a link, so
// the root is not listed, and what the link reaches is not a directory, so nothing is walked.
INSTANTIATE_TEST_SUITE_P(
    Roots, LocalBackendScanEmpty,
    ::testing::Values(
        EmptyRootCase{"Missing", [](const ScopedTempDir&) {}},
        EmptyRootCase{"LinkToFile",
                      [](const ScopedTempDir& t) {
                        write_file(t.join("file"), "x");
                        make_link(t.join("file"), t.join("root"));
                      }},
        EmptyRootCase{"DanglingLink", [](const ScopedTempDir& t) { make_link(t.join("gone"), t.join("root")); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalBackendScan, RootLinkToDirectoryIsWalkedThroughUnderTheLinkPath) {
  ScopedTempDir tmp;
  make_dir(tmp.join("real"));
  make_dir(tmp.join("real/sub"));
  write_file(tmp.join("real/sub/f"), "abc");
  make_link(tmp.join("real"), tmp.join("link"));

  auto items = LocalBackend().scan(SourcePath{tmp.join("link")});
  ASSERT_TRUE(items);
  // lstat sees a link, so the root itself is not listed, but its children are joined under the
  // link's path rather than the target's.
  EXPECT_EQ(paths_of(*items), (std::vector<std::string>{tmp.join("link/sub"), tmp.join("link/sub/f")}));
}

TEST(LocalBackendScan, LinksBelowTheRootAreNeitherListedNorFollowed) {
  ScopedTempDir tmp;
  make_dir(tmp.join("outside"));
  write_file(tmp.join("outside/secret"), "s");
  make_dir(tmp.join("root"));
  write_file(tmp.join("root/f"), "f");
  make_link(tmp.join("outside"), tmp.join("root/dirlink"));
  make_link(tmp.join("root/f"), tmp.join("root/filelink"));
  make_link(tmp.join("nowhere"), tmp.join("root/dangling"));

  auto items = LocalBackend().scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(items);
  // dirlink, filelink and dangling are all met as links: none is listed and "outside/secret" is
  // never reached.
  EXPECT_EQ(paths_of(*items), (std::vector<std::string>{tmp.join("root"), tmp.join("root/f")}));
}

TEST(LocalBackendScan, SpecialNodesAreListedAsFiles) {
  ScopedTempDir tmp;
  make_dir(tmp.join("root"));
  ASSERT_EQ(::mkfifo(tmp.join("root/fifo").c_str(), 0666), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tmp.join("root/sock");
  // A Unix socket path must fit in sun_path, or bind would get a truncated name.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Making a device node needs privileges, so the device check below only runs when mknod
  // succeeded.
  const bool have_device = ::mknod(tmp.join("root/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  auto items = LocalBackend().scan(SourcePath{tmp.join("root")});
  ::close(sock);
  ASSERT_TRUE(items);
  const auto meta = by_path(*items);
  // Every kind other than a directory, the root's link excepted, is listed as File.
  EXPECT_EQ(meta.at(tmp.join("root/fifo")).entry_type, EntryType::File);
  EXPECT_EQ(meta.at(tmp.join("root/sock")).entry_type, EntryType::File);
  if (have_device) {
    EXPECT_EQ(meta.at(tmp.join("root/null")).entry_type, EntryType::File);
  }
}

TEST(LocalBackendScan, UnreadableSubdirectoryIsListedWithNothingBeneath) {
  ScopedTempDir tmp;
  make_dir(tmp.join("root"));
  make_dir(tmp.join("root/locked"));
  write_file(tmp.join("root/locked/hidden"), "h");
  write_file(tmp.join("root/open"), "o");
  // Root bypasses permission bits, so the denial is injected where the walker opens the directory.
  FaultyFileSystem faulty;
  // Every OpenAt on a path containing "locked" fails with EACCES. That is not a "vanished" error,
  // so the directory is listed once and then named as unreadable.
  faulty.fail_always(FsOp::OpenAt, EACCES, "locked");

  auto items = LocalBackend(faulty.env()).scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(items) << items.error().display();
  const auto meta = by_path(*items);
  // root, root/locked and root/open.
  EXPECT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta.at(tmp.join("root/locked")).entry_type, EntryType::Directory);
  EXPECT_FALSE(meta.contains(tmp.join("root/locked/hidden")));
}

TEST(LocalBackendScan, DirectoryWhoseListingFailsIsListedWithNothingBeneath) {
  ScopedTempDir tmp;
  make_dir(tmp.join("root"));
  write_file(tmp.join("root/f"), "f");
  FaultyFileSystem faulty;
  // Listing the root's own directory fails, so scan keeps the root it already listed and stops.
  faulty.fail_always(FsOp::ListDir, EIO, "root");

  auto items = LocalBackend(faulty.env()).scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(items);
  EXPECT_EQ(paths_of(*items), std::vector<std::string>{tmp.join("root")});
}

// A tree being worked on changes under the walk: what went since its directory was listed is left
// out, and a node of another kind now is listed as that. Any other failure to read a listed node's
// status still fails the whole scan, naming it.
struct ChangeUnderWalkCase {
  const char* name;
  // The filesystem call that gets the injected error.
  FsOp op;      // the call that meets the change
  // The errno that call fails with.
  int error;    // what it fails with
  // When true, the whole scan must fail, with an error that names the node.
  bool fails;   // the scan fails, naming the node
  // The names under root the scan must list when it does not fail.
  std::vector<std::string> listed;  // below root, otherwise
};

void PrintTo(const ChangeUnderWalkCase& c, std::ostream* os) { *os << c.name; }

class LocalBackendScanUnderChange : public ::testing::TestWithParam<ChangeUnderWalkCase> {};

TEST_P(LocalBackendScanUnderChange, ListsTheTreeAsTheWalkFindsIt) {
  const ChangeUnderWalkCase& c = GetParam();
  ScopedTempDir tmp;
  make_dir(tmp.join("root"));
  write_file(tmp.join("root/a"), "a");
  make_dir(tmp.join("root/vanishing"));
  write_file(tmp.join("root/vanishing/inner"), "i");
  FaultyFileSystem faulty;
  // Every call of `c.op` on a path containing "vanishing" fails with `c.error`.
  faulty.fail_always(c.op, c.error, "vanishing");

  auto items = LocalBackend(faulty.env()).scan(SourcePath{tmp.join("root")});
  if (c.fails) {
    ASSERT_FALSE(items);
    // The error keeps the OS error number and names the path.
    EXPECT_EQ(items.error().kind(), ErrorKind::IoError);
    // The IoError keeps the injected errno, and its payload quotes the full path.
    EXPECT_EQ(items.error().os_errno(), c.error);
    EXPECT_NE(items.error().payload().find(quoted(tmp.join("root/vanishing"))), std::string::npos)
        << items.error().payload();
    return;
  }
  ASSERT_TRUE(items) << items.error().display();
  std::vector<std::string> expected{tmp.join("root")};
  for (const std::string& name : c.listed) expected.push_back(tmp.join("root/" + name));
  std::vector<std::string> got = paths_of(*items);
  // Sorted on both sides: these cases check membership, not order.
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalBackendScanUnderChange,
    ::testing::Values(
        // Removed after its directory was read: gone, as a later listing would say.
        ChangeUnderWalkCase{"RemovedBeforeItsStatus", FsOp::StatAt, ENOENT, false, {"a"}},
        // A directory removed (or swapped for a file) between its status and its opening is looked
        // at again; still unopenable after a few looks, it is listed with nothing beneath it.
        ChangeUnderWalkCase{"GoneBeforeItIsOpened", FsOp::OpenAt, ENOENT, false, {"a", "vanishing"}},
        ChangeUnderWalkCase{"StatusUnreadable", FsOp::StatAt, EIO, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A tree of `dirs` directories under tmp/root, each holding `files` files.
std::size_t plant_tree(const ScopedTempDir& tmp, int dirs, int files) {
  make_dir(tmp.join("root"));
  std::size_t entries = 0;
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = tmp.join("root/d" + std::to_string(d));
    make_dir(dir);
    ++entries;
    for (int f = 0; f < files; ++f) {
      write_file(dir + "/f" + std::to_string(f), "x");
      ++entries;
    }
  }
  return entries;
}

TEST(LocalBackendScan, AsksTheInterruptCheckBetweenEntries) {
  ScopedTempDir tmp;
  const std::size_t entries = plant_tree(tmp, 4, 5);
  // The link is one more entry the walk visits and checks, but it is only recorded as a link, not
  // listed.
  make_link(tmp.join("root/d0"), tmp.join("root/link"));  // listed, though not reported
  int asked = 0;
  FaultyFileSystem faulty;  // one thread: every check is asked on it
  Env env = faulty.env();
  env.interrupt = [&] {
    ++asked;
    return false;
  };
  auto items = LocalBackend(env).scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(items) << items.error().display();
  // The root plus 24 planted nodes; the link is not among them.
  EXPECT_EQ(items->size(), entries + 1);
  // The check is asked before each visited entry. The root's 5 entries (4 directories and the
  // link) plus 20 files make 25 checks.
  EXPECT_GE(asked, static_cast<int>(entries + 1));
}

// On the plain file system a tree with several directories at the top is walked on two threads:
// the list is the one a single walk gives, item for item, and Ctrl-C stops both walks.
TEST(LocalBackendScan, TwoThreadsListWhatOneWalkLists) {
  ScopedTempDir tmp;
  plant_tree(tmp, 7, 30);
  for (const char* d : {"root/d1/deep", "root/d1/deep/er", "root/d5/x"}) make_dir(tmp.join(d));
  for (const char* f : {"root/top-file", "root/d1/deep/er/f", "root/d5/x/g"}) write_file(tmp.join(f), f);
  make_link(tmp.join("root/d0"), tmp.join("root/d6/link"));
  FaultyFileSystem faulty;  // forwards every call, on one thread
  // The FaultyFileSystem run is one plain walk. The default Env may split the root's listing
  // across two threads, and the joined list must match it item for item.
  auto one = LocalBackend(faulty.env()).scan(SourcePath{tmp.join("root")});
  auto two = LocalBackend().scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*two, *one);
  // The root, plus seven directories each with 30 files (7 × 31), plus the 6 extra nodes: 224. The
  // link in d6 is not listed.
  EXPECT_EQ(one->size(), 1u + 7 * 31 + 6);

  for (int stop_at : {1, 5, 60}) {
    // Atomic because the interrupt check may be called from more than one thread in the two-thread
    // walk.
    std::atomic<int> asked = 0;
    Env env;
    env.interrupt = [&] { return ++asked >= stop_at; };
    // The tree has over 200 entries, so each stop point comes before the walk could end.
    auto stopped = LocalBackend(env).scan(SourcePath{tmp.join("root")});
    ASSERT_FALSE(stopped) << stop_at;
    EXPECT_EQ(stopped.error(), Error::interrupted());
  }
}

struct InterruptCase {
  const char* name;
  // The check answers true from its stop_at-th call on, and false before that.
  int stop_at;  // the interrupt check answers true from its stop_at-th call on
};

class LocalBackendScanInterrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(LocalBackendScanInterrupted, StopsAtOnceWithInterrupted) {
  ScopedTempDir tmp;
  plant_tree(tmp, 3, 4);
  int asked = 0;
  FaultyFileSystem faulty;
  Env env = faulty.env();
  env.interrupt = [&] { return ++asked >= GetParam().stop_at; };
  auto items = LocalBackend(env).scan(SourcePath{tmp.join("root")});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(items.error(), Error::interrupted());
  // Nothing more is looked at once the check said stop.
  EXPECT_EQ(asked, GetParam().stop_at);
  // Each false answer lets at most one entry be visited, and each visit costs one StatAt while its
  // directory is open. So at most stop_at − 1 StatAt calls can happen; 15 entries mean
  // AtTheLastEntry stops before the last one.
  EXPECT_LE(faulty.calls(FsOp::StatAt), GetParam().stop_at - 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, LocalBackendScanInterrupted,
                         ::testing::Values(InterruptCase{"BeforeTheFirstEntry", 1}, InterruptCase{"AfterOneEntry", 2},
                                           InterruptCase{"DeepInTheTree", 9}, InterruptCase{"AtTheLastEntry", 15}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalBackendScan, AnInterruptRequestedElsewhereMidwayIsHonoured) {
  ScopedTempDir tmp;
  plant_tree(tmp, 3, 4);
  bool stop = false;
  FaultyFileSystem faulty;
  // ListDir runs once for the root, then once per subdirectory entered. The third call is the
  // second subdirectory's listing, which still succeeds after the flag is set.
  faulty.before_nth(FsOp::ListDir, 3, [&] { stop = true; });  // while listing the second subdirectory
  Env env = faulty.env();
  env.interrupt = [&] { return stop; };
  auto items = LocalBackend(env).scan(SourcePath{tmp.join("root")});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), Error::interrupted());
  // The check before the next entry sees the flag, so no fourth listing happens.
  EXPECT_EQ(faulty.calls(FsOp::ListDir), 3);
}

TEST(LocalBackendScan, NeverHoldsMoreThanTenDirectoriesOpen) {
  ScopedTempDir tmp;
  std::string dir = tmp.join("root");
  make_dir(dir);
  std::vector<std::string> expected{dir};
  // Each level holds a file "f" and a directory "d", giving a chain 40 directories deep.
  for (int depth = 0; depth < 40; ++depth) {
    write_file(dir + "/f", "x");
    dir += "/d";
    make_dir(dir);
    expected.push_back(dir.substr(0, dir.size() - 2) + "/f");
  }
  // Fill every free descriptor number up to the highest one open and cap the limit so that exactly
  // eleven more can be opened: ten directories plus the duplicate a listing takes. A walk holding
  // an eleventh directory open would fail to open or list it and lose the rest of the chain.
  int highest = 0;
  // Finds the highest descriptor open in this process. Filling every free number below it makes
  // further opens land strictly above it.
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  std::vector<int> fillers;
  // Opens /dev/null until a descriptor above `highest` comes back. That one is closed at once, and
  // the ones kept fill the gaps.
  while (true) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit leaves exactly the 11 descriptor numbers highest+1 to highest+11 free.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1 + 10 + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto items = LocalBackend().scan(SourcePath{tmp.join("root")});
  // The limit and the fillers are restored before any assertion that could end the test early.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);

  ASSERT_TRUE(items);
  // The root, 40 directories and 40 files make 81 nodes. Losing the chain at any depth would drop
  // nodes from this count.
  EXPECT_EQ(items->size(), 81u);  // root, 40 directories, 40 files
  const auto meta = by_path(*items);
  EXPECT_TRUE(meta.contains(dir)) << "deepest directory missing";
  for (const auto& p : expected) EXPECT_TRUE(meta.contains(p)) << p;
}

TEST(LocalBackendScan, ModificationTimesKeepNanosecondsAndClampBeforeTheEpoch) {
  ScopedTempDir tmp;
  make_dir(tmp.join("root"));
  write_file(tmp.join("root/recent"), "r");
  write_file(tmp.join("root/ancient"), "a");
  // UTIME_OMIT leaves the access time alone. The modification time becomes 1'700'000'000 s and
  // 123'456'789 ns.
  const timespec recent[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  // One day before the epoch, plus 5 ns.
  const timespec ancient[2] = {{0, UTIME_OMIT}, {-86'400, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.join("root/recent").c_str(), recent, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.join("root/ancient").c_str(), ancient, 0), 0);

  auto items = LocalBackend().scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(items);
  const auto meta = by_path(*items);
  // 1'700'000'000 s × 10⁹ + 123'456'789 ns = 1'700'000'000'123'456'789 ns. No precision is lost.
  EXPECT_EQ(meta.at(tmp.join("root/recent")).mtime_ns, static_cast<u128>(1'700'000'000'123'456'789ULL));
  // A time before the epoch is clamped to 0 rather than wrapping.
  EXPECT_EQ(meta.at(tmp.join("root/ancient")).mtime_ns, 0u);
}

// scan_subtree against the whole scan: the slice of it at and below the node, in the same order.
struct SubtreeCase {
  const char* name;
  // The path components from the root to the node, one name each.
  std::vector<std::string> names;  // below the root
  // Whether the whole scan lists the node at all.
  bool reached;                    // the whole scan lists the node
};

void PrintTo(const SubtreeCase& c, std::ostream* os) { *os << c.name; }

class LocalBackendScanSubtree : public ::testing::TestWithParam<SubtreeCase> {};

TEST_P(LocalBackendScanSubtree, ListsWhatTheWholeScanListsThere) {
  ScopedTempDir dir;
  const std::string root = dir.join("root");
  make_dir(root);
  for (const char* d : {"a", "a/b", "a/b/c", "a/bee", "d", "far"}) make_dir(root + "/" + d);
  for (const char* f : {"a/f1", "a/b/f2", "a/b/c/f3", "a/bee/f4", "d/f5", "top", "far/f6"}) {
    write_file(root + "/" + f, f);
  }
  // A link to a directory at the top, which the scan meets but never follows.
  make_link(root + "/a/b", root + "/via");      // a link to a directory, at the top
  // A link inside a listed tree, so slices through a/b must report it in their notes.
  make_link("nowhere", root + "/a/b/dangling");  // a link inside a listed tree
  // A backslash in a name, so paths are compared byte for byte.
  write_file(root + "/a/b/bad\\name", "x");

  const SubtreeCase& c = GetParam();
  std::string node = root;
  for (const std::string& n : c.names) node += "/" + n;
  ScanNotes whole_notes, notes;
  auto whole = LocalBackend().scan(SourcePath{root}, &whole_notes);
  ASSERT_TRUE(whole.has_value());
  std::vector<std::string> expected;
  for (const std::string& p : paths_of(*whole)) {
    // Matches with `node + "/"` so that "a/bee" is not counted as lying under "a/b".
    if (p == node || p.starts_with(node + "/")) expected.push_back(p);
  }
  std::vector<std::string> expected_links;
  for (const SourcePath& l : whole_notes.links) {
    if (l.bytes == node || l.bytes.starts_with(node + "/")) expected_links.push_back(l.bytes);
  }
  auto part = LocalBackend().scan_subtree(SourcePath{root}, c.names, &notes);
  ASSERT_TRUE(part.has_value()) << part.error().display();
  EXPECT_EQ(paths_of(*part), expected);
  // The slice is non-empty exactly when the whole scan reaches the node.
  EXPECT_EQ(!expected.empty(), c.reached);
  std::vector<std::string> links;
  for (const SourcePath& l : notes.links) links.push_back(l.bytes);
  EXPECT_EQ(links, expected_links);
  EXPECT_FALSE(notes.root_unreadable.has_value());
  // Same metadata as the whole scan's for each node listed.
  const auto all = by_path(*whole);
  // Every node in the slice carries the same metadata as in the whole scan.
  for (const auto& [path, meta] : *part) EXPECT_EQ(all.at(path.bytes), meta) << path.bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, LocalBackendScanSubtree,
    ::testing::Values(SubtreeCase{"ADirectoryWithItsTree", {"a"}, true},
                      SubtreeCase{"ADeeperDirectory", {"a", "b"}, true},
                      SubtreeCase{"ASiblingThatSharesAPrefix", {"a", "bee"}, true},
                      SubtreeCase{"AFile", {"a", "b", "c", "f3"}, true},
                      SubtreeCase{"AnOddName", {"a", "b", "bad\\name"}, true},
                      SubtreeCase{"AMissingNode", {"a", "nope"}, false},
                      SubtreeCase{"UnderAMissingDirectory", {"gone", "x", "y"}, false},
                      SubtreeCase{"UnderAFile", {"top", "x"}, false},
                      SubtreeCase{"ALinkItself", {"via"}, false},
                      SubtreeCase{"ThroughALink", {"via", "c"}, false},
                      SubtreeCase{"ADanglingLinkItself", {"a", "b", "dangling"}, false}),
    [](const ::testing::TestParamInfo<SubtreeCase>& info) { return std::string(info.param.name); });

TEST(LocalBackendScanSubtree, AnAwayRootIsUnreadableAsInTheWholeScan) {
  ScopedTempDir dir;
  make_link(dir.join("nowhere"), dir.join("dangling"));
  write_file(dir.join("file"), "x");
  // A missing root and a dangling link both fail scan_subtree's first stat with ENOENT, which is
  // stored as root_unreadable.
  for (const std::string& root : {dir.join("missing"), dir.join("dangling")}) {
    ScanNotes notes;
    auto part = LocalBackend().scan_subtree(SourcePath{root}, {"a"}, &notes);
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(part->empty());
    ASSERT_TRUE(notes.root_unreadable.has_value()) << root;
    EXPECT_EQ(notes.root_unreadable->os_errno(), ENOENT);
  }
  // A file root holds nothing below it.
  ScanNotes notes;
  auto part = LocalBackend().scan_subtree(SourcePath{dir.join("file")}, {"a"}, &notes);
  ASSERT_TRUE(part.has_value());
  EXPECT_TRUE(part->empty());
  // A file root is readable but not a directory. The result is empty, and root_unreadable is not
  // set.
  EXPECT_FALSE(notes.root_unreadable.has_value());
}

// A back-end with an exclude list lists the tree less what it leaves out, never looking inside a
// directory left out, and its subtree scans agree with its whole scan.
TEST(LocalBackendScanExcluding, LeavesOutWhatThePatternsNameAndNeverEntersIt) {
  ScopedTempDir dir;
  const std::string root = dir.join("root");
  make_dir(root);
  for (const char* d : {".git", ".git/objects", "pkg", "pkg/__pycache__", "build", "src", "src/build"}) {
    make_dir(root + "/" + d);
  }
  for (const char* f : {".git/HEAD", ".git/objects/x", "pkg/a.py", "pkg/a.pyc", "pkg/__pycache__/a.pyc",
                        "build/out.o", "src/build/keep.c", "src/main.c"}) {
    write_file(root + "/" + f, f);
  }
  // This link sits inside a directory that is left out, so it is never met and never lands in
  // `notes.links`.
  make_link("nowhere", root + "/.git/link");  // inside what is left out: not even met

  // The anchored "/build/" leaves out the top-level build but keeps src/build. "*.pyc" and
  // "__pycache__/" remove the compiled files.
  auto exclude = ExcludeList::compile({".git/", "__pycache__/", "*.pyc", "/build/"});
  ASSERT_TRUE(exclude.has_value());
  const LocalBackend backend(Env{}, WatchConfig{}, *exclude);
  ScanNotes notes;
  auto items = backend.scan(SourcePath{root}, &notes);
  ASSERT_TRUE(items.has_value()) << items.error().display();
  std::vector<std::string> listed = paths_of(*items);
  std::sort(listed.begin(), listed.end());
  const std::vector<std::string> expected{root, root + "/pkg", root + "/pkg/a.py", root + "/src",
                                          root + "/src/build", root + "/src/build/keep.c", root + "/src/main.c"};
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(notes.links.empty());
  EXPECT_TRUE(notes.unreadable_dirs.empty());

  // Each pair gives the names and the expected count. {"pkg"} gives pkg and pkg/a.py;
  // {"src","build"} gives src/build and keep.c. Every path through something left out gives 0, as
  // the whole scan would not reach it.
  const std::vector<std::pair<std::vector<std::string>, std::size_t>> subtrees{
      {{".git"}, 0}, {{".git", "HEAD"}, 0}, {{"pkg"}, 2}, {{"pkg", "a.pyc"}, 0}, {{"pkg", "__pycache__", "a.pyc"}, 0},
      {{"build", "out.o"}, 0}, {{"src", "build"}, 2}};
  for (const auto& [names, count] : subtrees) {
    auto part = backend.scan_subtree(SourcePath{root}, names);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->size(), count) << names.back();
  }
}

TEST(LocalBackendScanExcluding, TwoThreadsLeaveOutWhatOneWalkLeavesOut) {
  ScopedTempDir tmp;
  plant_tree(tmp, 7, 30);
  auto exclude = ExcludeList::compile({"d3/", "f1*"});
  ASSERT_TRUE(exclude.has_value());
  FaultyFileSystem faulty;  // forwards every call, on one thread
  // One walk on a single thread through FaultyFileSystem. The default Env may split the root
  // across two threads, and both must apply the same Skip.
  auto one = LocalBackend(faulty.env(), WatchConfig{}, *exclude).scan(SourcePath{tmp.join("root")});
  auto two = LocalBackend(Env{}, WatchConfig{}, *exclude).scan(SourcePath{tmp.join("root")});
  auto all = LocalBackend().scan(SourcePath{tmp.join("root")});
  ASSERT_TRUE(one && two && all);
  EXPECT_EQ(*two, *one);
  // Without exclusions there are 1 + 7 × 31 = 218 nodes. Leaving out d3 and its 30 files alone
  // would give 187, so the f1 files must be gone too.
  EXPECT_LT(one->size(), all->size() - 31);  // d3 and its 30 files, and every f1...
  for (const std::string& p : paths_of(*one)) {
    EXPECT_EQ(p.find("/root/d3"), std::string::npos) << p;
    // rfind(…, 0) only tests whether the name starts with "f1".
    EXPECT_EQ(fs::file_name(p).rfind("f1", 0), std::string::npos) << p;
  }
}

TEST(LocalBackendMetadata, ReportsTheLinkItselfAsAFile) {
  ScopedTempDir tmp;
  make_dir(tmp.join("target_dir"));
  make_link(tmp.join("target_dir"), tmp.join("link"));
  auto meta = LocalBackend().metadata(SourcePath{tmp.join("link")});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->entry_type, EntryType::File);
  // A link's own size is the length of its target string. Equal sizes show the link itself was
  // read, not the directory it points to.
  EXPECT_EQ(meta->size_bytes, tmp.join("target_dir").size());
}

TEST(LocalBackendMetadata, DirectoryAndMissingPath) {
  ScopedTempDir tmp;
  auto dir = LocalBackend().metadata(SourcePath{tmp.path()});
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->entry_type, EntryType::Directory);
  auto missing = LocalBackend().metadata(SourcePath{tmp.join("nope")});
  ASSERT_FALSE(missing);
  // metadata passes the lstat error through as a plain io(ENOENT), with no path in its message.
  EXPECT_EQ(missing.error(), Error::io(ENOENT));
}

TEST(LocalBackendReadBytes, ReadsWholeFileThroughLinks) {
  ScopedTempDir tmp;
  std::string content(200'000, '\0');
  // The bytes wrap every 256 and include NULs, so the read must be binary-exact over many read
  // calls.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(tmp.join("f"), content);
  make_link(tmp.join("f"), tmp.join("l"));
  write_file(tmp.join("empty"), "");
  EXPECT_EQ(LocalBackend().read_bytes(SourcePath{tmp.join("l")}).value(), content);
  EXPECT_EQ(LocalBackend().read_bytes(SourcePath{tmp.join("empty")}).value(), "");
}

TEST(LocalBackendReadBytes, ReadsAFileWhoseReportedSizeIsWrong) {
  // Kernel-made files report size 0 yet have content; the reported size is only a hint.
  auto r = LocalBackend().read_bytes(SourcePath{"/proc/self/status"});
  ASSERT_TRUE(r) << r.error().display();
  // /proc/self/status reports size 0 but has content. Reading past the hint until the end finds
  // "Pid:".
  EXPECT_NE(r->find("Pid:"), std::string::npos);
}

TEST(LocalBackendReadBytes, GoesThroughItsFileSystem) {
  ScopedTempDir tmp;
  write_file(tmp.join("f"), std::string(300'000, 'r'));
  FaultyFileSystem faulty;
  // 300'000 bytes take more than one Read. The second Read on "/f" fails with EIO.
  faulty.fail_nth(FsOp::Read, 2, EIO, "/f");
  auto r = LocalBackend(faulty.env()).read_bytes(SourcePath{tmp.join("f")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EIO));
  // No Read is attempted after the first failure.
  EXPECT_EQ(faulty.calls(FsOp::Read), 2);
  faulty.reset();
  EXPECT_EQ(LocalBackend(faulty.env()).read_bytes(SourcePath{tmp.join("f")}).value(), std::string(300'000, 'r'));
  // Unfaulted, reading goes on until a Read returns the end, so at least two calls happen.
  EXPECT_GE(faulty.calls(FsOp::Read), 2);  // until a read finds the end
}

struct ReadFailure {
  const char* name;
  std::string (*setup)(const ScopedTempDir&);
  Error expected;
};

class LocalBackendReadBytesFails : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(LocalBackendReadBytesFails, WithIoErrorAndWithoutBlocking) {
  ScopedTempDir tmp;
  const std::string path = GetParam().setup(tmp);
  auto r = LocalBackend().read_bytes(SourcePath{path});
  ASSERT_FALSE(r);
  // Each case fails at once with the exact error, and none of them blocks.
  EXPECT_EQ(r.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LocalBackendReadBytesFails,
    ::testing::Values(
        ReadFailure{"Missing", [](const ScopedTempDir& t) { return t.join("none"); }, Error::io(ENOENT)},
        ReadFailure{"Directory", [](const ScopedTempDir& t) { return t.path(); }, Error::io(EISDIR)},
        // A FIFO with no writer would block a plain open; /dev/zero would never end.
        ReadFailure{"Fifo",
                    [](const ScopedTempDir& t) {
                      ::mkfifo(t.join("fifo").c_str(), 0666);
                      // Opening a FIFO with no writer would block a plain open; read_bytes must
                      // refuse it as not a regular file.
                      return t.join("fifo");
                    },
                    Error::io_message("the path is not a regular file")},
        ReadFailure{"EndlessDevice", [](const ScopedTempDir&) { return std::string("/dev/zero"); },
                    Error::io_message("the path is not a regular file")}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- open_file and exists: how the workspace opens a source and asks whether one is there

struct OpenCase {
  const char* name;
  std::string (*setup)(const ScopedTempDir&);
  // The node kind the status of the opened descriptor must report.
  fs::NodeKind kind;  // of what is opened
  // The expected size, checked only when the kind is File.
  std::uint64_t size;
};

class LocalBackendOpenFile : public ::testing::TestWithParam<OpenCase> {};

TEST_P(LocalBackendOpenFile, FollowsLinksAndGivesTheStatusOfWhatItOpenedRefusingNoKind) {
  ScopedTempDir tmp;
  const std::string path = GetParam().setup(tmp);
  auto opened = LocalBackend().open_file(SourcePath{path});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_TRUE(opened->fd.valid());
  EXPECT_EQ(opened->status.kind, GetParam().kind);
  if (GetParam().kind == fs::NodeKind::File) {
    EXPECT_EQ(opened->status.size, GetParam().size);
  }
  struct stat by_path{};
  ASSERT_EQ(::stat(path.c_str(), &by_path), 0);
  // stat follows links, so matching inodes prove open_file opened the link's target, not the link.
  EXPECT_EQ(opened->status.ino, by_path.st_ino);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LocalBackendOpenFile,
    ::testing::Values(OpenCase{"File",
                               [](const ScopedTempDir& t) {
                                 write_file(t.join("f"), "hello");
                                 return t.join("f");
                               },
                               fs::NodeKind::File, 5},
                      OpenCase{"LinkToAFile",
                               [](const ScopedTempDir& t) {
                                 write_file(t.join("f"), "hello, link");
                                 make_link(t.join("f"), t.join("l"));
                                 return t.join("l");
                               },
                               fs::NodeKind::File, 11},
                      // Opened without a writer and without waiting for one; the caller refuses it.
                      OpenCase{"FifoWithoutAWriter",
                               [](const ScopedTempDir& t) {
                                 ::mkfifo(t.join("fifo").c_str(), 0666);
                                 return t.join("fifo");
                               },
                               fs::NodeKind::Other, 0},
                      OpenCase{"Directory", [](const ScopedTempDir& t) { return t.path(); },
                               fs::NodeKind::Directory, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalBackendOpenFile, FailsWithTheErrorOfItsFileSystem) {
  ScopedTempDir tmp;
  write_file(tmp.join("f"), "x");
  make_link(tmp.join("none"), tmp.join("dangling"));
  EXPECT_EQ(LocalBackend().open_file(SourcePath{tmp.join("none")}).error(), Error::io(ENOENT));
  // A dangling link follows to nothing and fails just as a missing path does.
  EXPECT_EQ(LocalBackend().open_file(SourcePath{tmp.join("dangling")}).error(), Error::io(ENOENT));
  FaultyFileSystem faulty;
  faulty.fail_nth(FsOp::Open, 1, EACCES, "/f");
  EXPECT_EQ(LocalBackend(faulty.env()).open_file(SourcePath{tmp.join("f")}).error(), Error::io(EACCES));
  faulty.reset();
  // The open succeeds but reading the status of what was opened fails, and the whole call fails
  // with that errno.
  faulty.fail_nth(FsOp::Fstat, 1, EIO);
  EXPECT_EQ(LocalBackend(faulty.env()).open_file(SourcePath{tmp.join("f")}).error(), Error::io(EIO));
}

TEST(LocalBackendExists, FollowsLinksAsStatDoes) {
  ScopedTempDir tmp;
  write_file(tmp.join("f"), "x");
  make_link(tmp.join("f"), tmp.join("l"));
  make_link(tmp.join("none"), tmp.join("dangling"));
  const LocalBackend backend;
  EXPECT_TRUE(backend.exists(SourcePath{tmp.join("f")}));
  EXPECT_TRUE(backend.exists(SourcePath{tmp.join("l")}));
  EXPECT_TRUE(backend.exists(SourcePath{tmp.path()}));
  // stat follows the dangling link to nothing, so it does not exist.
  EXPECT_FALSE(backend.exists(SourcePath{tmp.join("dangling")}));
  EXPECT_FALSE(backend.exists(SourcePath{tmp.join("none")}));
  FaultyFileSystem faulty;
  faulty.fail_nth(FsOp::Stat, 1, EIO, "/f");
  // An unreadable status makes exists answer false rather than fail.
  EXPECT_FALSE(LocalBackend(faulty.env()).exists(SourcePath{tmp.join("f")}));
}

}  // namespace
}  // namespace brindlex
