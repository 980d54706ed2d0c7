#include "journal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "events.hpp"
#include "owner.hpp"
#include "placed.hpp"
#include "snapshot.hpp"
#include "undo.hpp"

namespace brindlex::journal {
namespace {

constexpr std::string_view kTarget = "brindlex::journal";
constexpr std::string_view kMagic = "brindlex journal 1";
constexpr std::string_view kEnd = "end";

// Tags of the records, one letter each.
constexpr std::string_view kCreated = "c";
constexpr std::string_view kRenamed = "m";
constexpr std::string_view kExchanged = "x";
constexpr std::string_view kTrashed = "t";
constexpr std::string_view kSetAside = "s";  // a created tree a rollback moved into the trash whole
constexpr std::string_view kRemovedDir = "d";
constexpr std::string_view kPlaced = "p";
// The identities of many placed nodes in one field (PlacedPack): read as a kPlaced record each.
constexpr std::string_view kPacked = "n";
// First record of a snapshot's journal: the snapshot (its directory under the snapshots directory
// is the root of every other record, and its manifest decides).
constexpr std::string_view kSnapshot = "v";

// Every record's tag is its own: two records sharing one would be read as each other.
constexpr std::string_view kTags[] = {kCreated,   kRenamed, kExchanged, kTrashed,  kRemovedDir,
                                       kPlaced,    kPacked,  kSetAside,  kSnapshot, kEnd};
constexpr bool tags_distinct() {
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    for (std::size_t j = i + 1; j < std::size(kTags); ++j) {
      if (kTags[i] == kTags[j]) return false;
    }
  }
  return true;
}
static_assert(tags_distinct(), "two journal records share a tag");

std::string number(u128 value) { return u128_to_string(value); }

bool parse_number(std::string_view text, u128& out) {
  if (text.empty()) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// A relative path as the journal may name it: plain components only, never the metadata directory.
bool valid_relative(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view name = rel.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || (first && name == manifest::kMetadataDirName)) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

struct Record {
  std::string_view tag;
  std::string_view a;
  std::string_view b;
  NodeId node;  // kPlaced
};

// How many fields follow each tag; 0 for an unknown tag.
std::size_t fields_after(std::string_view tag) {
  if (tag == kCreated || tag == kRemovedDir || tag == kSnapshot || tag == kPacked) return 1;
  if (tag == kRenamed || tag == kTrashed || tag == kSetAside || tag == kExchanged) return 2;
  if (tag == kPlaced) return 5;
  return 0;
}

struct Parsed {
  std::optional<manifest::Stamp> before;
  std::optional<std::string_view> snapshot;  // a snapshot's journal: its name
  u128 since = 0;  // the wall clock just before the journal was made
  std::vector<Record> records;
  std::deque<std::string> unpacked;  // the paths of packed records, which records name
};

// A pack's bytes: the escape byte stands before a NUL (as 1) and before itself (as 2), so that the
// field holds no NUL.
constexpr char kEscape = '\x01';

// Eight bytes a step, each step one-to-one, so that damage within any eight bytes always shows.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ bytes.size();
  auto step = [&h](std::uint64_t word) {
    h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 32;
  };
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    step(word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
  step(tail);
  return h;
}

// Writes `value` at `at` (room for 10 bytes) and returns the end.
char* put_varint(char* at, std::uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<char>(value);
  return at;
}

void put_varint(std::string& out, std::uint64_t value) {
  char bytes[10];
  out.append(bytes, put_varint(bytes, value));
}

// A number as its difference from the one before, small either way: a batch's nodes share a device,
// and their inodes and times lie close.
std::uint64_t zigzag_from(std::uint64_t before, std::uint64_t value) {
  const auto d = static_cast<std::int64_t>(value - before);
  return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}
std::uint64_t unzigzag_from(std::uint64_t before, std::uint64_t z) {
  return before + ((z >> 1) ^ (~(z & 1) + 1));
}

// Reads a variable-length integer from `at`; false when cut short or beyond 64 bits.
bool get_varint(std::string_view& at, std::uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64 && !at.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(at.front());
    at.remove_prefix(1);
    if (shift == 63 && byte > 1) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The records of a packed field, appended to `out` with their paths kept in `paths`; false when the
// field is damaged (an escape or number cut short, a path that cannot be, a checksum that does not
// add up).
bool unpack(std::string_view field, std::vector<Record>& out, std::deque<std::string>& paths) {
  std::string bytes;
  bytes.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != kEscape) {
      bytes += field[i];
      continue;
    }
    if (++i == field.size() || (field[i] != 1 && field[i] != 2)) return false;
    bytes += static_cast<char>(field[i] - 1);
  }
  if (bytes.size() < 8) return false;
  std::uint64_t sum;
  std::memcpy(&sum, bytes.data() + bytes.size() - 8, 8);
  std::string_view at(bytes.data(), bytes.size() - 8);
  if (checksum(at) != sum) return false;
  std::uint64_t count = 0;
  if (!get_varint(at, count)) return false;
  std::string_view last;
  std::uint64_t before[4] = {};  // dev, ino, birth, mtime
  for (std::uint64_t n = 0; n < count; ++n) {
    std::uint64_t shared = 0, length = 0;
    if (!get_varint(at, shared) || !get_varint(at, length) || shared > last.size() || length > at.size()) return false;
    std::string path(last.substr(0, shared));
    path.append(at.substr(0, length));
    at.remove_prefix(length);
    for (std::uint64_t& value : before) {
      std::uint64_t z = 0;
      if (!get_varint(at, z)) return false;
      value = unzigzag_from(value, z);
    }
    if (!valid_relative(path)) return false;
    last = paths.emplace_back(std::move(path));
    out.push_back(Record{kPlaced, last, {}, NodeId{before[0], before[1], before[2], before[3]}});
  }
  return at.empty();
}

// The journal's records; nullopt when it is cut short or malformed (then the operation it belonged
// to never began changing anything, or the file is not ours to act on).
std::optional<Parsed> parse(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;  // a field cut short
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  if (fields.size() < 10 || fields[0] != kMagic) return std::nullopt;
  Parsed out;
  if (fields[2] == "1") {
    u128 dev = 0, ino = 0, size = 0, mtime = 0, ctime = 0;
    if (!parse_number(fields[3], dev) || !parse_number(fields[4], ino) ||
        !parse_number(fields[5], size) || !parse_number(fields[6], mtime) || !parse_number(fields[7], ctime)) {
      return std::nullopt;
    }
    out.before = manifest::Stamp{static_cast<dev_t>(dev), static_cast<ino_t>(ino), static_cast<std::uint64_t>(size),
                                 mtime, ctime};
  } else if (fields[2] != "0") {
    return std::nullopt;
  }
  u128 since = 0;
  if (!parse_number(fields[8], since)) return std::nullopt;
  out.since = since;
  // Segments of records, each closed by kEnd; a last segment cut short (a crash while appending)
  // is dropped: its changes had not begun.
  std::vector<Record> segment;
  std::size_t i = 9;
  while (i < fields.size()) {
    const std::string_view tag = fields[i];
    if (tag == kEnd) {
      out.records.insert(out.records.end(), segment.begin(), segment.end());
      segment.clear();
      ++i;
      continue;
    }
    const std::size_t count = fields_after(tag);
    if (count == 0) return std::nullopt;
    if (i + count >= fields.size()) break;  // cut short
    Record r{tag, fields[i + 1], count >= 2 ? fields[i + 2] : std::string_view(), {}};
    if (tag == kPacked) {
      if (!unpack(r.a, segment, out.unpacked)) return std::nullopt;
      i += count + 1;
      continue;
    }
    if (tag == kSnapshot) {
      // Only first, and only a name a snapshot can have.
      if (i != 9 || !validate_snapshot_name(r.a)) return std::nullopt;
      out.snapshot = r.a;
      i += count + 1;
      continue;
    }
    if (!valid_relative(r.a) || ((tag == kRenamed || tag == kExchanged) && !valid_relative(r.b))) return std::nullopt;
    // A trash slot is a number the journal's own writer gave, never a path.
    if ((tag == kTrashed || tag == kSetAside) && (r.b.empty() || r.b.find_first_not_of("0123456789") != std::string_view::npos)) {
      return std::nullopt;
    }
    if (tag == kPlaced) {
      u128 dev = 0, ino = 0, birth = 0, mtime = 0;
      if (!parse_number(fields[i + 2], dev) || !parse_number(fields[i + 3], ino) ||
          !parse_number(fields[i + 4], birth) || !parse_number(fields[i + 5], mtime)) {
        return std::nullopt;
      }
      r.b = {};
      r.node = NodeId{static_cast<std::uint64_t>(dev), static_cast<std::uint64_t>(ino), birth, mtime};
    }
    segment.push_back(r);
    i += count + 1;
  }
  return out;
}

// Made after the operation began: the birth time decides, or where the file system keeps none, the
// status change time.
bool made_since(const fs::FileStatus& st, u128 since) {
  return (st.birth_ns != 0 ? st.birth_ns : st.ctime_ns) > since;
}

// What the workspace places at a file entry's place: a link, or a file nobody may write to.
bool looks_placed(const fs::FileStatus& st) {
  return st.kind == fs::NodeKind::Symlink || (st.kind == fs::NodeKind::File && (st.mode & 0222) == 0);
}

void warn_kept(events::Sink& sink, std::string_view path, const std::string& reason) {
  if (!events::enabled(sink, kTarget, events::Level::Warn)) return;
  events::emit(sink, kTarget, events::Level::Warn, "kept a file the workspace did not place",
               {{"path", std::string(path)}, {"reason", reason}});
}

}  // namespace

Result<std::string> move_to_kept(fs::FileSystem& files, int metadata_dir, int dir, std::string_view name,
                                 const std::function<Result<void>(std::string_view)>& before) {
  if (auto made = files.make_dir_at(metadata_dir, kKeptDirName, 0700); !made && made.error().os_errno() != EEXIST) {
    return fail(made.error());
  }
  auto opened = files.open_at(metadata_dir, kKeptDirName, O_RDONLY | O_DIRECTORY);
  if (!opened) return fail(opened.error());
  const fs::FdGuard kept(files, *opened);
  constexpr int kTries = 1000;
  for (int n = 1; n <= kTries; ++n) {
    const std::string candidate = n == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(n);
    if (before) {
      // A move announced beforehand must not name a taken place: undoing it would move that away.
      if (files.stat_at(kept.get(), candidate)) continue;
      if (auto r = before(candidate); !r) return fail(r.error());
    }
    auto moved = files.rename_at(dir, name, kept.get(), candidate, false);
    if (moved) return candidate;
    if (moved.error().os_errno() != EEXIST) return fail(moved.error());
  }
  return fail(Error::io_message("no free name for " + quoted(name) + " in the kept folder", EEXIST));
}

namespace {

// Moves `name` in `dir` into the metadata directory's "kept" folder; returns where it went, named
// from `metadata_path`, the metadata directory's path.
Result<std::string> keep(fs::FileSystem& files, const std::string& metadata_path, int metadata_dir, int dir,
                         std::string_view name) {
  auto kept = move_to_kept(files, metadata_dir, dir, name);
  if (!kept) return fail(kept.error());
  return fs::join(metadata_path, fs::join(kKeptDirName, *kept));
}

// The identities the journal recorded for the nodes its operation placed, by path (the last one
// recorded for a path counts: a path can be placed, removed and placed again in one batch).
std::unordered_map<std::string_view, NodeId> placed_nodes(const std::vector<Record>& records) {
  std::unordered_map<std::string_view, NodeId> out;
  for (const Record& r : records) {
    if (r.tag == kPlaced) out[r.a] = r.node;
  }
  return out;
}

// The directory of the snapshot `name`, reached from the metadata directory without following a link.
Result<fs::RootDir> open_snapshot_of(fs::FileSystem& files, int metadata_dir, const std::string& metadata_path,
                                     std::string_view name) {
  auto snapshots = files.open_at(metadata_dir, names::kSnapshotsDir, O_RDONLY | O_DIRECTORY);
  if (!snapshots) return fail(snapshots.error());
  const fs::FdGuard guard(files, *snapshots);
  auto dir = files.open_at(guard.get(), name, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  const std::string path = fs::join(fs::join(metadata_path, names::kSnapshotsDir), name);
  return fs::RootDir::adopt(files, path, fs::FdGuard(files, *dir));
}

// Undoes the records of an operation that never committed, last first.
class Undo {
 public:
  Undo(const fs::RootDir& root, int metadata_dir, std::string metadata_path, const Parsed& parsed, events::Sink& sink)
      : sink_(sink),
        root_(root), files_(root.files()), metadata_dir_(metadata_dir), metadata_path_(std::move(metadata_path)),
        since_(parsed.since),
        placed_(placed_nodes(parsed.records)) {
    for (const Record& r : parsed.records) {
      if (r.tag == kCreated) created_.insert(r.a);
      if (r.tag == kRenamed) renamed_.emplace(r.a, r.b);
    }
  }

  Result<void> run(const std::vector<Record>& records) {
    Result<void> first;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (auto r = step(*it); !r && first) first = fail(r.error());
    }
    return first;
  }

 private:
  std::optional<fs::FileStatus> status(std::string_view rel) const {
    auto st = root_.stat(rel);
    if (!st) return std::nullopt;
    return *st;
  }

  // Whether the node `st` at `rel` is the one the operation recorded placing there.
  bool placed_here(std::string_view rel, const fs::FileStatus& st) const {
    const auto it = placed_.find(rel);
    return it != placed_.end() && fs::is_node(it->second, st, [&] { return root_.read_link(rel); });
  }
  // The same for a node recorded at `rel` that now lies as `name` in the open directory `dir`.
  bool placed_here(std::string_view rel, const fs::FileStatus& st, int dir, std::string_view name) const {
    const auto it = placed_.find(rel);
    return it != placed_.end() && fs::is_node(it->second, st, [&] { return files_.read_link_at(dir, name); });
  }

  Result<void> step(const Record& r) {
    if (r.tag == kCreated) return remove_created(r.a);
    if (r.tag == kRenamed) {
      // What sits at the end came from the start, unless the journal knows the node that started
      // there and this is another: the rename never reached the disk while its record did.
      auto end = status(r.b);
      if (!end || status(r.a)) return {};
      const auto known = placed_.find(r.a);
      if (known != placed_.end() && !fs::is_node(known->second, *end, [&] { return root_.read_link(r.b); })) return {};
      return move(r.b, r.a);
    }
    if (r.tag == kExchanged) {
      // Swapped when the new node sits at the old one's place: known by its recorded identity, or,
      // when the record did not get out before the crash, by the times of the two.
      // A rename of the same two names recorded after it says the swap was refused and never happened
      // (placing then steps the old node aside and renames): the times must not be asked, which a file
      // system without birth times can make look like a swap.
      if (renamed_.contains({r.a, r.b})) return {};
      auto made = status(r.a);
      auto old = status(r.b);
      if (!made || !old) return {};
      const bool swapped = placed_.contains(r.a) ? placed_here(r.a, *old)
                                                 : made_since(*old, since_) && !made_since(*made, since_);
      return swapped ? swap(r.a, r.b) : Result<void>{};
    }
    if (r.tag == kTrashed) {
      auto trash = files_.open_at(metadata_dir_, kTrashDirName, O_RDONLY | O_DIRECTORY);
      if (!trash) return trash.error().os_errno() == ENOENT ? Result<void>{} : fail(trash.error());
      const fs::FdGuard guard(files_, *trash);
      if (auto mine = trash_is_owners(guard.get()); !mine) return mine;
      if (!files_.stat_at(guard.get(), r.b) || status(r.a)) return {};
      const auto [up, name] = fs::split_parent(r.a);
      auto dir = root_.make_dirs(up, 0777);
      if (!dir) return fail(dir.error());
      return files_.rename_at(guard.get(), r.b, dir->get(), name, false);
    }
    if (r.tag == kSetAside) return empty_set_aside(r.a, r.b);
    if (r.tag == kRemovedDir && !status(r.a)) {
      auto made = root_.make_dirs(r.a, 0777);
      if (!made) return fail(made.error());
    }
    return {};
  }

  // Whether the node at `rel` is a copy the operation was making there when it stopped: the path was
  // free when the journal was written and noted with what the copy would hold (fs::copy_node_id), and
  // the node is a read-only file made since, no larger than that, as a copy is from its creation on.
  bool copy_cut_short(std::string_view rel, const fs::FileStatus& st) const {
    const auto it = placed_.find(rel);
    return it != placed_.end() && fs::by_content(it->second) && st.kind == fs::NodeKind::File &&
           (st.mode & 0222) == 0 && st.size <= it->second.birth_ns && made_since(st, since_);
  }

  // A node at a path the operation was to create goes only when it is the node the operation
  // placed; a directory goes when empty. Anything else there is someone else's and stays, unless
  // it looks like one of ours placed in the moment before the crash, before its record got out:
  // then it goes to "kept", where it blocks nothing and is not lost.
  Result<void> remove_created(std::string_view rel) {
    auto st = status(rel);
    if (!st) return {};
    const auto [up, name] = fs::split_parent(rel);
    auto dir = root_.open_dir(up);
    if (!dir) return fail(dir.error());
    const bool directory = st->kind == fs::NodeKind::Directory;
    if (directory || placed_here(rel, *st) || copy_cut_short(rel, *st)) {
      auto removed = files_.unlink_at(dir->get(), name, directory);
      const int e = removed ? 0 : removed.error().os_errno();
      if (e != 0 && e != ENOENT && !(directory && (e == ENOTEMPTY || e == EEXIST))) return removed;
      return {};
    }
    // A view's new file (snapshot.hpp) is one too, by its name, until its record is written.
    static const std::string view_write_prefix = names::temporary_prefix(names::kViewWriteKind);
    const bool ours_by_name = st->kind == fs::NodeKind::File && name.starts_with(view_write_prefix);
    if (!made_since(*st, since_) || !(looks_placed(*st) || ours_by_name)) return {};
    auto kept = keep(files_, metadata_path_, metadata_dir_, dir->get(), name);
    if (!kept) return fail(kept.error());
    warn_kept(sink_, rel,
              "found where an interrupted operation was placing files, with no record that it placed it; kept in " +
                  quoted(*kept));
    return {};
  }

  // Empties a tree a rollback moved into the trash under `slot`, from `rel`: what the operation
  // placed there goes, and each directory that ends up empty. Anything else is someone's: it goes
  // back to `rel` with the directories holding it, or to "kept" when that place was taken since.
  Result<void> empty_set_aside(std::string_view rel, std::string_view slot) {
    auto trash = files_.open_at(metadata_dir_, kTrashDirName, O_RDONLY | O_DIRECTORY);
    if (!trash) return trash.error().os_errno() == ENOENT ? Result<void>{} : fail(trash.error());
    const fs::FdGuard trash_dir(files_, *trash);
    if (auto mine = trash_is_owners(trash_dir.get()); !mine) return mine;
    auto opened = files_.open_at(trash_dir.get(), slot, O_RDONLY | O_DIRECTORY);
    if (!opened) return opened.error().os_errno() == ENOENT ? Result<void>{} : fail(opened.error());
    fs::FdGuard top(files_, *opened);
    std::string path(rel);
    auto emptied = empty_placed(top.get(), path);
    if (!emptied) return fail(emptied.error());
    top.reset();
    if (*emptied) return files_.unlink_at(trash_dir.get(), slot, true);
    if (!status(rel)) {
      const auto [up, name] = fs::split_parent(rel);
      auto dir = root_.make_dirs(up, 0777);
      if (!dir) return fail(dir.error());
      if (auto back = files_.rename_at(trash_dir.get(), slot, dir->get(), name, false); back) {
        warn_kept(sink_, rel, "made inside a directory an interrupted operation had made; put back");
        return {};
      }
    }
    auto kept = keep(files_, metadata_path_, metadata_dir_, trash_dir.get(), slot);
    if (!kept) return fail(kept.error());
    warn_kept(sink_, rel, "made inside a directory an interrupted operation had made, whose place was taken since; kept in " +
                       quoted(*kept));
    return {};
  }

  // Removes from the open directory `dir`, which was at `path`, the nodes the operation placed, and
  // the directories it made that they leave empty; true when nothing is left. `path` is restored on return.
  Result<bool> empty_placed(int dir, std::string& path) {
    auto listed = files_.list_dir(dir);
    if (!listed) return fail(listed.error());
    bool emptied = true;
    const std::size_t length = path.size();
    for (const fs::DirEntry& e : *listed) {
      path.resize(length);
      path.append("/").append(e.name);
      auto st = files_.stat_at(dir, e.name);
      if (!st) {
        if (st.error().os_errno() == ENOENT) continue;
        return fail(st.error());
      }
      // A directory the operation did not make is someone's, with all it holds.
      if (st->kind == fs::NodeKind::Directory && created_.contains(path)) {
        auto child = files_.open_at(dir, e.name, O_RDONLY | O_DIRECTORY);
        if (!child) return fail(child.error());
        fs::FdGuard guard(files_, *child);
        auto inner = empty_placed(guard.get(), path);
        if (!inner) return fail(inner.error());
        guard.reset();
        if (!*inner) {
          emptied = false;
          continue;
        }
        if (auto r = files_.unlink_at(dir, e.name, true); !r && r.error().os_errno() != ENOENT) return fail(r.error());
      } else if (placed_here(path, *st, dir, e.name)) {
        if (auto r = files_.unlink_at(dir, e.name, false); !r && r.error().os_errno() != ENOENT) return fail(r.error());
      } else {
        emptied = false;
      }
    }
    path.resize(length);
    return emptied;
  }

  Result<void> swap(std::string_view a, std::string_view b) {
    const auto [a_up, a_name] = fs::split_parent(a);
    const auto [b_up, b_name] = fs::split_parent(b);
    auto a_dir = root_.open_dir(a_up);
    if (!a_dir) return fail(a_dir.error());
    auto b_dir = root_.open_dir(b_up);
    if (!b_dir) return fail(b_dir.error());
    // The node the operation placed, now at `b`, goes anyway: where the file system cannot swap, the
    // old node is renamed over it, as placing renames where it cannot swap.
    return fs::swap_back(files_, a_dir->get(), a_name, b_dir->get(), b_name);
  }

  Result<void> move(std::string_view from, std::string_view to) {
    const auto [from_up, from_name] = fs::split_parent(from);
    const auto [to_up, to_name] = fs::split_parent(to);
    auto from_dir = root_.open_dir(from_up);
    if (!from_dir) return fail(from_dir.error());
    auto to_dir = root_.make_dirs(to_up, 0777);
    if (!to_dir) return fail(to_dir.error());
    return files_.rename_at(from_dir->get(), from_name, to_dir->get(), to_name, false);
  }

  // What recovery moves back into the workspace from the trash must have been put there by the
  // owner: a trash another user owns or may write is refused.
  Result<void> trash_is_owners(int trash) const {
    auto st = files_.fstat(trash);
    if (!st) return fail(st.error());
    return owner::check(*st, fs::join(metadata_path_, kTrashDirName));
  }

  events::Sink& sink_;
  const fs::RootDir& root_;
  fs::FileSystem& files_;
  int metadata_dir_;
  std::string metadata_path_;
  u128 since_;
  std::unordered_map<std::string_view, NodeId> placed_;
  std::unordered_set<std::string_view> created_;  // the paths the operation was to create
  std::set<std::pair<std::string_view, std::string_view>> renamed_;  // (from, to) of each rename recorded
};

// Empties the trash of an operation that committed: what it moved there was the workspace's (a
// removal takes only what the workspace placed), and goes. A node inside a trashed directory that
// was made after the operation began is someone else's (unless the journal says the operation made
// it): it goes to the "kept" folder with a warning. Nothing is put back: the removal stands.
class SavedTrash {
 public:
  SavedTrash(fs::FileSystem& files, int metadata_dir, std::string metadata_path, const Parsed& parsed,
             const fs::InterruptCheck& interrupted, events::Sink& sink)
      : sink_(sink),
        files_(files),
        metadata_dir_(metadata_dir),
        metadata_path_(std::move(metadata_path)),
        since_(parsed.since),
        interrupted_(interrupted) {
    for (const Record& r : parsed.records) {
      if (r.tag == kTrashed) homes_[r.b] = r.a;
      if (r.tag == kCreated || r.tag == kPlaced) ours_.insert(r.a);
      if (r.tag == kRenamed || r.tag == kExchanged) ours_.insert(r.b);
    }
  }

  Result<void> empty() {
    // What is put back from the trash must have been put there by the owner (see Undo).
    if (auto mine = owner::check_at(files_, metadata_dir_, kTrashDirName, fs::join(metadata_path_, kTrashDirName));
        !mine) {
      return mine;
    }
    auto empty_slot = [&](int trash, std::string_view slot, const fs::FileStatus& st) {
      const auto home = homes_.find(slot);
      // A file or link in a slot of its own was the workspace's, or a node it made; a slot the
      // journal does not name was filled before this journal was written.
      if (home == homes_.end() || st.kind != fs::NodeKind::Directory) return fs::remove_tree_at(files_, trash, slot);
      return empty_dir(trash, slot, std::string(home->second));
    };
    return visit_and_remove(metadata_dir_, kTrashDirName, empty_slot);
  }

 private:
  // Calls `visit(dir, name, status)` for each node in the directory `name` of `parent` (nothing
  // when that directory is gone), then removes the directory when it is empty.
  template <class Visit>
  Result<void> visit_and_remove(int parent, std::string_view name, Visit visit) {
    auto opened = files_.open_at(parent, name, O_RDONLY | O_DIRECTORY);
    if (!opened) return opened.error().os_errno() == ENOENT ? Result<void>{} : fail(opened.error());
    {
      const fs::FdGuard dir(files_, *opened);
      auto listed = files_.list_dir(dir.get());
      if (!listed) return fail(listed.error());
      for (const fs::DirEntry& e : *listed) {
        // A large trash takes long to empty (each removal may wait for the disk): Ctrl-C stops it,
        // and the journal, kept, lets the next operation go on.
        if (interrupted_ && interrupted_()) return fail(Error::interrupted());
        auto st = files_.stat_at(dir.get(), e.name);
        if (!st) {
          if (st.error().os_errno() == ENOENT) continue;
          return fail(st.error());
        }
        auto r = visit(dir.get(), e.name, *st);
        if (!r && (r.error().kind() == ErrorKind::Interrupted || r.error().os_errno() != ENOENT)) return r;
      }
    }
    auto removed = files_.unlink_at(parent, name, true);
    return !removed && removed.error().os_errno() != ENOENT ? removed : Result<void>{};
  }

  // Empties and removes the directory `name` in `parent`, which was at `home` under the root.
  Result<void> empty_dir(int parent, std::string_view name, const std::string& home) {
    return visit_and_remove(parent, name, [&](int dir, std::string_view child, const fs::FileStatus& st) {
      const std::string inner = home + "/" + std::string(child);
      if (!ours_.contains(inner) && made_since(st, since_)) {
        auto kept = keep(files_, metadata_path_, metadata_dir_, dir, child);
        if (!kept) return Result<void>(fail(kept.error()));
        warn_kept(sink_, inner, "made inside a directory while it was being removed; kept in " + quoted(*kept));
        return Result<void>{};
      }
      return st.kind == fs::NodeKind::Directory ? empty_dir(dir, child, inner) : files_.unlink_at(dir, child, false);
    });
  }

  events::Sink& sink_;
  fs::FileSystem& files_;
  int metadata_dir_;
  std::string metadata_path_;
  u128 since_;
  const fs::InterruptCheck& interrupted_;
  std::unordered_map<std::string_view, std::string_view> homes_;  // trash slot -> where it was
  std::unordered_set<std::string_view> ours_;                     // paths the operation itself made
};

}  // namespace

Intent::Intent(std::string_view op, const std::optional<manifest::Stamp>& before, std::string_view snapshot) {
  auto put = [&](std::string_view value) {
    header_ += value;
    header_ += '\0';
  };
  put(kMagic);
  put(op);
  put(before ? "1" : "0");
  const manifest::Stamp s = before.value_or(manifest::Stamp{});
  put(number(s.dev));
  put(number(s.ino));
  put(number(s.size));
  put(number(s.mtime_ns));
  put(number(s.ctime_ns));
  // Not a record of a change: an intent holding only this is empty, and writes nothing.
  if (!snapshot.empty()) {
    field(kSnapshot);
    field(snapshot);
  }
}

std::string Intent::whole(u128 since) const {
  std::string out = header_;
  out += number(since);
  out += '\0';
  out += text_;
  return out;
}

void Intent::field(std::string_view value) {
  text_ += value;
  text_ += '\0';
}

void Intent::created(std::string_view rel) {
  created_dir(rel);
  names_new_nodes_ = true;
}

void Intent::created_dir(std::string_view rel) {
  record(kCreated);
  field(rel);
}

void Intent::renamed(std::string_view from, std::string_view to) {
  record(kRenamed);
  field(from);
  field(to);
}

void Intent::exchanged(std::string_view made, std::string_view old) {
  record(kExchanged);
  names_new_nodes_ = true;
  field(made);
  field(old);
}

void Intent::trashed(std::string_view rel, std::size_t slot) {
  record(kTrashed);
  field(rel);
  field(std::to_string(slot));
}


void Intent::set_aside(std::string_view rel, std::size_t slot) {
  record(kSetAside);
  field(rel);
  field(std::to_string(slot));
}

void Intent::removed_dir(std::string_view rel) {
  record(kRemovedDir);
  field(rel);
}

void Intent::placed(std::string_view rel, const NodeId& node) {
  record(kPlaced);
  field(rel);
  number_field(node.dev);
  number_field(node.ino);
  number_field(node.birth_ns);
  number_field(node.mtime_ns);
}

void Intent::placed(PlacedPack& pack) {
  if (pack.empty()) return;
  record(kPacked);
  field(pack.take());
}

bool PlacedPack::add(std::string_view rel, const NodeId& node) {
  constexpr u128 kMost = std::numeric_limits<std::uint64_t>::max();
  if (node.birth_ns > kMost || node.mtime_ns > kMost) return false;
  const auto shared = static_cast<std::size_t>(std::ranges::mismatch(rel, last_).in1 - rel.begin());
  // One pass of appends a node (this runs for every node placed): the numbers go through a buffer.
  char numbers[4 * 10];
  char* end = put_varint(put_varint(numbers, shared), rel.size() - shared);
  bytes_.append(numbers, end);
  bytes_.append(rel.substr(shared));
  const std::uint64_t values[4] = {node.dev, node.ino, static_cast<std::uint64_t>(node.birth_ns),
                                   static_cast<std::uint64_t>(node.mtime_ns)};
  end = numbers;
  for (std::size_t i = 0; i < 4; ++i) {
    end = put_varint(end, zigzag_from(before_[i], values[i]));
    before_[i] = values[i];
  }
  bytes_.append(numbers, end);
  last_.assign(rel);
  ++count_;
  return true;
}

std::string PlacedPack::take() {
  std::string raw;
  raw.reserve(bytes_.size() + 18);
  put_varint(raw, count_);
  raw += bytes_;
  const std::uint64_t sum = checksum(raw);
  char sum_bytes[8];
  std::memcpy(sum_bytes, &sum, 8);
  raw.append(sum_bytes, 8);
  // Every byte escaped at most doubles; the numbers hold many zeros, so a plain byte loop beats
  // looking for the next one to escape.
  std::string out;
  out.resize_and_overwrite(raw.size() * 2, [&](char* start, std::size_t) {
    char* to = start;
    for (const char c : raw) {
      if (c == 0 || c == kEscape) {
        *to++ = kEscape;
        *to++ = static_cast<char>(c + 1);
      } else {
        *to++ = c;
      }
    }
    return static_cast<std::size_t>(to - start);
  });
  bytes_.clear();
  last_.clear();
  std::ranges::fill(before_, 0);
  count_ = 0;
  return out;
}

// Written for every node a batch places: 64-bit values (all of them, until the year 2554) without
// a string of their own.
void Intent::number_field(u128 value) {
  if (value > std::numeric_limits<std::uint64_t>::max()) return field(number(value));
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(value)).ptr;
  field(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

namespace {

// Writes `text` and the closing mark to the open journal, and flushes it when asked.
Result<void> write_records(fs::FileSystem& files, int fd, std::string text, bool flush) {
  text += kEnd;
  text += '\0';
  if (auto written = files.write_all(fd, text); !written) return written;
  return flush ? files.fsync(fd) : Result<void>{};
}

}  // namespace

void wait_past(fs::Clock& clock, u128 since) {
  // Files are stamped from a coarser clock that may lag the fine one by a tick. The journal's flush
  // has usually taken that long already.
  for (int naps = 0; naps < 200 && clock.file_time_ns() <= since; ++naps) clock.sleep_ns(200'000);
}

Result<u128> write(fs::FileSystem& files, fs::Clock& clock, int metadata_dir, const Intent& intent,
                   std::optional<u128> begun) {
  // The fine wall clock: whatever was made before now carries no later time than this.
  const u128 now = clock.now_epoch_ns();
  const u128 since = begun && *begun < now ? *begun : now;
  auto fd = files.open_at(metadata_dir, kFileName, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(fd.error());
  fs::FdGuard guard(files, *fd);
  if (auto r = write_records(files, guard.get(), intent.whole(since), true); !r) {
    guard.reset();
    (void)files.unlink_at(metadata_dir, kFileName, false);
    return fail(r.error());
  }
  // Its name too is on disk before any change it announces: a flush of the file alone does not make
  // the directory entry durable everywhere (a file system the flush of the whole file system does
  // not reach keeps no other promise). Where the file's flush took the entry along, this costs little.
  if (auto r = files.fsync(metadata_dir); !r) {
    guard.reset();
    (void)files.unlink_at(metadata_dir, kFileName, false);
    return fail(r.error());
  }
  if (intent.names_new_nodes()) wait_past(clock, since);
  return since;
}

namespace {

Result<void> append_records(fs::FileSystem& files, int metadata_dir, const Intent& more, bool flush) {
  auto fd = files.open_at(metadata_dir, kFileName, O_WRONLY | O_APPEND);
  if (!fd) return fail(fd.error());
  const fs::FdGuard guard(files, *fd);
  return write_records(files, guard.get(), more.text(), flush);
}

}  // namespace

Result<void> append(fs::FileSystem& files, int metadata_dir, const Intent& more) {
  return append_records(files, metadata_dir, more, true);
}

Result<void> append_unflushed(fs::FileSystem& files, int metadata_dir, const Intent& more) {
  return append_records(files, metadata_dir, more, false);
}

Result<void> remove(fs::FileSystem& files, int metadata_dir) {
  auto removed = files.unlink_at(metadata_dir, kFileName, false);
  if (!removed && removed.error().os_errno() != ENOENT) return removed;
  return {};
}

bool present(fs::FileSystem& files, int metadata_dir) { return files.stat_at(metadata_dir, kFileName).has_value(); }

Result<void> tidy(const fs::RootDir& root, int metadata_dir) {
  fs::FileSystem& files = root.files();
  const std::string temp = manifest::temp_path_for(manifest::kManifestFileName);
  if (auto r = files.unlink_at(metadata_dir, temp, false); !r && r.error().os_errno() != ENOENT) return r;
  auto now = manifest::stamp_at(files, manifest::ManifestFile{metadata_dir, std::string(manifest::kManifestFileName), {}});
  if (!now) return fail(now.error());
  const placed::Binding binding = *now ? placed::Binding{static_cast<std::uint64_t>((*now)->ino), (*now)->size}
                                       : placed::Binding{};
  return placed::settle(files, metadata_dir, binding);
}

bool untidy(fs::FileSystem& files, int metadata_dir) {
  return present(files, metadata_dir) ||
         files.stat_at(metadata_dir, manifest::temp_path_for(manifest::kManifestFileName)).has_value() ||
         files.stat_at(metadata_dir, placed::kTempName).has_value();
}

namespace {

// Whether the manifest stamped `before` when the journal was written has been replaced since: a save
// renames a new file over it, whose inode, size or modification time differs. Not the device number
// (a FUSE or network mount gets a new one at every mount) nor the status-change time, which such a
// file system may report from its cache before a power cut and from the disk after it.
bool replaced_since(const std::optional<manifest::Stamp>& before, const std::optional<manifest::Stamp>& now) {
  if (!before || !now) return before.has_value() != now.has_value();
  return before->ino != now->ino || before->size != now->size || before->mtime_ns != now->mtime_ns;
}

}  // namespace

Result<bool> recover(const fs::RootDir& root, int metadata_dir, std::string_view shown_root,
                     const fs::InterruptCheck& interrupted, events::Sink& sink) {
  fs::FileSystem& files = root.files();
  auto fd = files.open_at(metadata_dir, kFileName, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().os_errno() != ENOENT) return fail(fd.error());
    if (auto r = tidy(root, metadata_dir); !r) return fail(r.error());
    return false;
  }
  const fs::FdGuard guard(files, *fd);
  auto journal_status = files.fstat(guard.get());
  if (!journal_status) return fail(journal_status.error());
  if (journal_status->kind != fs::NodeKind::File) return fail(Error::io_message("the journal is not a regular file"));
  const std::string metadata_path = fs::join(root.path(), manifest::kMetadataDirName);
  // Recovery removes and moves back what the journal names: only the owner's own journal is read.
  if (auto mine = owner::check(*journal_status, fs::join(metadata_path, kFileName)); !mine) return fail(mine.error());
  auto text = fs::read_all(files, guard.get(), journal_status->size);
  if (!text) return fail(text.error());

  Result<void> outcome;
  std::optional<Parsed> parsed = parse(*text);
  // A snapshot's journal names paths in the snapshot's directory and is decided by its manifest.
  std::optional<fs::RootDir> snapshot;
  if (parsed && parsed->snapshot) {
    auto opened = open_snapshot_of(files, metadata_dir, metadata_path, *parsed->snapshot);
    if (!opened && opened.error().os_errno() != ENOENT) return fail(opened.error());
    if (opened) {
      snapshot.emplace(std::move(*opened));
    } else {
      parsed.reset();  // the snapshot is gone: nothing to undo in it, and its trash is kept whole
    }
  }
  const fs::RootDir& under = snapshot ? *snapshot : root;
  const int manifest_dir = snapshot ? snapshot->fd() : metadata_dir;
  bool committed = true;
  if (parsed) {
    const manifest::ManifestFile file{manifest_dir, std::string(manifest::kManifestFileName), {}};
    auto now = manifest::stamp_at(files, file);
    if (!now) return fail(now.error());
    committed = replaced_since(parsed->before, *now);
    if (!committed) outcome = Undo(under, metadata_dir, metadata_path, *parsed, sink).run(parsed->records);
  }
  if (events::enabled(sink, kTarget, events::Level::Warn)) {
    events::emit(sink, kTarget, events::Level::Warn,
                 committed ? "finished an interrupted operation" : "undid an interrupted operation",
                 {{"root", std::string(shown_root)}});
  }
  if (!outcome) return fail(outcome.error());
  // Undone, the trash is empty once every step has succeeded. Committed, it is emptied of what was
  // the workspace's. A journal too damaged to read names no moment to tell the workspace's nodes from
  // others: its trash is kept whole, never emptied.
  if (committed && parsed) {
    if (auto r = SavedTrash(files, metadata_dir, metadata_path, *parsed, interrupted, sink).empty(); !r) {
      return fail(r.error());
    }
  } else if (committed) {
    if (files.stat_at(metadata_dir, kTrashDirName)) {
      auto kept = keep(files, metadata_path, metadata_dir, metadata_dir, kTrashDirName);
      if (!kept) return fail(kept.error());
      warn_kept(sink, kTrashDirName, "left by an operation whose journal could not be read; kept in " + quoted(*kept));
    }
  } else {
    auto r = files.unlink_at(metadata_dir, kTrashDirName, true);
    if (!r && r.error().os_errno() != ENOENT) return fail(r.error());
  }
  if (snapshot) {
    // A save of the snapshot's manifest cut short leaves its temporary there.
    const std::string temp = manifest::temp_path_for(manifest::kManifestFileName);
    if (auto r = files.unlink_at(snapshot->fd(), temp, false); !r && r.error().os_errno() != ENOENT) {
      return fail(r.error());
    }
  }
  if (auto r = tidy(root, metadata_dir); !r) return fail(r.error());
  // What recovery did is on disk before the journal that asked for it goes.
  if (auto r = files.sync_fs(metadata_dir); !r) return fail(r.error());
  if (auto r = remove(files, metadata_dir); !r) return fail(r.error());
  (void)files.fsync(metadata_dir);
  return true;
}

Result<void> Writer::record(const Intent& intent) {
  if (intent.empty()) return {};
  if (!written_) {
    auto since = write(env_->files(), *env_->clock, metadata_dir_, intent, begun_);
    if (!since) return fail(since.error());
    written_ = true;
    since_ = *since;
    stamped_after_ = intent.names_new_nodes();
    return {};
  }
  if (auto appended = append(env_->files(), metadata_dir_, intent); !appended) return appended;
  // The first records named no node to be made (a move in a batch, say); these do.
  if (intent.names_new_nodes() && !stamped_after_) {
    wait_past(*env_->clock, since_);
    stamped_after_ = true;
  }
  return {};
}

std::optional<Intent> Writer::note_placed(std::string_view rel, const NodeId& node) {
  if (!written_) return std::nullopt;
  if (!pack_.add(rel, node)) {
    // The pack goes first: the last record of a path counts.
    if (!placed_) placed_.emplace(Intent::more());
    placed_->placed(pack_);
    placed_->placed(rel, node);
  }
  // A group costs one write; the few nodes of an unwritten group that a kill catches are kept by
  // recovery, never removed. Packed, this many take about the page that 64 records in text took.
  constexpr std::size_t kGroup = 160;
  if (++placed_count_ < kGroup) return std::nullopt;
  return take_group();
}

std::optional<Intent> Writer::take_group() {
  // Opened once for every group after: an open and a close a group cost as much as its write.
  if (!appending_) {
    if (auto fd = env_->files().open_at(metadata_dir_, kFileName, O_WRONLY | O_APPEND)) {
      appending_.emplace(env_->files(), *fd);
    }
  }
  if (!placed_) placed_.emplace(Intent::more());
  placed_->placed(pack_);
  std::optional<Intent> group = std::move(placed_);
  placed_.reset();
  placed_count_ = 0;
  return group;
}

void Writer::append_group(const Intent& group) const {
  // Whole groups appended by one write each, from either thread, never interleave.
  if (appending_) {
    (void)write_records(env_->files(), appending_->get(), group.text(), false);
  } else {
    (void)append_unflushed(env_->files(), metadata_dir_, group);
  }
}

Result<void> Writer::sync() const {
  if (!written_) return {};
  if (appending_) return env_->files().fsync(appending_->get());
  auto fd = env_->files().open_at(metadata_dir_, kFileName, O_WRONLY | O_APPEND);
  if (!fd) return fail(fd.error());
  const fs::FdGuard guard(env_->files(), *fd);
  return env_->files().fsync(guard.get());
}

Result<void> Writer::flush_placed() {
  if (placed_count_ == 0) return {};
  const std::optional<Intent> group = take_group();
  if (appending_) return write_records(env_->files(), appending_->get(), group->text(), false);
  return append_unflushed(env_->files(), metadata_dir_, *group);
}

}  // namespace brindlex::journal
