#include "placed.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace brindlex::placed {
namespace {

// Format 1 kept every node in 32 bytes; format 2 gives each kind its own size: a tag byte, then
// nothing for an unknown node, a link's 8-byte fingerprint, or the 32 bytes of any other node. A
// workspace of links keeps a register a quarter of the size, which every save writes. Format 3,
// written now, adds a placed file's permission bits after its 32 bytes (a fourth tag).
constexpr std::string_view kMagic1 = "brindlex placed 1\n";
constexpr std::string_view kMagic2 = "brindlex placed 2\n";
constexpr std::string_view kMagic3 = "brindlex placed 3\n";
static_assert(kMagic1.size() == kMagic2.size() && kMagic2.size() == kMagic3.size());
constexpr std::size_t kHeader = kMagic3.size() + 3 * 8;  // magic, manifest inode, manifest size, count
constexpr std::size_t kRecord1 = 4 * 8;                  // dev, ino, birth, mtime
enum Tag : char { kUnknown = 0, kLink = 1, kNode = 2, kFileNode = 3 };

std::uint64_t get(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

// Whether `n` is kept as a fingerprint alone: a link known by its target, whose other fields the
// reader puts back.
bool fingerprint_alone(const NodeId& n) { return fs::by_target_alone(n) && n.ino == fs::kLinkNoInode; }

// Writes `value` at `at` and returns the end.
char* put(char* at, std::uint64_t value) {
  std::memcpy(at, &value, 8);
  return at + 8;
}
char* put32(char* at, std::uint32_t value) {
  std::memcpy(at, &value, 4);
  return at + 4;
}
std::uint32_t get32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

std::string encode(std::span<const CatalogEntry> entries, Binding binding) {
  // Written through a pointer into room for the largest records, then cut to size: every save of
  // the workspace writes the whole register.
  std::string out;
  out.resize_and_overwrite(kHeader + entries.size() * 37, [&](char* start, std::size_t) {
    char* at = std::copy(kMagic3.begin(), kMagic3.end(), start);
    at = put(put(put(at, binding.ino), binding.size), entries.size());
    for (const CatalogEntry& e : entries) {
      const NodeId& n = e.materialized ? e.node : NodeId{};
      if (!n.known()) {
        *at++ = kUnknown;
      } else if (fingerprint_alone(n)) {
        *at++ = kLink;
        at = put(at, static_cast<std::uint64_t>(n.mtime_ns));
      } else {
        *at++ = n.mode != 0 ? kFileNode : kNode;
        at = put(put(put(put(at, n.dev), n.ino), static_cast<std::uint64_t>(n.birth_ns)),
                 static_cast<std::uint64_t>(n.mtime_ns));
        if (n.mode != 0) at = put32(at, n.mode);
      }
    }
    return static_cast<std::size_t>(at - start);
  });
  return out;
}

// The nodes of a register's records (after its header), `count` of them exactly filling `body`;
// nullopt when they do not.
std::optional<std::vector<NodeId>> decode(std::string_view magic, std::string_view body, std::uint64_t count) {
  std::vector<NodeId> nodes;
  if (magic == kMagic1) {
    if (body.size() / kRecord1 != count || body.size() % kRecord1 != 0) return std::nullopt;
    nodes.reserve(count);
    for (const char* at = body.data(); nodes.size() < count; at += kRecord1) {
      nodes.push_back(NodeId{get(at), get(at + 8), get(at + 16), get(at + 24)});
    }
    return nodes;
  }
  if (count > body.size()) return std::nullopt;  // every record takes a byte at least
  nodes.reserve(count);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at >= body.size()) return std::nullopt;
    const char tag = body[at++];
    const bool file_node = tag == kFileNode && magic == kMagic3;
    const std::size_t size = tag == kUnknown ? 0 : tag == kLink ? 8 : tag == kNode ? 32 : file_node ? 36 : body.size() + 1;
    if (body.size() - at < size) return std::nullopt;
    const char* v = body.data() + at;
    if (tag == kUnknown) nodes.emplace_back();
    if (tag == kLink) nodes.push_back(NodeId{0, fs::kLinkNoInode, 0, get(v)});
    if (tag == kNode) nodes.push_back(NodeId{get(v), get(v + 8), get(v + 16), get(v + 24)});
    if (file_node) nodes.push_back(NodeId{get(v), get(v + 8), get(v + 16), get(v + 24), get32(v + 32)});
    at += size;
  }
  if (at != body.size()) return std::nullopt;
  return nodes;
}

// The nodes of the register file `name`, when it is whole and belongs to `binding`'s manifest with
// `count` entries.
std::optional<std::vector<NodeId>> read_belonging(fs::FileSystem& files, int metadata_dir, std::string_view name,
                                                  Binding binding, std::optional<std::size_t> count) {
  auto fd = files.open_at(metadata_dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  const fs::FdGuard guard(files, *fd);
  auto st = files.fstat(guard.get());
  if (!st || st->kind != fs::NodeKind::File || st->size < kHeader) return std::nullopt;
  auto text = fs::read_all(files, guard.get(), st->size);
  if (!text || text->size() < kHeader) return std::nullopt;
  const std::string_view magic = std::string_view(*text).substr(0, kMagic3.size());
  if (magic != kMagic1 && magic != kMagic2 && magic != kMagic3) return std::nullopt;
  const char* at = text->data() + kMagic3.size();
  if (Binding{get(at), get(at + 8)} != binding) return std::nullopt;
  const std::uint64_t records = get(at + 16);
  if (count && records != *count) return std::nullopt;
  return decode(magic, std::string_view(*text).substr(kHeader), records);
}

}  // namespace

Result<void> write_temp(fs::FileSystem& files, int metadata_dir, std::span<const CatalogEntry> entries,
                        Binding binding, bool flush) {
  if (auto stale = files.unlink_at(metadata_dir, kTempName, false); !stale && stale.error().os_errno() != ENOENT) {
    return stale;
  }
  auto fd = files.open_at(metadata_dir, kTempName, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(fd.error());
  fs::FdGuard guard(files, *fd);
  auto written = files.write_all(guard.get(), encode(entries, binding));
  if (written && flush) written = files.fsync(guard.get());
  if (!written) {
    guard.reset();
    (void)files.unlink_at(metadata_dir, kTempName, false);
    return written;
  }
  return {};
}

Result<void> commit(fs::FileSystem& files, int metadata_dir) {
  auto renamed = files.rename_at(metadata_dir, kTempName, metadata_dir, kFileName, true);
  if (!renamed && renamed.error().os_errno() != ENOENT) return renamed;
  return {};
}

void load_into(fs::FileSystem& files, int metadata_dir, Binding binding, std::vector<CatalogEntry>& entries) {
  auto nodes = read_belonging(files, metadata_dir, kFileName, binding, entries.size());
  if (!nodes) nodes = read_belonging(files, metadata_dir, kTempName, binding, entries.size());
  if (!nodes) return;
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].node = (*nodes)[i];
}

Result<void> settle(fs::FileSystem& files, int metadata_dir, Binding binding) {
  if (read_belonging(files, metadata_dir, kTempName, binding, std::nullopt)) return commit(files, metadata_dir);
  auto removed = files.unlink_at(metadata_dir, kTempName, false);
  if (!removed && removed.error().os_errno() != ENOENT) return removed;
  return {};
}

}  // namespace brindlex::placed
