#include "journal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "events.hpp"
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
constexpr std::string_view kRemovedDir = "d";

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
};

struct Parsed {
  std::optional<manifest::Stamp> before;
  u128 since = 0;  // the wall clock just before the journal was made
  std::vector<Record> records;
};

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
    const bool two = tag == kRenamed || tag == kTrashed || tag == kExchanged;
    if (tag != kCreated && tag != kRemovedDir && !two) return std::nullopt;
    if (i + (two ? 2 : 1) >= fields.size()) break;  // cut short
    Record r{tag, fields[i + 1], two ? fields[i + 2] : std::string_view()};
    if (!valid_relative(r.a) || ((tag == kRenamed || tag == kExchanged) && !valid_relative(r.b))) return std::nullopt;
    // A trash slot is a number the journal's own writer gave, never a path.
    if (tag == kTrashed && (r.b.empty() || r.b.find_first_not_of("0123456789") != std::string_view::npos)) {
      return std::nullopt;
    }
    segment.push_back(r);
    i += two ? 3 : 2;
  }
  return out;
}

// Made by the operation: after the moment the journal was begun (write() waited until the file
// system's clock had passed it, so whatever the operation made is stamped later, and whatever was
// there before is not). The birth time decides, or where the file system keeps none, the status
// change time (good enough here: only paths that were free when the journal was written are
// looked at).
bool made_since(const fs::FileStatus& st, u128 since) {
  return (st.birth_ns != 0 ? st.birth_ns : st.ctime_ns) > since;
}

// Undoes the records of an operation that never saved, last first.
class Undo {
 public:
  Undo(const fs::RootDir& root, int metadata_dir, u128 since)
      : root_(root), files_(root.files()), metadata_dir_(metadata_dir), since_(since) {}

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

  Result<void> step(const Record& r) {
    if (r.tag == kCreated) return remove_created(r.a);
    if (r.tag == kRenamed) {
      if (status(r.b) && !status(r.a)) return move(r.b, r.a);
      return {};
    }
    if (r.tag == kExchanged) {
      // Swapped when the new node sits at the old one's place and the old one at the new's.
      auto made = status(r.a);
      auto old = status(r.b);
      if (made && old && made_since(*old, since_) && !made_since(*made, since_)) return swap(r.a, r.b);
      return {};
    }
    if (r.tag == kTrashed) {
      auto trash = files_.open_at(metadata_dir_, kTrashDirName, O_RDONLY | O_DIRECTORY);
      if (!trash) return trash.error().os_errno() == ENOENT ? Result<void>{} : fail(trash.error());
      const fs::FdGuard guard(files_, *trash);
      if (!files_.stat_at(guard.get(), r.b) || status(r.a)) return {};
      const auto [up, name] = fs::split_parent(r.a);
      auto dir = root_.make_dirs(up, 0777);
      if (!dir) return fail(dir.error());
      return files_.rename_at(guard.get(), r.b, dir->get(), name, false);
    }
    if (!status(r.a)) {  // a removed directory
      auto made = root_.make_dirs(r.a, 0777);
      if (!made) return fail(made.error());
    }
    return {};
  }

  Result<void> remove_created(std::string_view rel) {
    auto st = status(rel);
    if (st && made_since(*st, since_)) {
      const auto [up, name] = fs::split_parent(rel);
      auto dir = root_.open_dir(up);
      if (!dir) return fail(dir.error());
      const bool directory = st->kind == fs::NodeKind::Directory;
      auto removed = files_.unlink_at(dir->get(), name, directory);
      const int e = removed ? 0 : removed.error().os_errno();
      if (e != 0 && e != ENOENT && !(directory && (e == ENOTEMPTY || e == EEXIST))) return removed;
    }
    return {};
  }

  Result<void> swap(std::string_view a, std::string_view b) {
    const auto [a_up, a_name] = fs::split_parent(a);
    const auto [b_up, b_name] = fs::split_parent(b);
    auto a_dir = root_.open_dir(a_up);
    if (!a_dir) return fail(a_dir.error());
    auto b_dir = root_.open_dir(b_up);
    if (!b_dir) return fail(b_dir.error());
    return files_.exchange_at(a_dir->get(), a_name, b_dir->get(), b_name);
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

  const fs::RootDir& root_;
  fs::FileSystem& files_;
  int metadata_dir_;
  u128 since_;
};

// Empties the trash of an operation that saved. What the operation moved there was the
// workspace's, but a node inside a trashed directory that was made or changed after the operation
// began is not (unless the journal says the operation itself made it or moved it there): someone
// put it there while the directory was being removed. Such a node goes back to its place whole,
// never over something there now; when its place is taken it is kept in the metadata directory's
// "kept" folder instead. Nothing the workspace did not place is removed here.
class SavedTrash {
 public:
  SavedTrash(const fs::RootDir& root, int metadata_dir, const Parsed& parsed)
      : root_(root), files_(root.files()), metadata_dir_(metadata_dir), since_(parsed.since) {
    for (const Record& r : parsed.records) {
      if (r.tag == kTrashed) homes_[r.b] = r.a;
      if (r.tag == kCreated) ours_.insert(r.a);
      if (r.tag == kRenamed || r.tag == kExchanged) ours_.insert(r.b);
    }
  }

  Result<void> empty() {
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
  // when that directory is gone), then removes the directory.
  template <class Visit>
  Result<void> visit_and_remove(int parent, std::string_view name, Visit visit) {
    auto opened = files_.open_at(parent, name, O_RDONLY | O_DIRECTORY);
    if (!opened) return opened.error().os_errno() == ENOENT ? Result<void>{} : fail(opened.error());
    {
      const fs::FdGuard dir(files_, *opened);
      auto listed = files_.list_dir(dir.get());
      if (!listed) return fail(listed.error());
      for (const fs::DirEntry& e : *listed) {
        auto st = files_.stat_at(dir.get(), e.name);
        if (!st) {
          if (st.error().os_errno() == ENOENT) continue;
          return fail(st.error());
        }
        if (auto r = visit(dir.get(), e.name, *st); !r && r.error().os_errno() != ENOENT) return r;
      }
    }
    auto removed = files_.unlink_at(parent, name, true);
    return !removed && removed.error().os_errno() != ENOENT ? removed : Result<void>{};
  }

  // Empties and removes the directory `name` in `parent`, which was at `home` under the root.
  Result<void> empty_dir(int parent, std::string_view name, const std::string& home) {
    return visit_and_remove(parent, name, [&](int dir, std::string_view child, const fs::FileStatus& st) {
      const std::string inner = home + "/" + std::string(child);
      const bool directory = st.kind == fs::NodeKind::Directory;
      // A directory of ours that gained a stray was changed too, so a directory is judged by when
      // it was made; any other node by its last change.
      const bool someone_elses = !ours_.contains(inner) && (directory ? made_since(st, since_) : st.ctime_ns > since_);
      if (someone_elses) return put_back(dir, child, inner);
      return directory ? empty_dir(dir, child, inner) : files_.unlink_at(dir, child, false);
    });
  }

  Result<void> put_back(int dir, std::string_view name, const std::string& home) {
    const auto [up, home_name] = fs::split_parent(home);
    auto to = root_.make_dirs(up, 0777);
    auto moved = to ? files_.rename_at(dir, name, to->get(), home_name, false) : Result<void>(fail(to.error()));
    std::string reason = "made inside a directory while it was being removed; put back";
    if (!moved) {
      auto kept = keep(dir, name);
      if (!kept) return fail(kept.error());
      reason = "made inside a directory while it was being removed; its place is taken (" + moved.error().display() +
               "), so it is kept in " + quoted(*kept);
    }
    if (events::enabled(kTarget, events::Level::Warn)) {
      events::emit(kTarget, events::Level::Warn, "kept a file the workspace did not place",
                   {{"path", home}, {"reason", reason}});
    }
    return {};
  }

  // Moves `name` into the "kept" folder under a name not taken there; where it went.
  Result<std::string> keep(int dir, std::string_view name) {
    if (auto made = files_.make_dir_at(metadata_dir_, kKeptDirName, 0700); !made && made.error().os_errno() != EEXIST) {
      return fail(made.error());
    }
    auto opened = files_.open_at(metadata_dir_, kKeptDirName, O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(opened.error());
    const fs::FdGuard kept(files_, *opened);
    constexpr int kTries = 1000;
    for (int n = 1; n <= kTries; ++n) {
      const std::string candidate = n == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(n);
      auto moved = files_.rename_at(dir, name, kept.get(), candidate, false);
      if (moved) {
        return fs::join(fs::join(root_.path(), manifest::kMetadataDirName), fs::join(kKeptDirName, candidate));
      }
      if (moved.error().os_errno() != EEXIST) return fail(moved.error());
    }
    return fail(Error::io_message("no free name for " + quoted(name) + " in the kept folder", EEXIST));
  }

  const fs::RootDir& root_;
  fs::FileSystem& files_;
  int metadata_dir_;
  u128 since_;
  std::unordered_map<std::string_view, std::string_view> homes_;  // trash slot -> where it was
  std::unordered_set<std::string_view> ours_;                     // paths the operation itself made
};

}  // namespace

Intent::Intent(std::string_view op, const std::optional<manifest::Stamp>& before) {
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
  record(kCreated);
  names_new_nodes_ = true;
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


void Intent::removed_dir(std::string_view rel) {
  record(kRemovedDir);
  field(rel);
}

namespace {

// Writes `text` and the closing mark to the open journal and flushes it.
Result<void> flush_records(fs::FileSystem& files, int fd, std::string text) {
  text += kEnd;
  text += '\0';
  if (auto written = files.write_all(fd, text); !written) return written;
  return files.fsync(fd);
}

}  // namespace

void wait_past(fs::Clock& clock, u128 since) {
  // Files are stamped from a coarser clock that may lag the fine one by a tick. The journal's flush
  // has usually taken that long already.
  for (int naps = 0; naps < 200 && clock.file_time_ns() <= since; ++naps) clock.sleep_ns(200'000);
}

Result<u128> write(fs::FileSystem& files, fs::Clock& clock, int metadata_dir, const Intent& intent) {
  // The fine wall clock: whatever was made before now carries no later time than this.
  const std::uint64_t since = clock.now_epoch_ns();
  auto fd = files.open_at(metadata_dir, kFileName, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(fd.error());
  fs::FdGuard guard(files, *fd);
  if (auto r = flush_records(files, guard.get(), intent.whole(since)); !r) {
    guard.reset();
    (void)files.unlink_at(metadata_dir, kFileName, false);
    return fail(r.error());
  }
  if (intent.names_new_nodes()) wait_past(clock, since);
  return u128{since};
}

Result<void> append(fs::FileSystem& files, int metadata_dir, const Intent& more) {
  auto fd = files.open_at(metadata_dir, kFileName, O_WRONLY | O_APPEND);
  if (!fd) return fail(fd.error());
  const fs::FdGuard guard(files, *fd);
  return flush_records(files, guard.get(), more.text());
}

Result<void> remove(fs::FileSystem& files, int metadata_dir) {
  auto removed = files.unlink_at(metadata_dir, kFileName, false);
  if (!removed && removed.error().os_errno() != ENOENT) return removed;
  return {};
}

bool present(fs::FileSystem& files, int metadata_dir) { return files.stat_at(metadata_dir, kFileName).has_value(); }

Result<bool> recover(const fs::RootDir& root, int metadata_dir, std::string_view shown_root) {
  fs::FileSystem& files = root.files();
  auto fd = files.open_at(metadata_dir, kFileName, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return false;
    return fail(fd.error());
  }
  const fs::FdGuard guard(files, *fd);
  auto journal_status = files.fstat(guard.get());
  if (!journal_status) return fail(journal_status.error());
  if (journal_status->kind != fs::NodeKind::File) return fail(Error::io_message("the journal is not a regular file"));
  auto text = fs::read_all(files, guard.get(), journal_status->size);
  if (!text) return fail(text.error());

  Result<void> outcome;
  const std::optional<Parsed> parsed = parse(*text);
  bool saved = true;
  if (parsed) {
    auto now = manifest::stamp_at(files, manifest::ManifestFile{metadata_dir, std::string(manifest::kManifestFileName), {}});
    if (!now) return fail(now.error());
    saved = *now != parsed->before;
    if (!saved) outcome = Undo(root, metadata_dir, parsed->since).run(parsed->records);
  }
  if (events::enabled(kTarget, events::Level::Warn)) {
    events::emit(kTarget, events::Level::Warn,
                 saved ? "finished an interrupted operation" : "undid an interrupted operation",
                 {{"root", std::string(shown_root)}});
  }
  if (!outcome) return fail(outcome.error());
  // Restored, nothing in the trash is needed any more once every step has succeeded. Kept, the
  // trash is emptied of what was the workspace's; a journal too damaged to read names no moment to
  // tell the workspace's nodes from others, and its trash goes as it is.
  if (saved && parsed) {
    if (auto r = SavedTrash(root, metadata_dir, *parsed).empty(); !r) return fail(r.error());
  } else if (saved) {
    if (auto r = fs::remove_tree_at(files, metadata_dir, kTrashDirName); !r) return fail(r.error());
  } else {
    auto r = files.unlink_at(metadata_dir, kTrashDirName, true);
    if (!r && r.error().os_errno() != ENOENT) return fail(r.error());
  }
  if (auto r = remove(files, metadata_dir); !r) return fail(r.error());
  (void)files.fsync(metadata_dir);
  return true;
}

}  // namespace brindlex::journal
