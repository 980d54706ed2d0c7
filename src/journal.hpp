// The journal: the intent record of one changing operation, `<root>/.brindlex/journal`, written and
// flushed before the operation changes anything under the root and removed once it has saved (or
// fully undone) its work. Only the holder of the workspace lock writes it.
//
// A journal found later belongs to an operation that crashed (kill -9, power loss). `recover` then
// decides by the manifest: when the manifest is still the one the journal names, the operation
// never committed, and what it did is undone: nodes it placed are removed, renames are reversed,
// files it moved to the trash go back, directories it removed are made again, and a tree its
// rollback set aside in the trash is emptied of the nodes it placed (anything else there goes
// back). When the manifest changed, the operation committed, and it is finished: its trash is
// emptied of what the workspace had placed, and a node made inside a trashed directory after the
// operation began (someone else's) goes to the metadata directory's "kept" folder; nothing is put
// back. Either way the manifest's temporary goes, the register of placed nodes is settled
// (placed.hpp), and the result is flushed before the journal is removed. Each step looks before it
// acts, so recovery can be run again after it was itself interrupted.
//
// Only paths that were free when the journal was written are recorded as to be created (parents
// included). A node the operation placed is recorded with its identity as soon as it is made (not
// flushed; the flush before the commit makes these records durable before any directory naming the
// node is), and recovery removes a node at a created path only when it is that node. A node there
// without such a record is never removed: a directory goes only when empty, and a file or link that
// was made after the operation began and looks placed (a link, or a file without write permission) is
// moved to "kept" with a warning, so it blocks nothing; anything else stays where it is. A forged or
// damaged journal can only make recovery do less.
//
// A change of a snapshot (a view's write) keeps its journal here too, under the same lock: its
// first record names the snapshot, whose directory (.brindlex/snapshots/<name>) is then the root of
// its paths and whose manifest decides, as the workspace's does for the workspace's changes. A
// snapshot gone since is not undone; its trash is kept whole.
//
// The record names paths, not content: for a map it is one line per entry, much smaller than the
// manifest. A journal cut short by a crash while it was written is complete up to nothing: the
// operation had not begun, and the journal is simply removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"
#include "manifest.hpp"
#include "names.hpp"

namespace brindlex::journal {

inline constexpr std::string_view kFileName = names::kJournalFile;

class PlacedPack;

// What an operation is about to do, built before its first change.
class Intent {
 public:
  // `op` names the operation (for people reading a journal); `before` is the stamp of the manifest
  // the operation started from (nullopt when there is none). For a change of a snapshot, `snapshot`
  // names it: every path is then relative to the snapshot's directory, and its manifest decides.
  Intent(std::string_view op, const std::optional<manifest::Stamp>& before, std::string_view snapshot = {});
  // Further records of the same operation, appended to its journal with append().
  static Intent more() { return Intent(); }

  bool empty() const { return records_ == 0; }
  // Whether a record names a node the operation will make (created, or swapped in): recovery tells
  // such a node from what was there before by its time, so whatever the operation makes must be
  // stamped later than the journal (see wait_past). Waiting does not help to tell what someone
  // else makes meanwhile: its time is what it is, whenever the operation acts.
  bool names_new_nodes() const { return names_new_nodes_; }

  // The operation will create `rel` (a file, link or directory) where nothing is now. Missing
  // parents are recorded each on its own, before what goes in them.
  void created(std::string_view rel);
  // As created, for a directory: recovery removes one only when empty, whatever its time, so making
  // it need not wait for the file system's clock.
  void created_dir(std::string_view rel);
  // The operation will rename `from` to `to` (`to`'s missing parents recorded before, as created).
  void renamed(std::string_view from, std::string_view to);
  // The operation will swap `made` (a node it has just made) with `old` (the node it replaces).
  void exchanged(std::string_view made, std::string_view old);
  // The operation will move `rel` into the trash under `slot`.
  void trashed(std::string_view rel, std::size_t slot);
  // A rollback will move `rel`, a directory the operation made, into the trash whole under `slot`;
  // recovery removes from it what the operation placed.
  void set_aside(std::string_view rel, std::size_t slot);
  // The operation will remove the empty directory `rel`.
  void removed_dir(std::string_view rel);
  // The operation placed `node` at `rel` (recorded after the fact, for recovery to tell it from a
  // node someone else put there later).
  void placed(std::string_view rel, const NodeId& node);
  // As placed, for the nodes of `pack` in one record, and empties it.
  void placed(PlacedPack& pack);

  // The records alone.
  const std::string& text() const { return text_; }
  // The whole journal as write() writes it for an operation begun at `since`, its closing mark
  // aside (for a journal made with the constructor; one made with more() has no header).
  std::string whole(u128 since) const;

 private:
  Intent() = default;
  void field(std::string_view value);
  void number_field(u128 value);
  void record(std::string_view tag) {
    field(tag);
    ++records_;
  }
  std::string header_;
  std::string text_;
  std::size_t records_ = 0;
  bool names_new_nodes_ = false;
};

// The identities of many placed nodes, packed for one record (Intent::placed): a batch notes every
// node it places, and a record of its own for each repeats the whole path and its numbers in text,
// several times what a pack takes. A pack keeps each path as the part after what it shares with the
// path before (a batch places a directory's nodes one after another), each number as a
// variable-length difference from the node before, and closes with a checksum: recovery reads a
// pack that does not add up as a damaged journal (which makes it do less, never more).
class PlacedPack {
 public:
  // Adds the node placed at `rel`; false, adding nothing, for one it cannot hold (a time past 64
  // bits), which then needs a record of its own.
  bool add(std::string_view rel, const NodeId& node);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The record's field (no NUL in it), and the pack emptied.
  std::string take();

 private:
  std::string bytes_;
  std::string last_;              // the path before
  std::uint64_t before_[4] = {};  // its device, inode, birth and modification times
  std::size_t count_ = 0;
};

// Writes the journal exclusively (never through a link) with the time it was begun, flushes it to
// disk, and returns that time: when `intent` names new nodes, only once the file system's clock
// has passed it (wait_past). IoError on failure, after which no journal is left.
// `begun`, when given, is the moment the operation began (before it planned): recovery then counts
// whatever was made since then as not the workspace's, however late the journal itself came.
Result<u128> write(fs::FileSystem& files, fs::Clock& clock, int metadata_dir, const Intent& intent,
                   std::optional<u128> begun = std::nullopt);

// Returns once the file system's clock (`clock.file_time_ns`) has passed `since`, so that whatever
// is made from now on is stamped later than a journal begun at `since`. Bounded: a clock that does
// not move is broken, not waited for.
void wait_past(fs::Clock& clock, u128 since);

// Adds the records of `more` (made with Intent::more) to the journal, flushed, before the changes
// they announce. A crash while appending loses only the new records, whose changes had not begun.
Result<void> append(fs::FileSystem& files, int metadata_dir, const Intent& more);

// As append, without the flush: for the identities of placed nodes, written as they are learned so
// that recovery after a kill finds them; the flush before the operation commits makes them durable.
Result<void> append_unflushed(fs::FileSystem& files, int metadata_dir, const Intent& more);

// Moves `name` in the directory `dir` into the "kept" folder of the metadata directory `metadata_dir`
// (made when missing) under the first name free there ("name", "name-2", ...), and returns that name.
// `before`, when given, runs with each name before it is tried (an operation journals the move there),
// and names already taken are then skipped without a try; its failure ends the move. IoError when a
// call fails or no name is free.
Result<std::string> move_to_kept(fs::FileSystem& files, int metadata_dir, int dir, std::string_view name,
                                 const std::function<Result<void>(std::string_view)>& before = {});

// Removes the journal; nothing there is success.
Result<void> remove(fs::FileSystem& files, int metadata_dir);

// Whether a journal is there.
bool present(fs::FileSystem& files, int metadata_dir);

// Removes what a save cut short leaves in the metadata directory (the manifest's temporary) and
// settles the register of placed nodes; the caller holds the workspace lock.
Result<void> tidy(const fs::RootDir& root, int metadata_dir);
// Whether there is anything for recover() to do: a journal, or a temporary of a save.
bool untidy(fs::FileSystem& files, int metadata_dir);

// Deals with a journal left by a crashed operation, as the file comment says, and tidies; the caller
// holds the workspace lock. Returns false when there was none. The journal is removed once every step has
// succeeded; otherwise it stays (and the first failure is returned) for a later attempt.
// `interrupted` is asked between the files of a trash being emptied: when it says stop, recovery
// ends with Error::interrupted() and leaves the journal for the next one to go on from. What it
// did is told to `sink` (the caller's Env's).
Result<bool> recover(const fs::RootDir& root, int metadata_dir, std::string_view shown_root,
                     const fs::InterruptCheck& interrupted = {}, events::Sink& sink = events::installed());

// The journal of one running operation as it grows: its first record written whole (write), later
// ones appended (append), and the identities of the nodes it places kept and appended unflushed in
// groups (each a PlacedPack), so that a kill loses at most a group's worth (recovery keeps those
// nodes, never removes them). Owned by the operation's unit; the materializer reaches it through
// its Site, never through the unit. One thread at a time: a placement on two threads serialises its calls (Site::undo_lock).
class Writer {
 public:
  // For the journal in `metadata_dir`, of an operation that began (took the lock) at `begun`; of a
  // change of the snapshot `snapshot`, when one is named.
  Writer(const Env& env, int metadata_dir, u128 begun, std::string snapshot = {})
      : env_(&env), metadata_dir_(metadata_dir), begun_(begun), snapshot_(std::move(snapshot)) {}

  // Whether the journal has been written (a record was made).
  bool written() const { return written_; }
  // A record to fill and pass to record(): the whole journal the first time (of operation `op`,
  // begun over the manifest `before`), further records after that.
  Intent intent(std::string_view op, const std::optional<manifest::Stamp>& before) const {
    return written_ ? Intent::more() : Intent(op, before, snapshot_);
  }
  // Writes (or extends) the journal before the changes it announces; an empty intent writes nothing.
  Result<void> record(const Intent& intent);
  // Keeps the identity of a node placed at `rel`; nothing before the journal is written. Returns a
  // full group of identities, taken out, for the caller to append with append_group (outside
  // whatever lock serialises these calls: appends of whole groups need none).
  std::optional<Intent> note_placed(std::string_view rel, const NodeId& node);
  // Appends a group note_placed handed out, without a flush; failures are left to recovery, which
  // keeps a node it finds no identity for. Safe from any thread.
  void append_group(const Intent& group) const;
  // Appends the identities kept since the last call, without a flush.
  Result<void> flush_placed();
  // Flushes what was appended to the journal so far (none written: nothing to do): for a file system
  // that the flush of the whole file system does not reach, before the manifest commits.
  Result<void> sync() const;

 private:
  const Env* env_;
  int metadata_dir_;
  u128 begun_;
  std::string snapshot_;
  bool written_ = false;
  u128 since_ = 0;              // when the journal was written
  bool stamped_after_ = false;  // file times have passed since_ (waited for a node to be made)
  // The group being kept, not yet in the journal: identities packed, and a record of its own for
  // one that a pack cannot hold.
  std::optional<Intent> placed_;
  PlacedPack pack_;
  std::size_t placed_count_ = 0;
  // The journal open for appending groups, from the first group on (not when it could not be
  // opened: each group then opens it).
  std::optional<fs::FdGuard> appending_;
  // The kept group as a record, taken out.
  std::optional<Intent> take_group();
};

}  // namespace brindlex::journal
