#include "journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "manifest.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"
#include "undo.hpp"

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
void move(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// The creation time of a node (its status change time where the file system keeps no creation time).
std::int64_t made_at(const std::string& path) {
  struct statx st;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &st) != 0) return -1;
  const statx_timestamp& t = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Everything under `dir`, times aside.
test::Tree snapshot(const std::string& dir) { return test::tree_of(dir); }

// A snapshot less the entries under the given prefixes.
std::map<std::string, std::string> without(std::map<std::string, std::string> snap,
                                           const std::vector<std::string>& prefixes) {
  std::erase_if(snap, [&](const auto& item) {
    for (const auto& p : prefixes) {
      if (item.first == p || item.first.starts_with(p + "/")) return true;
    }
    return false;
  });
  return snap;
}

Manifest manifest_with(std::uint64_t updated) {
  Manifest m;
  m.created_at_epoch_secs = 1;
  m.updated_at_epoch_secs = updated;
  m.strategy = MaterializeStrategy::Reflink;
  return m;
}

// The file system the root is reached through: as it is, or one that keeps no creation times, so
// that recovery tells old nodes from new ones by their status change times.
class NoCreationTimes final : public fs::ForwardingFileSystem {
 public:
  NoCreationTimes() : fs::ForwardingFileSystem(fs::local()) {}
  Result<fs::FileStatus> stat(const std::string& path) override { return plain(ForwardingFileSystem::stat(path)); }
  Result<fs::FileStatus> lstat(const std::string& path) override { return plain(ForwardingFileSystem::lstat(path)); }
  Result<fs::FileStatus> stat_at(int dir_fd, std::string_view name) override {
    return plain(ForwardingFileSystem::stat_at(dir_fd, name));
  }
  Result<fs::FileStatus> fstat(int fd) override { return plain(ForwardingFileSystem::fstat(fd)); }

 protected:
  int intercept(fs::Op, std::string_view, std::string_view) override { return 0; }

 private:
  static Result<fs::FileStatus> plain(Result<fs::FileStatus> st) {
    if (st) st->birth_ns = 0;
    return st;
  }
};

// A workspace root with its metadata directory and a saved manifest, beside a directory outside it.
class JournalTest : public ::testing::Test {
 public:
  void SetUp() override {
    make_dir(tmp_.join("outside"));
    write_file(tmp_.join("outside/precious"), "outside data");
    ASSERT_TRUE(manifest::ensure_workspace_dir(root_path()).has_value());
    open_root(fs::local());
    ASSERT_TRUE(manifest::save_at(fs::local(), manifest_file(), manifest_with(1)).has_value());
  }

  void open_root(fs::FileSystem& files) {
    meta_.reset();
    root_.reset();
    auto dir = fs::RootDir::open(files, root_path());
    ASSERT_TRUE(dir.has_value());
    root_.emplace(std::move(*dir));
    auto meta = manifest::open_metadata_dir(*root_, false);
    ASSERT_TRUE(meta.has_value());
    meta_ = std::move(*meta);
  }

  std::string root_path() const { return tmp_.join("ws"); }
  std::string at(std::string_view rel) const { return tmp_.join("ws/" + std::string(rel)); }
  std::string journal_path() const { return at(".brindlex/journal"); }
  manifest::ManifestFile manifest_file() const {
    return manifest::ManifestFile{meta_.get(), std::string(manifest::kManifestFileName), at(".brindlex/manifest.json")};
  }
  std::optional<manifest::Stamp> stamp() const {
    auto s = manifest::stamp_at(fs::local(), manifest_file());
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }
  journal::Intent intent(std::string_view op = "test") const { return journal::Intent(op, stamp()); }

  // Waits until a node made now would carry a later creation time than every node made so far, so
  // that "made before the journal" and "made after it" are told apart however coarse the clock.
  void next_tick() {
    const std::string marker = tmp_.join("tick-marker");
    write_file(marker, "");
    const auto before = made_at(marker);
    const std::string probe = tmp_.join("tick-probe");
    for (int i = 0; i < 5000; ++i) {
      write_file(probe, "");
      const auto now = made_at(probe);
      ::unlink(probe.c_str());
      if (now > before) {
        ::unlink(marker.c_str());
        return;
      }
      ::usleep(200);
    }
    FAIL() << "the file system clock does not move";
  }

  void write_journal(const journal::Intent& i) {
    next_tick();
    ASSERT_TRUE(journal::write(fs::local(), fs::system_clock(), meta_.get(), i).has_value());
    next_tick();
  }

  // Writes journal bytes exactly as given (followed by the end mark when `terminate`).
  void write_raw_journal(std::string text, bool terminate = true) {
    next_tick();
    if (terminate) text += std::string("end\0", 4);
    const int fd = ::open(journal_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    next_tick();
  }

  Result<bool> recover() { return journal::recover(*root_, meta_.get(), root_path()); }

  // Records, as an operation does as it goes, that it placed the node now at `rel`: in a pack when
  // `packed_` (as a batch writes them), else in a record of its own (as every journal did before
  // packs, which recovery still reads).
  void record_placed(std::string_view rel) {
    auto st = fs::local().lstat(at(rel));
    ASSERT_TRUE(st.has_value());
    journal::Intent more = journal::Intent::more();
    if (packed_) {
      journal::PlacedPack pack;
      ASSERT_TRUE(pack.add(rel, fs::node_id(*st)));
      more.placed(pack);
    } else {
      more.placed(rel, fs::node_id(*st));
    }
    ASSERT_TRUE(journal::append_unflushed(fs::local(), meta_.get(), more).has_value());
  }
  bool packed_ = false;

  ScopedTempDir tmp_;
  // File systems a test may reach the root through; declared first, so they outlive the root.
  FaultyFileSystem faulty_;
  NoCreationTimes no_birth_;
  std::optional<fs::RootDir> root_;
  fs::FdGuard meta_;
};

// Only a record of a node to be made needs the file clock to have passed the journal's time.
TEST_F(JournalTest, WriteWaitsForTheFileClockOnlyWhenANodeIsToBeMade) {
  struct Case {
    const char* name;
    void (*fill)(journal::Intent&);
    bool waits;
  };
  const Case cases[] = {
      {"moves and removals",
       [](journal::Intent& i) {
         i.trashed("a", 0);
         i.renamed("b", "c");
         i.removed_dir("d");
       },
       false},
      {"a node made", [](journal::Intent& i) { i.trashed("a", 0); i.created("e"); }, true},
      // Recovery removes a directory it made when empty, whatever its time.
      {"directories made", [](journal::Intent& i) { i.created_dir("g"); i.created_dir("g/h"); }, false},
      {"a file in a directory made", [](journal::Intent& i) { i.created_dir("g"); i.created("g/i"); }, true},
      {"a node swapped in", [](journal::Intent& i) { i.exchanged("t", "f"); }, true},
  };
  for (const Case& c : cases) {
    journal::Intent i = intent();
    c.fill(i);
    test::StuckFileClock clock;
    auto since = journal::write(fs::local(), clock, meta_.get(), i);
    ASSERT_TRUE(since.has_value()) << c.name;
    EXPECT_EQ(clock.naps > 0, c.waits) << c.name;
    ASSERT_TRUE(journal::remove(fs::local(), meta_.get()));
  }
}

TEST_F(JournalTest, WriteCreatesTheJournalExclusivelyAndRemoveDropsIt) {
  EXPECT_FALSE(journal::present(fs::local(), meta_.get()));
  ASSERT_TRUE(journal::write(fs::local(), fs::system_clock(), meta_.get(), intent()).has_value());
  EXPECT_TRUE(journal::present(fs::local(), meta_.get()));
  struct stat st;
  ASSERT_EQ(::lstat(journal_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second operation cannot write over a journal that is still there.
  auto again = journal::write(fs::local(), fs::system_clock(), meta_.get(), intent());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Error::io(EEXIST));
  ASSERT_TRUE(journal::remove(fs::local(), meta_.get()).has_value());
  EXPECT_FALSE(journal::present(fs::local(), meta_.get()));
  EXPECT_TRUE(journal::remove(fs::local(), meta_.get()).has_value());
}

TEST_F(JournalTest, WriteNeverFollowsALinkAtTheJournalsName) {
  make_link(tmp_.join("outside/made-through-link"), journal_path());
  auto r = journal::write(fs::local(), fs::system_clock(), meta_.get(), intent());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_errno(), EEXIST);
  EXPECT_FALSE(test::exists(tmp_.join("outside/made-through-link")));
}

struct WriteFault {
  const char* name;
  FsOp op;
  int os_errno;
};

class JournalWriteFails : public JournalTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(JournalWriteFails, AndLeavesNoJournal) {
  FaultyFileSystem faulty;
  faulty.fail_nth(GetParam().op, 1, GetParam().os_errno);
  auto r = journal::write(faulty, fs::system_clock(), meta_.get(), intent());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::io(GetParam().os_errno));
  EXPECT_FALSE(test::exists(journal_path()));
}

INSTANTIATE_TEST_SUITE_P(Faults, JournalWriteFails,
                         ::testing::Values(WriteFault{"Creating", FsOp::OpenAt, EACCES},
                                           WriteFault{"Writing", FsOp::WriteAll, ENOSPC},
                                           WriteFault{"Flushing", FsOp::Fsync, EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalTest, RecoverWithoutAJournalDoesNothing) {
  const auto before = snapshot(root_path());
  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(*r);
  EXPECT_EQ(snapshot(root_path()), before);
}

// ----- an operation that crashed midway, by how far it got

// The state the tests start from (made before the journal), what the operation announces, and the
// changes it makes, in order.
class CrashedOperation : public JournalTest {
 protected:
  void plant_before() {
    write_file(at("keep"), "the user's file, there before");
    make_dir(at("src_dir"));
    write_file(at("src_dir/moved"), "moved content");
    write_file(at("trashme"), "trashed content");
    make_dir(at("gone_dir"));
    make_dir(at("user_dir"));
  }

  journal::Intent announce() const {
    journal::Intent i = intent("crashed");
    i.created("keep");  // named, but the user's file was there first: it must stay
    // Missing directories are named on their own, before what goes in them, as the writer does.
    i.created("new_dir");
    i.created("new_dir/inner");
    i.created("new_dir/inner/file");
    i.created("user_dir/added");
    i.created("newlink");
    i.created("dst_dir");
    i.created("dst_dir/sub");
    i.renamed("src_dir/moved", "dst_dir/sub/moved");
    i.trashed("trashme", 0);
    i.removed_dir("gone_dir");
    return i;
  }

  std::vector<std::function<void()>> steps() {
    return {
        [this] {
          make_dir(at("new_dir"));
          make_dir(at("new_dir/inner"));
          write_file(at("new_dir/inner/file"), "new");
          record_placed("new_dir/inner/file");
        },
        [this] {
          write_file(at("user_dir/added"), "added");
          record_placed("user_dir/added");
        },
        [this] {
          make_link(tmp_.join("outside"), at("newlink"));
          record_placed("newlink");
        },
        [this] {
          make_dir(at("dst_dir"));
          make_dir(at("dst_dir/sub"));
          move(at("src_dir/moved"), at("dst_dir/sub/moved"));
        },
        [this] {
          make_dir(at(".brindlex/trash"));
          move(at("trashme"), at(".brindlex/trash/0"));
        },
        [this] { ASSERT_EQ(::rmdir(at("gone_dir").c_str()), 0); },
    };
  }
};

// How many steps were done, and whether the identities went in packs.
class CrashedBeforeSaving : public CrashedOperation, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(CrashedBeforeSaving, IsUndoneWholeAndTheJournalRemoved) {
  const auto [done, packed] = GetParam();
  packed_ = packed;
  plant_before();
  const auto before = snapshot(tmp_.path());
  write_journal(announce());
  auto all = steps();
  for (int k = 0; k < done; ++k) all[static_cast<std::size_t>(k)]();
  const auto manifest_stamp = stamp();

  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_EQ(snapshot(tmp_.path()), before);
  EXPECT_FALSE(journal::present(fs::local(), meta_.get()));
  EXPECT_FALSE(test::exists(at(".brindlex/trash")));
  EXPECT_TRUE(stamp() == manifest_stamp);

  // A second run finds nothing to do.
  auto again = recover();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(StepsDone, CrashedBeforeSaving, ::testing::Combine(::testing::Range(0, 7), ::testing::Bool()),
                         [](const auto& info) {
                           return "After" + std::to_string(std::get<0>(info.param)) + "Steps" +
                                  (std::get<1>(info.param) ? "Packed" : "");
                         });

TEST_F(CrashedOperation, ThatSavedKeepsItsChangesAndEmptiesTheTrash) {
  plant_before();
  write_journal(announce());
  for (auto& step : steps()) step();
  ASSERT_TRUE(manifest::save_at(fs::local(), manifest_file(), manifest_with(2)).has_value());
  auto expected = without(snapshot(tmp_.path()), {"ws/.brindlex/journal", "ws/.brindlex/trash"});

  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_EQ(snapshot(tmp_.path()), expected);
  EXPECT_FALSE(test::exists(at(".brindlex/trash")));
  EXPECT_FALSE(journal::present(fs::local(), meta_.get()));
  EXPECT_EQ(test::read_file(at("dst_dir/sub/moved")), "moved content");
  EXPECT_EQ(manifest::load_at(fs::local(), manifest_file(), nullptr).value(), manifest_with(2));

  auto again = recover();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(snapshot(tmp_.path()), expected);
}

TEST_F(CrashedOperation, RecoveryThatFailsMidwayCanBeRunAgain) {
  plant_before();
  const auto before = snapshot(tmp_.path());
  write_journal(announce());
  for (auto& step : steps()) step();

  open_root(faulty_);
  faulty_.fail_nth(FsOp::RenameAt, 1, EIO);
  auto failed = recover();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::io(EIO));
  EXPECT_TRUE(journal::present(fs::local(), meta_.get()));  // kept for the next attempt

  open_root(fs::local());
  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_EQ(snapshot(tmp_.path()), before);
  EXPECT_FALSE(journal::present(fs::local(), meta_.get()));
}

TEST_F(CrashedOperation, WithoutAManifestBeforeIsUndoneWhileThereIsStillNone) {
  ASSERT_EQ(::unlink(at(".brindlex/manifest.json").c_str()), 0);
  ASSERT_FALSE(stamp().has_value());
  journal::Intent i = intent();  // started from no manifest
  i.created("fresh");
  write_journal(i);
  write_file(at("fresh"), "made by the operation");
  record_placed("fresh");
  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(test::exists(at("fresh")));
}

// ----- identities in packs

// A pack keeps the identities of many nodes in one record, each path as what it adds to the one
// before: recovery removes each node it names and nothing else, and when a path was placed twice,
// the node placed last.
TEST_F(JournalTest, APackNamesEachOfManyNodes) {
  write_file(at("users"), "the user's, made before");
  const auto before = snapshot(tmp_.path());
  journal::Intent i = intent();
  std::vector<std::string> paths;
  for (int n = 0; n < 40; ++n) paths.push_back("d/f" + std::to_string(100 + n));
  for (const char* more : {"d/f1000", "d/sub/x", "d/sub/xy", "e/deep/name", "d/again"}) paths.emplace_back(more);
  for (const char* dir : {"d", "d/sub", "e", "e/deep"}) i.created_dir(dir);
  for (const std::string& p : paths) i.created(p);
  i.created("users");  // named, but the user's node was there first
  write_journal(i);
  for (const char* dir : {"d", "d/sub", "e", "e/deep"}) make_dir(at(dir));
  journal::PlacedPack pack;
  for (std::size_t n = 0; n < paths.size(); ++n) {
    if (n % 2 == 0) {
      write_file(at(paths[n]), "placed");
      ASSERT_EQ(::chmod(at(paths[n]).c_str(), 0444), 0);
    } else {
      make_link(tmp_.join("outside/precious"), at(paths[n]));
    }
    ASSERT_TRUE(pack.add(paths[n], fs::node_id(fs::local().lstat(at(paths[n])).value())));
  }
  // "d/again" removed and placed anew: the first identity no longer matches, the second does.
  ASSERT_EQ(::unlink(at("d/again").c_str()), 0);
  next_tick();
  write_file(at("d/again"), "placed again");
  ASSERT_TRUE(pack.add("d/again", fs::node_id(fs::local().lstat(at("d/again")).value())));
  EXPECT_EQ(pack.size(), paths.size() + 1);
  // A time past 64 bits needs a record of its own.
  NodeId far{1, 2, u128{1} << 64, 0};
  EXPECT_FALSE(pack.add("d/far", far));
  EXPECT_EQ(pack.size(), paths.size() + 1);
  journal::Intent more = journal::Intent::more();
  more.placed(pack);
  EXPECT_TRUE(pack.empty());
  ASSERT_TRUE(journal::append_unflushed(fs::local(), meta_.get(), more).has_value());

  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_EQ(snapshot(tmp_.path()), before);
  EXPECT_FALSE(test::exists(at(".brindlex/kept")));
}

// A writer notes what a batch places in groups of packs: every node noted is removed by recovery,
// and a node whose time a pack cannot hold gets a record of its own in its turn, so that for a path
// noted twice the later identity still counts.
TEST_F(JournalTest, AWritersGroupsNameEveryNodeNotedInOrder) {
  const Env env;
  journal::Writer writer(env, meta_.get(), fs::system_clock().now_epoch_ns());
  journal::Intent i = writer.intent("map", stamp());
  std::vector<std::string> paths;
  for (int n = 0; n < 400; ++n) paths.push_back("d/f" + std::to_string(n));
  i.created_dir("d");
  for (const std::string& p : paths) i.created(p);
  i.created("d/real-last");
  i.created("d/far-last");
  ASSERT_TRUE(writer.record(i).has_value());
  next_tick();
  make_dir(at("d"));
  const NodeId far{1, 2, u128{1} << 64, 0};  // a time past 64 bits, matching no node
  auto note = [&](std::string_view rel, const NodeId& node) {
    if (auto full = writer.note_placed(rel, node)) writer.append_group(*full);
  };
  auto id = [&](std::string_view rel) { return fs::node_id(fs::local().lstat(at(rel)).value()); };
  for (std::size_t n = 0; n < paths.size(); ++n) {
    if (n % 3 == 0) {
      make_link(tmp_.join("outside/precious"), at(paths[n]));
    } else {
      write_file(at(paths[n]), "placed");
    }
    note(paths[n], id(paths[n]));
    if (n == 150) {
      write_file(at("d/real-last"), "placed");
      note("d/real-last", far);
      note("d/real-last", id("d/real-last"));
      write_file(at("d/far-last"), "placed, then named by an identity that is not its own");
      note("d/far-last", id("d/far-last"));
      note("d/far-last", far);
    }
  }
  ASSERT_TRUE(writer.flush_placed().has_value());

  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  for (const std::string& p : paths) EXPECT_FALSE(test::exists(at(p))) << p;
  EXPECT_FALSE(test::exists(at("d/real-last")));
  EXPECT_EQ(test::read_file(at("d/far-last")), "placed, then named by an identity that is not its own");
}

// A pack damaged anywhere makes the journal unreadable: recovery removes nothing it names, and
// leaves everything else as it is. The journal as written removes every node (the scene can fail).
TEST_F(JournalTest, ADamagedPackMakesRecoveryDoLess) {
  write_file(at("users"), "the user's, made before");
  journal::Intent i = intent();
  const std::vector<std::string> paths{"f0", "f1", "sub/link", "sub/f2"};
  i.created_dir("sub");
  for (const std::string& p : paths) i.created(p);
  i.created("users");
  write_journal(i);
  make_dir(at("sub"));
  journal::PlacedPack pack;
  for (const std::string& p : paths) {
    if (p == "sub/link") {
      make_link(tmp_.join("outside/precious"), at(p));
    } else {
      write_file(at(p), "placed");
    }
    ASSERT_TRUE(pack.add(p, fs::node_id(fs::local().lstat(at(p)).value())));
  }
  journal::Intent more = journal::Intent::more();
  more.placed(pack);
  ASSERT_TRUE(journal::append_unflushed(fs::local(), meta_.get(), more).has_value());
  const std::string whole = test::read_file(journal_path());
  const std::string& record = more.text();  // "n", NUL, the pack, NUL
  ASSERT_TRUE(whole.ends_with(record + std::string("end\0", 4)));
  const std::size_t first = whole.size() - 4 - record.size() + 2;
  const std::size_t last = whole.size() - 4 - 1;
  ASSERT_GT(last, first + 20);
  ASSERT_EQ(::unlink(journal_path().c_str()), 0);
  const auto scene = snapshot(tmp_.path());

  for (std::size_t at_byte = first; at_byte < last; ++at_byte) {
    for (const char flip : {'\x01', '\x55', '\x80'}) {
      std::string damaged = whole;
      damaged[at_byte] = static_cast<char>(damaged[at_byte] ^ flip);
      if (damaged[at_byte] == 0) continue;  // a NUL ends the field: a damage of another kind
      const int fd = ::open(journal_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, damaged.data(), damaged.size()), static_cast<ssize_t>(damaged.size()));
      ::close(fd);
      auto r = recover();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(snapshot(tmp_.path()), scene) << "byte " << at_byte << " ^ " << int(flip);
    }
  }

  write_raw_journal(whole, false);
  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  for (const std::string& p : paths) EXPECT_FALSE(test::exists(at(p))) << p;
  EXPECT_EQ(test::read_file(at("users")), "the user's, made before");
}

// ----- a journal cut short while it was written

std::string cut_name(int cut) {
  switch (cut) {
    case 0: return "Empty";
    case 1: return "OneByte";
    case 2: return "Half";
    case 3: return "AllButTheLastByte";
    default: return "AllButTheEndMark";
  }
}

class JournalCutShort : public JournalTest, public ::testing::WithParamInterface<int> {};

TEST_P(JournalCutShort, IsOnlyRemoved) {
  journal::Intent i = intent();
  i.created("made-after");
  i.renamed("stays", "elsewhere");
  write_journal(i);
  const std::string full = test::read_file(journal_path());
  // 0: empty; 1: one byte; 2: half; 3: all but the last byte; 4: all but the end mark.
  const std::size_t lengths[] = {0, 1, full.size() / 2, full.size() - 1, full.size() - 4};
  ASSERT_EQ(::truncate(journal_path().c_str(), static_cast<off_t>(lengths[GetParam()])), 0);
  // Made after the journal, as if the operation had gone on: a cut journal is not acted on.
  write_file(at("made-after"), "new");
  write_file(at("elsewhere"), "moved?");
  const auto before = without(snapshot(tmp_.path()), {"ws/.brindlex/journal"});

  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(test::exists(journal_path()));
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cuts, JournalCutShort, ::testing::Range(0, 5),
                         [](const auto& info) { return cut_name(info.param); });

// ----- journals naming what is not theirs to touch

struct Trespass {
  const char* name;
  // Sets the scene in the test (before the journal) and returns the journal's text, without the
  // end mark; the text is a well-formed journal with an unchanged manifest, so only the names in it
  // can keep recovery from acting.
  std::string (*journal)(JournalTest& t, const journal::Intent& start);
  // Makes what the record names, after the journal (as the operation would have).
  void (*after)(JournalTest& t);
};

std::string text_of(journal::Intent i, void (*add)(journal::Intent&)) {
  add(i);
  return i.whole(0);
}

// The journal text with the slot of its one trash record replaced by `slot`.
std::string with_slot(const journal::Intent& start, std::string_view rel, std::string_view slot) {
  journal::Intent i = start;
  i.trashed(rel, 0);
  std::string text = i.whole(0);
  const std::string field = std::string(rel) + std::string("\0", 1) + "0" + std::string("\0", 1);
  const auto at = text.rfind(field);
  text.replace(at + rel.size() + 1, 1, slot);
  return text;
}

class JournalTrespass : public JournalTest, public ::testing::WithParamInterface<Trespass> {};

TEST_P(JournalTrespass, IsNotActedOn) {
  make_dir(at(".brindlex/trash"));
  write_file(at("here"), "here");
  write_file(at(".brindlex/trash/0"), "in the trash");
  const std::string text = GetParam().journal(*this, intent());
  write_raw_journal(text);
  GetParam().after(*this);
  // A journal recovery cannot read keeps its trash whole, in the kept folder.
  const std::vector<std::string> recovery_own{"ws/.brindlex/journal", "ws/.brindlex/trash", "ws/.brindlex/kept",
                                              "ws/.brindlex/kept/trash", "ws/.brindlex/kept/trash/0"};
  const auto before = without(snapshot(tmp_.path()), recovery_own);

  auto r = recover();
  EXPECT_EQ(without(snapshot(tmp_.path()), recovery_own), before);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(test::exists(journal_path()));
}

std::vector<Trespass> trespasses() {
  auto nothing_after = [](JournalTest&) {};
  auto outside_file_after = [](JournalTest& t) { write_file(t.tmp_.join("outside/new"), "made after the journal"); };
  auto metadata_file_after = [](JournalTest& t) { write_file(t.at(".brindlex/extra"), "made after the journal"); };
  return {
      {"CreatedAboveTheRoot",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.created("../outside/new"); });
       },
       outside_file_after},
      {"CreatedClimbingOutFromInside",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.created("here/../../outside/new"); });
       },
       outside_file_after},
      {"CreatedAsAnAbsolutePath",
       [](JournalTest& t, const journal::Intent& s) {
         journal::Intent i = s;
         i.created(t.tmp_.join("outside/new"));
         return i.whole(0);
       },
       outside_file_after},
      {"CreatedInTheMetadataDirectory",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.created(".brindlex/extra"); });
       },
       metadata_file_after},
      {"CreatedTheManifest",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.created(".brindlex/manifest.json"); });
       },
       nothing_after},
      {"RenamedFromAboveTheRoot",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.renamed("../outside/taken", "here"); });
       },
       nothing_after},
      {"RenamedFromTheManifest",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.renamed("stolen", ".brindlex/manifest.json"); });
       },
       nothing_after},
      {"TrashedFromAboveTheRoot",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.trashed("../outside/restored", 0); });
       },
       nothing_after},
      {"RemovedDirAboveTheRoot",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.removed_dir("../outside/remade"); });
       },
       nothing_after},
      {"RemovedDirInTheMetadataDirectory",
       [](JournalTest&, const journal::Intent& s) {
         return text_of(s, [](journal::Intent& i) { i.removed_dir(".brindlex/remade"); });
       },
       nothing_after},
      // A pack naming a path above the root beside "here" with its true identity: read whole, it
      // would have "here" removed.
      {"PackedNodeAboveTheRoot",
       [](JournalTest& t, const journal::Intent& s) {
         journal::Intent i = s;
         i.created("here");
         journal::PlacedPack pack;
         pack.add("here", fs::node_id(fs::local().lstat(t.at("here")).value()));
         pack.add("../outside/precious", fs::node_id(fs::local().lstat(t.tmp_.join("outside/precious")).value()));
         i.placed(pack);
         return i.whole(0);
       },
       nothing_after},
      // A trash slot climbing out of the trash would move a file from outside the root in.
      {"TrashSlotClimbingOutOfTheRoot",
       [](JournalTest&, const journal::Intent& s) { return with_slot(s, "restored", "../../../outside/precious"); },
       nothing_after},
      // The same with a slot naming the manifest, which would land in the tree.
      {"TrashSlotNamingTheManifest",
       [](JournalTest&, const journal::Intent& s) { return with_slot(s, "restored", "../manifest.json"); },
       nothing_after},
  };
}

INSTANTIATE_TEST_SUITE_P(Records, JournalTrespass, ::testing::ValuesIn(trespasses()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalTest, APathThroughALinkIsNotFollowed) {
  make_link(tmp_.join("outside"), at("link"));
  journal::Intent i = intent();
  i.created("link/new");
  i.created("link");
  write_journal(i);
  write_file(tmp_.join("outside/new"), "made after the journal, outside");
  const auto outside = snapshot(tmp_.join("outside"));
  (void)recover();
  EXPECT_EQ(snapshot(tmp_.join("outside")), outside);
}

// ----- what was there before the journal

// File system clocks tick coarsely (milliseconds), so a file the user made just before the
// operation wrote its journal may carry the journal's own time; it must not count as made by it.
TEST_F(JournalTest, AFileMadeJustBeforeTheJournalStays) {
  journal::Intent i = intent();
  i.created("users-file");
  bool same_tick = false;
  for (int attempt = 0; attempt < 100 && !same_tick; ++attempt) {
    (void)::unlink(at("users-file").c_str());
    ASSERT_TRUE(journal::remove(fs::local(), meta_.get()));
    write_file(at("users-file"), "the user's");
    ASSERT_TRUE(journal::write(fs::local(), fs::system_clock(), meta_.get(), i));
    same_tick = made_at(at("users-file")) == made_at(journal_path());
  }
  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(test::exists(at("users-file"))) << (same_tick ? "made in the journal's clock tick" : "");
}

class JournalOnFileSystems : public JournalTest, public ::testing::WithParamInterface<bool> {
 protected:
  void use_file_system() {
    if (GetParam()) open_root(no_birth_);
  }
};

// Adding a file to a directory changes the directory's status time; with status change times only,
// the user's own directory must not then look new. Only what the journal names is removed: the
// directory the operation was to make is named on its own, before its file.
TEST_P(JournalOnFileSystems, ADirectoryThereBeforeStaysWhenWhatWasMadeInItGoes) {
  make_dir(at("users-dir"));
  make_dir(at("users-dir/deeper"));
  journal::Intent i = intent();
  i.created("users-dir/deeper/new-file");
  i.created("users-dir/new-dir");
  i.created("users-dir/new-dir/file");
  write_journal(i);
  write_file(at("users-dir/deeper/new-file"), "made by the operation");
  record_placed("users-dir/deeper/new-file");
  make_dir(at("users-dir/new-dir"));
  write_file(at("users-dir/new-dir/file"), "made by the operation");
  record_placed("users-dir/new-dir/file");
  use_file_system();

  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(test::exists(at("users-dir/deeper/new-file")));
  EXPECT_FALSE(test::exists(at("users-dir/new-dir")));
  EXPECT_TRUE(test::exists(at("users-dir/deeper")));
  EXPECT_TRUE(test::exists(at("users-dir")));
}

TEST_P(JournalOnFileSystems, AFileThereBeforeStaysThoughNamed) {
  write_file(at("old"), "old");
  journal::Intent i = intent();
  i.created("old");
  i.created("new");
  write_journal(i);
  write_file(at("new"), "new");
  record_placed("new");
  use_file_system();
  auto r = recover();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(test::read_file(at("old")), "old");
  EXPECT_FALSE(test::exists(at("new")));
}

INSTANTIATE_TEST_SUITE_P(Times, JournalOnFileSystems, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StatusChangeTimesOnly" : "CreationTimes"; });

}  // namespace
}  // namespace brindlex
