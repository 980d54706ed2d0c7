// PowerCutFileSystem: a ForwardingFileSystem over the real file system that remembers what a power
// loss would keep, and at cut() turns the real tree into exactly that. The model is the usual one
// of fault-injection environments: data not flushed is lost, and so is a change to a directory
// (a name made, renamed or removed) that was not followed by a flush of that directory.
//
// After arm(path), the tree at `path` (a test's temporary directory: sources, workspace root and
// all) is tracked, and everything in it counts as durable. From then on only these make anything
// durable:
//   - fsync or fdatasync of a regular file: its current bytes, mode and modification time;
//   - fsync or fdatasync of a directory: its current listing (each name, which node, its kind and,
//     for a link, its target);
//   - sync_fs: the whole armed tree (unless ignore_sync_fs: then nothing).
// Writes, clones, copies, renames, removals and creations are not durable by themselves. Flushes
// are only recorded, never passed on to the disk: the record is what counts, and tests run faster.
//
// die_at(k) makes the k-th primitive call from then on fail with EIO without doing anything, and
// every later call too: the machine is gone, and the code under test fails, then tries to undo and
// fails again. calls() counts the calls since arm(), for a dry run that finds how many there are.
// cut() rebuilds the armed tree from the durable record, keeps each node that still exists (the same
// inode, moved back under its durable name; a node durable under two names becomes a hard link),
// and lets every later call through, so recovery runs through the same wrapper.
//
// Identity survives the cut as seen through the wrapper. Nodes the code removes are kept alive in a
// hidden directory beside the armed one until the cut, so most come back as themselves; one that
// has to be made anew reports its old inode number and birth time in every status (stat, lstat,
// stat_at, fstat) and listing. A node the cut moved reports the status-change time it had when it
// became durable, until something changes it again.
//
// Single-threaded: allows_threads() is false, so the code under test calls in a fixed order and the
// k-th call is the same call from run to run. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs.hpp"

namespace brindlex::test {

class PowerCutFileSystem final : public fs::ForwardingFileSystem {
 public:
  PowerCutFileSystem() : fs::ForwardingFileSystem(fs::local()) {}
  ~PowerCutFileSystem() override;
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // Tracks the tree at `path` (an existing directory; a link naming it is followed) from now on;
  // all of it counts as durable. Nodes removed meanwhile are kept in `<path>.graves`. Zeroes the call count and forgets any die_at. Aborts the test process when the
  // tree cannot be read.
  void arm(const std::string& path);
  // The k-th call (1-based) from now, and every call after it, fails with EIO and does nothing.
  void die_at(int k);
  // Whether sync_fs makes nothing durable (it succeeds, and is counted): a file system the flush of
  // the whole file system does not reach, as the kernel passes it to no FUSE daemon.
  void ignore_sync_fs(bool ignore) { ignore_sync_fs_ = ignore; }
  // A file system as a FUSE or network mount often is, in three more ways than ignore_sync_fs: it
  // refuses to swap two names (exchange_at fails with EINVAL, doing nothing), keeps no birth time
  // (every status reports 0), and numbers its nodes under a new device at every mount (each cut is
  // a remount: every status of the armed file system reports a device number one higher).
  void act_as_fuse_mount() {
    ignore_sync_fs_ = true;
    refuse_exchange_ = true;
    hide_birth_time_ = true;
    renumber_at_cut_ = true;
  }
  // Calls made through the wrapper since arm() (failed ones included).
  int calls() const { return calls_; }
  // Whether die_at has struck.
  bool dead() const { return dead_from_ > 0 && calls_ >= dead_from_; }

  // Turns the armed tree into what the durable record says, then lets every later call through;
  // what is there afterwards counts as durable. Aborts the test process when the tree cannot be
  // rebuilt.
  void cut();

  // An Env whose file system is this wrapper (and the real clock).
  Env env() { return Env{this, &fs::system_clock(), {}}; }
  bool allows_threads() const override { return false; }
  bool sync_fs_reaches_disk(int) const override { return !ignore_sync_fs_; }

  Result<fs::FileStatus> stat(const std::string& path) override;
  Result<fs::FileStatus> lstat(const std::string& path) override;
  Result<fs::FileStatus> stat_at(int dir_fd, std::string_view name) override;
  Result<fs::FileStatus> fstat(int fd) override;
  Result<std::vector<fs::DirEntry>> list_dir(int dir_fd) override;
  Result<void> unlink_at(int dir_fd, std::string_view name, bool directory) override;
  Result<void> rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to, bool replace) override;
  Result<void> fsync(int fd) override;
  Result<void> fdatasync(int fd) override;
  Result<void> sync_fs(int fd) override;

 protected:
  int intercept(fs::Op op, std::string_view name, std::string_view other) override;

 private:
  // A name in a durable listing: the node it names as it was when the listing was flushed.
  struct Node {
    ino_t ino = 0;
    fs::NodeKind kind = fs::NodeKind::Other;
    std::uint32_t mode = 0;
    u128 mtime_ns = 0;
    u128 ctime_ns = 0;
    u128 birth_ns = 0;
    std::string target;  // a link's
  };
  // A regular file's flushed state.
  struct Data {
    std::string bytes;
    std::uint32_t mode = 0;
    u128 mtime_ns = 0;
    u128 ctime_ns = 0;
  };
  // What a node the cut placed reports instead of its real identity.
  struct Alias {
    u128 real_birth_ns = 0;
    ino_t ino = 0;
    u128 birth_ns = 0;
    u128 ctime_ns = 0;            // its durable status-change time
    u128 real_ctime_after_cut = 0;  // while its real one is still this
  };

  // A node of the durable tree, at its path under the armed directory.
  struct Want {
    std::string rel;
    Node node;
  };

  bool armed() const { return !armed_path_.empty(); }
  // Whether the open directory `dir_fd` lies in the armed tree.
  bool in_armed_tree(int dir_fd) const;
  // Keeps the node `name` in `dir_fd` alive in the hidden directory before it loses its name.
  void keep_alive(int dir_fd, std::string_view name);
  // Moves the empty directory `name` in `dir_fd` aside instead of removing it; false (nothing done)
  // when it is not an empty directory of the armed tree.
  bool set_aside_empty_dir(int dir_fd, std::string_view name);
  Result<void> flush(fs::Op op, int fd);
  void record_flush(int fd);
  void record_listing(int dir_fd);
  void record_file(int fd, const fs::FileStatus& st);
  void record_tree(const std::string& dir);
  void translate(fs::FileStatus& st) const;

  // The steps of cut(): what the durable record names; every node moved aside; each wanted node put
  // back from there, or else made anew; its durable bytes, mode and time.
  std::vector<Want> durable_tree() const;
  void set_all_aside(const std::string& dir);
  bool put_back(const Want& want, const std::string& dest) const;
  void make_anew(const Want& want, const std::string& dest) const;
  void restore_bytes(ino_t ino, const std::string& dest) const;
  void restore_mode_and_time(const Want& want, const std::string& dest) const;

  std::string armed_path_;
  std::string graves_;  // beside the armed tree, on the same file system
  dev_t dev_ = 0;
  ino_t root_ino_ = 0;
  int calls_ = 0;
  int dead_from_ = 0;  // 0: never
  std::unordered_map<ino_t, std::map<std::string, Node>> listings_;
  std::unordered_map<ino_t, Data> data_;
  std::unordered_map<ino_t, Alias> aliases_;  // by real inode number
  bool ignore_sync_fs_ = false;
  bool refuse_exchange_ = false;
  bool hide_birth_time_ = false;
  bool renumber_at_cut_ = false;
  dev_t mounts_ = 0;  // cuts since arm() under renumber_at_cut_: added to the device number reported
};

}  // namespace brindlex::test
