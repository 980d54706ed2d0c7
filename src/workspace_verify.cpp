// Checking a workspace against its catalog and its sources: Workspace::verify.
//
// A query: it reads the tree under the root (never through a link), the sources and the catalog,
// and changes nothing. Each entry is looked at in catalog order: a placed node missing, of the wrong
// kind, or not the node the workspace placed; a copy whose bytes differ from its source; a link
// pointing elsewhere. Then every node under the root (outside the metadata directory) that no entry
// describes, nor holds the place of one, is named, in path order.
//
// Workspace::repair is the same look followed by one unit that places again what it found missing
// or wrong: a node at an entry's place that the workspace did not put there is moved to the
// metadata directory's "kept" folder first (journaled, so a crash puts it back), never removed; the
// entries are then placed again as a refresh places them. Nodes no entry describes stay where they
// are: they may be the user's own.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "events.hpp"
#include "journal.hpp"
#include "progress.hpp"
#include "reconciler.hpp"
#include "undo.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

std::string_view kind_name(fs::NodeKind kind) {
  switch (kind) {
    case fs::NodeKind::File: return "a file";
    case fs::NodeKind::Directory: return "a directory";
    case fs::NodeKind::Symlink: return "a link";
    case fs::NodeKind::Other: break;
  }
  return "a special file";
}

// The target a link placed for `source` has (a relative source is taken from the working directory).
std::string expected_target(fs::FileSystem& files, const SourcePath& source) {
  if (source.bytes.starts_with('/')) return source.bytes;
  auto cwd = files.canonicalize(".");
  return cwd ? fs::join(*cwd, source.bytes) : source.bytes;
}

// Whether the file open at `a` holds the same bytes as the one at `b`, both `size` long.
// Error::interrupted() when the Env's check asks between chunks.
Result<bool> same_bytes(const Env& env, int a, int b, std::uint64_t size) {
  constexpr std::size_t kChunk = 1 << 20;
  fs::FileSystem& files = env.files();
  std::string x(kChunk, '\0'), y(kChunk, '\0');
  for (std::uint64_t at = 0; at < size;) {
    // A chunk reads in well under 100 ms even from a slow disk; a large file is not one step.
    if (at > 0 && env.interrupted()) return fail(Error::interrupted());
    auto n = files.read_at(a, x.data(), kChunk, at);
    if (!n) return fail(n.error());
    auto m = files.read_at(b, y.data(), kChunk, at);
    if (!m) return fail(m.error());
    if (*n != *m) return false;
    if (*n == 0) break;
    if (std::memcmp(x.data(), y.data(), *n) != 0) return false;
    at += *n;
  }
  return true;
}

// What repair can do for an entry verify found fault with.
enum class Fault : std::uint8_t {
  PlaceAgain,      // missing, not placed, or ours with the wrong bytes: placed again
  KeepThenPlace,   // another node holds the place: it goes to the kept folder, then placed again
  LeaveAlone,      // cannot be looked at or its source cannot be read: nothing to do here
};

struct EntryFault {
  std::size_t position;  // in the catalog
  Fault fault;
};

class Verifier {
 public:
  Verifier(const Workspace& ws, const fs::RootDir& root) : ws_(ws), root_(root), files_(root.files()), cursor_(root) {}

  // The problems found, or Error::interrupted() when the Env's check asks (between entries,
  // directories and chunks of a large file).
  Result<std::vector<VerifyProblem>> run() {
    const bool writes = ws_.materializer.writes();
    ProgressMeter meter(ws_.env, "verifying", ws_.catalog.entries().size());
    for (const CatalogEntry& e : ws_.catalog.entries()) {
      if (interrupted()) return fail(Error::interrupted());
      meter.step();
      std::string storage;
      auto place = Materializer::place_of(e.virtual_path, storage);
      if (!place || place->empty()) continue;
      describe(*place);
      if (!writes) continue;
      if (e.materialized) {
        check_entry(e, *place);
      } else if (e.metadata.entry_type == EntryType::File) {
        problem(e, "not placed");
      }
    }
    walk("");
    if (interrupted()) return fail(Error::interrupted());
    std::ranges::sort(undescribed_);
    for (std::string& rel : undescribed_) {
      problems_.push_back({VirtualPath::verbatim("/" + rel), "no entry describes it"});
    }
    return std::move(problems_);
  }

 private:
  // `rel` and every directory above it are described.
  void describe(std::string_view rel) {
    for (std::string_view up = rel; !up.empty(); up = fs::split_parent(up).first) {
      if (!described_.insert(std::string(up)).second) break;
    }
  }

  void problem(const CatalogEntry& e, std::string text, Fault fault = Fault::PlaceAgain) {
    problems_.push_back({e.virtual_path, std::move(text)});
    faults_.push_back({static_cast<std::size_t>(&e - ws_.catalog.entries().data()), fault});
  }

 public:
  // One per problem of an entry, in the same order (the undescribed nodes come after them all).
  const std::vector<EntryFault>& faults() const { return faults_; }

 private:

  void check_entry(const CatalogEntry& e, std::string_view rel) {
    auto st = cursor_.stat(rel);
    if (!st) {
      if (st.error().os_errno() == ENOENT) return problem(e, "missing: nothing is at its place");
      if (st.error().os_errno() == ELOOP) return problem(e, "its place lies beyond a symbolic link", Fault::LeaveAlone);
      return problem(e, "cannot be looked at: " + st.error().display(), Fault::LeaveAlone);
    }
    if (e.metadata.entry_type == EntryType::Directory) {
      if (st->kind != fs::NodeKind::Directory) {
        problem(e, std::string(kind_name(st->kind)) + " is where its directory belongs", Fault::KeepThenPlace);
      }
      return;
    }
    const bool links = ws_.materializer.strategy == MaterializeStrategy::Symlink;
    const fs::NodeKind wanted = links ? fs::NodeKind::Symlink : fs::NodeKind::File;
    if (st->kind != wanted) {
      return problem(e, std::string(kind_name(st->kind)) + " is where its " + (links ? "link" : "copy") + " belongs",
                     Fault::KeepThenPlace);
    }
    // A link's target is read once, for its identity and for where it points.
    std::optional<Result<std::string>> target;
    auto read_target = [&]() -> const Result<std::string>& {
      if (!target) target = cursor_.read_link(rel);
      return *target;
    };
    if (links) return check_link(e, read_target());
    // A copy the user replaced or edited in place is theirs: kept aside before one is placed again.
    if (!ws_.materializer.holds_placed(e, *st, read_target, files_)) {
      return problem(e, "not the node the workspace placed", Fault::KeepThenPlace);
    }
    check_copy(e, rel, *st);
  }

  void check_link(const CatalogEntry& e, const Result<std::string>& target) {
    if (!target) return problem(e, "cannot be read: " + target.error().display(), Fault::LeaveAlone);
    const std::string expected = expected_target(files_, e.source_path);
    // A link of ours never changes its target: one that points elsewhere was put there by someone.
    if (*target != expected) {
      problem(e, "the link points to " + quoted(*target) + ", not to its source " + quoted(expected),
              Fault::KeepThenPlace);
    }
  }

  void check_copy(const CatalogEntry& e, std::string_view rel, const fs::FileStatus& placed) {
    auto source = ws_.backend->open_file(e.source_path);
    if (source) {
      if (auto readable = fs::check_readable(source->status); !readable) source = fail(readable.error());
    }
    if (!source) {
      return problem(e, "its source " + quoted(e.source_path.bytes) + " cannot be read: " + source.error().display(),
                     Fault::LeaveAlone);
    }
    if (source->status.size != placed.size) return problem(e, "its bytes differ from its source " + quoted(e.source_path.bytes));
    auto opened = files_.open_beneath(root_.fd(), rel, O_RDONLY);
    if (!opened) return problem(e, "cannot be read: " + opened.error().display(), Fault::LeaveAlone);
    const fs::FdGuard copy(files_, *opened);
    auto same = same_bytes(ws_.env, source->fd.get(), copy.get(), placed.size);
    if (!same && same.error().kind() == ErrorKind::Interrupted) {
      stopped_ = true;
      return;
    }
    if (!same) return problem(e, "cannot be read: " + same.error().display(), Fault::LeaveAlone);
    if (!*same) return problem(e, "its bytes differ from its source " + quoted(e.source_path.bytes));
    // A copy is read-only but for its source's execute bits.
    const std::uint32_t wanted = 0444 | (source->status.mode & 0111);
    if ((placed.mode & 07777) != wanted) {
      problem(e, "its mode is " + octal(placed.mode & 07777) + ", not " + octal(wanted) + " as its source " +
                     quoted(e.source_path.bytes) + " gives");
    }
  }

  static std::string octal(std::uint32_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
  }

  // Every node under `rel` that no entry describes (its own subtree not looked into).
  void walk(const std::string& rel) {
    if (interrupted()) return;
    auto dir = root_.open_dir(rel);
    if (!dir) return;
    auto listed = files_.list_dir(dir->get());
    if (!listed) return;
    for (const fs::DirEntry& d : *listed) {
      if (rel.empty() && d.name == manifest::kMetadataDirName) continue;
      std::string child = rel.empty() ? d.name : rel + "/" + d.name;
      if (!described_.contains(child)) {
        undescribed_.push_back(std::move(child));
        continue;
      }
      fs::NodeKind kind = d.kind;
      if (kind == fs::NodeKind::Other) {
        auto st = files_.stat_at(dir->get(), d.name);
        if (st) kind = st->kind;
      }
      if (kind == fs::NodeKind::Directory) walk(child);
    }
  }

  // Asked once per entry and directory; once it has said stop, it stays said.
  bool interrupted() {
    if (!stopped_) stopped_ = ws_.env.interrupted();
    return stopped_;
  }

  const Workspace& ws_;
  const fs::RootDir& root_;
  fs::FileSystem& files_;
  fs::StatCursor cursor_;
  std::unordered_set<std::string> described_;
  std::vector<std::string> undescribed_;
  std::vector<VerifyProblem> problems_;
  std::vector<EntryFault> faults_;
  bool stopped_ = false;
};

constexpr std::string_view kTarget = "brindlex::verify";

// Moves the node at `rel` (never followed) into the metadata directory's kept folder, through the
// unit's door; returns the host path it went to.
Result<std::string> keep_aside(Unit& unit, std::string_view rel) {
  return unit.door().carry_out(DiskStep::set_aside(std::string(rel), false, "repair", kTarget));
}

}  // namespace

Result<std::vector<VerifyProblem>> Workspace::repair() {
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  Verifier verifier(*this, unit->root());
  auto checked = verifier.run();
  if (!checked) return fail(checked.error());
  const std::vector<VerifyProblem> found = std::move(*checked);
  const std::vector<EntryFault>& faults = verifier.faults();
  std::vector<VerifyProblem> done;
  std::vector<ChangeAction> actions;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const CatalogEntry& e = catalog.entries()[faults[i].position];
    if (faults[i].fault == Fault::LeaveAlone) {
      done.push_back({e.virtual_path, "left as it is: " + found[i].problem});
      continue;
    }
    auto source = backend->metadata(e.source_path);
    if (!source || source->entry_type != e.metadata.entry_type) {
      const std::string why = source ? "its source " + quoted(e.source_path.bytes) + " is no longer of its kind"
                                     : "its source cannot be read: " + source.error().display();
      done.push_back({e.virtual_path, "left as it is: " + why});
      continue;
    }
    std::string what = "placed again";
    if (faults[i].fault == Fault::KeepThenPlace) {
      std::string storage;
      auto place = Materializer::place_of(e.virtual_path, storage);
      if (!place) return fail(place.error());
      auto kept = keep_aside(*unit, *place);
      if (!kept) return fail(kept.error());
      what = "moved what held its place to " + quoted(*kept) + ", then placed again";
    }
    // An unchanged source keeps its recorded hash.
    std::optional<ContentHash> hash = *source == e.metadata ? e.content_hash : std::nullopt;
    actions.push_back(ChangeAction::refresh(*source, e.virtual_path, e.source_path, std::move(hash)));
    done.push_back({e.virtual_path, std::move(what)});
  }
  for (std::size_t i = faults.size(); i < found.size(); ++i) {
    done.push_back({found[i].path, "left as it is: " + found[i].problem});
  }
  if (actions.empty()) {
    unit->end_unchanged();
    return done;
  }
  ReconcileSummary summary = Reconciler::apply_actions(catalog, materializer, actions, *unit);
  if (summary.interrupted) return fail(Error::interrupted());
  if (!summary.errors.empty()) {
    const auto& [path, error] = summary.errors.front();
    return fail(Error::io_message("could not repair " + path.text() + ": " + error.display(), error.os_errno()));
  }
  if (auto saved = unit->commit(); !saved) return fail(saved.error());
  return done;
}

Result<std::vector<VerifyProblem>> Workspace::verify() const {
  auto root = fs::RootDir::open(env.files(), materializer.root);
  if (!root) return fail(root.error());
  return Verifier(*this, *root).run();
}

}  // namespace brindlex
