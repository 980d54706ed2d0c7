// The metadata belongs to the owner: a `.brindlex`, or what in it holds the workspace's state, that
// another user owns or others may write is refused by every way in (init, open, status_of, a
// change, the snapshots' listing), naming it and the fix; what the workspace makes there is never
// open to others, whatever the umask.
#include "exclude.hpp"
#include "owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "journal.hpp"
#include "lock.hpp"
#include "manifest.hpp"
#include "placed.hpp"
#include "snapshot.hpp"
#include "testing/temp_dir.hpp"
#include "undo.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

using test::ScopedTempDir;

// The names checked when the metadata directory is opened are the ones their areas use.
constexpr bool checked(std::string_view name) {
  return std::ranges::find(manifest::kOwnedMembers, name) != std::end(manifest::kOwnedMembers);
}
static_assert(checked(kLockFileName) && checked(journal::kFileName) && checked(manifest::kManifestFileName) &&
              checked(placed::kFileName) && checked(placed::kTempName) && checked(kKeptDirName) &&
              checked(kTrashDirName) && checked(kSnapshotsDirName) && checked(kExcludeFileName) &&
              checked(kExcludeTempName));
static_assert(std::size(manifest::kOwnedMembers) == 10);

std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

VirtualPath vp(std::string_view text) { return *VirtualPath::make(text); }

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string owned_by(const std::string& path, std::uint32_t uid) {
  return quoted(path) + " is owned by uid " + std::to_string(uid) + ", not by you (uid " + std::to_string(me()) +
         "): remove it or chown it";
}

std::string writable(const std::string& path, mode_t mode) {
  return quoted(path) + " is writable by other users (mode " + octal(mode) + "): chmod go-w it";
}

struct StatusCase {
  const char* name;
  bool other_owner;
  mode_t mode;  // permission bits
  fs::NodeKind kind;
  const char* refused;  // "owner", "mode" or nothing
};

class OwnerCheck : public ::testing::TestWithParam<StatusCase> {};

TEST_P(OwnerCheck, RefusesAnotherUsersOrWhatOthersMayWriteNamingItAndTheFix) {
  const StatusCase& c = GetParam();
  fs::FileStatus st;
  st.kind = c.kind;
  st.uid = c.other_owner ? me() + 1 : me();
  st.mode = c.mode | (c.kind == fs::NodeKind::Directory ? S_IFDIR : c.kind == fs::NodeKind::Symlink ? S_IFLNK : S_IFREG);
  auto checked = owner::check(st, "/ws/.brindlex/x");
  const std::string refused = c.refused != nullptr ? c.refused : "";
  if (refused.empty()) {
    EXPECT_TRUE(checked) << checked.error().display();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(checked.error().os_errno(), EACCES);
  EXPECT_EQ(checked.error().payload(),
            refused == "owner" ? owned_by("/ws/.brindlex/x", me() + 1) : writable("/ws/.brindlex/x", c.mode));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, OwnerCheck,
    ::testing::Values(StatusCase{"PrivateFile", false, 0600, fs::NodeKind::File, nullptr},
                      StatusCase{"ReadableFile", false, 0644, fs::NodeKind::File, nullptr},
                      StatusCase{"ReadOnlyDirectory", false, 0555, fs::NodeKind::Directory, nullptr},
                      StatusCase{"OwnLink", false, 0777, fs::NodeKind::Symlink, nullptr},  // a link's mode means nothing
                      StatusCase{"AnotherUsersPrivateFile", true, 0600, fs::NodeKind::File, "owner"},
                      StatusCase{"AnotherUsersLink", true, 0777, fs::NodeKind::Symlink, "owner"},
                      StatusCase{"WorldWritableFile", false, 0666, fs::NodeKind::File, "mode"},
                      StatusCase{"GroupWritableFile", false, 0660, fs::NodeKind::File, "mode"},
                      StatusCase{"OthersWritableOnly", false, 0602, fs::NodeKind::File, "mode"},
                      StatusCase{"StickyWorldWritableDirectory", false, 01777, fs::NodeKind::Directory, "mode"}),
    [](const auto& info) { return std::string(info.param.name); });

// A member of `.brindlex` made another user's, or open to others' writing. Opening and making a
// workspace check every one; the calls of a workspace already open check what they use.
struct Planted {
  const char* rel;  // under .brindlex; empty: .brindlex itself
  bool dir;
  bool by_a_change;   // refused by a change of a workspace opened before
  bool by_a_plan;     // ... and by a dry run (which takes the lock and reloads a changed manifest)
  bool by_a_listing;  // ... and by the listing of its snapshots
  bool other_owner = false;  // chowned to nobody (needs root); otherwise made writable by others
};

std::string planted_name(const ::testing::TestParamInfo<Planted>& info) {
  std::string name = *info.param.rel != '\0' ? info.param.rel : "metadata";
  std::ranges::replace(name, '.', '_');
  return name + (info.param.other_owner ? "_OwnedByAnother" : "_WritableByOthers");
}

class MetadataNotTheOwners : public ::testing::TestWithParam<Planted> {
 protected:
  std::string root() const { return dir_.join("ws"); }
  std::string path() const {
    const std::string meta = root() + "/.brindlex";
    return *GetParam().rel != '\0' ? meta + "/" + GetParam().rel : meta;
  }

  // Makes the member when the workspace does not have it yet, then plants the fault. The expected
  // refusal.
  std::string plant() {
    const Planted& p = GetParam();
    struct stat st {};
    if (::lstat(path().c_str(), &st) != 0) {
      if (p.dir) {
        EXPECT_EQ(::mkdir(path().c_str(), 0700), 0);
      } else {
        test::write_file(path(), "");
        EXPECT_EQ(::chmod(path().c_str(), 0600), 0);
      }
    }
    if (p.other_owner) {
      EXPECT_EQ(::lchown(path().c_str(), 65534, 65534), 0);
      return owned_by(path(), 65534);
    }
    const mode_t mode = p.dir ? 0777 : 0666;
    EXPECT_EQ(::chmod(path().c_str(), mode), 0);
    return writable(path(), mode);
  }

  void undo_plant() {
    if (GetParam().other_owner) {
      ASSERT_EQ(::lchown(path().c_str(), me(), static_cast<gid_t>(::getegid())), 0);
    } else {
      ASSERT_EQ(::chmod(path().c_str(), GetParam().dir ? 0755 : 0600), 0);
    }
  }

  ScopedTempDir dir_;
};

TEST_P(MetadataNotTheOwners, IsRefusedNamingItAndTheFix) {
  const Planted& p = GetParam();
  if (p.other_owner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::mkdir(dir_.join("src").c_str(), 0755), 0);
  test::write_file(dir_.join("src/a"), "a");
  auto ws = Workspace::init_with_strategy(root(), MaterializeStrategy::Reflink);
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  ASSERT_TRUE(ws->map(SourcePath{dir_.join("src")}, vp("/m")).has_value());
  ASSERT_TRUE(ws->snapshot("s").has_value());
  const std::string refusal = plant();

  auto expect_refused = [&](const char* call, const auto& result, bool refused) {
    if (!refused) {
      EXPECT_TRUE(result.has_value()) << call << ": " << result.error().display();
      return;
    }
    ASSERT_FALSE(result.has_value()) << call << " went ahead";
    EXPECT_EQ(result.error().kind(), ErrorKind::IoError) << call;
    EXPECT_EQ(result.error().payload(), refusal) << call;
  };
  expect_refused("open", Workspace::open(root()), true);
  expect_refused("open_as_saved", Workspace::open_as_saved(root()), true);
  expect_refused("status_of", Workspace::status_of(root()), true);
  expect_refused("plan_refresh", ws->plan_refresh(false), p.by_a_plan);
  expect_refused("list_snapshots", ws->list_snapshots(), p.by_a_listing);
  expect_refused("init", Workspace::init_with_strategy(root(), MaterializeStrategy::Reflink), true);
  if (p.by_a_change) {
    expect_refused("mkdir", ws->mkdir(vp("/d")), true);
    EXPECT_FALSE(ws->exists(vp("/d")));
  }

  // Set right, the workspace is the owner's again, as it was.
  undo_plant();
  auto reopened = Workspace::open(root());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_TRUE(reopened->exists(vp("/m/a")));
  EXPECT_TRUE(reopened->mkdir(vp("/d")).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Members, MetadataNotTheOwners,
    ::testing::ValuesIn([] {
      std::vector<Planted> all;
      for (bool other : {false, true}) {
        for (Planted p : {Planted{"", true, true, true, true}, Planted{"lock", false, true, true, false},
                          Planted{"journal", false, true, false, false},
                          Planted{"manifest.json", false, true, true, false},
                          Planted{"placed", false, false, false, false},
                          Planted{"placed.tmp", false, false, false, false},
                          Planted{"kept", true, false, false, false}, Planted{"trash", true, false, false, false},
                          Planted{"snapshots", true, false, false, true}}) {
          p.other_owner = other;
          all.push_back(p);
        }
      }
      return all;
    }()),
    planted_name);

// Under a umask of 0 the system would make what the workspace creates writable by everyone; the
// workspace makes its metadata without those bits, so that it is never refused for its own.
TEST(MetadataModes, NothingTheWorkspaceMakesThereIsWritableByOthersWhateverTheUmask) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir(dir.join("src").c_str(), 0755), 0);
  test::write_file(dir.join("src/a"), "a");
  const std::string root = dir.join("ws");
  const mode_t before = ::umask(0);
  auto ws = Workspace::init_with_strategy(root, MaterializeStrategy::Reflink);
  bool made = ws && ws->map(SourcePath{dir.join("src")}, vp("/m")) && ws->snapshot("s");
  if (made) {
    auto view = ws->open_snapshot("s");
    made = view && view->write(vp("/m/b"), "b");
  }
  ::umask(before);
  ASSERT_TRUE(made);

  const std::string meta = root + "/.brindlex";
  for (const char* rel : {"", "/manifest.json", "/lock", "/placed", "/snapshots", "/snapshots/s",
                          "/snapshots/s/manifest.json", "/snapshots/s/m", "/snapshots/s/m/b"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((meta + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 022, 0u) << rel << " is " << octal(st.st_mode & 07777);
  }
  auto reopened = Workspace::open(root);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  auto snapshots = reopened->list_snapshots();
  ASSERT_TRUE(snapshots.has_value()) << snapshots.error().display();
  EXPECT_EQ(*snapshots, std::vector<std::string>{"s"});
  auto again = reopened->open_snapshot("s");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(reopened->mkdir(vp("/d")).has_value());
}

}  // namespace
}  // namespace brindlex
