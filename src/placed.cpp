#include "placed.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace brindlex::placed {
namespace {

constexpr std::string_view kMagic = "brindlex placed 1\n";
constexpr std::size_t kHeader = kMagic.size() + 3 * 8;  // magic, manifest inode, manifest size, count
constexpr std::size_t kRecord = 4 * 8;                   // dev, ino, birth, mtime

void put(std::string& out, std::uint64_t value) {
  char bytes[8];
  std::memcpy(bytes, &value, 8);
  out.append(bytes, 8);
}

std::uint64_t get(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

std::string encode(std::span<const CatalogEntry> entries, Binding binding) {
  std::string out;
  out.reserve(kHeader + entries.size() * kRecord);
  out += kMagic;
  put(out, binding.ino);
  put(out, binding.size);
  put(out, entries.size());
  for (const CatalogEntry& e : entries) {
    const NodeId& n = e.materialized ? e.node : NodeId{};
    put(out, n.dev);
    put(out, n.ino);
    put(out, static_cast<std::uint64_t>(n.birth_ns));
    put(out, static_cast<std::uint64_t>(n.mtime_ns));
  }
  return out;
}

// The register file `name`, when it is whole and belongs to `binding`'s manifest with `count` entries.
std::optional<std::string> read_belonging(fs::FileSystem& files, int metadata_dir, std::string_view name,
                                          Binding binding, std::optional<std::size_t> count) {
  auto fd = files.open_at(metadata_dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  const fs::FdGuard guard(files, *fd);
  auto st = files.fstat(guard.get());
  if (!st || st->kind != fs::NodeKind::File || st->size < kHeader) return std::nullopt;
  auto text = fs::read_all(files, guard.get(), st->size);
  if (!text || text->size() < kHeader || !text->starts_with(kMagic)) return std::nullopt;
  const char* at = text->data() + kMagic.size();
  if (Binding{get(at), get(at + 8)} != binding) return std::nullopt;
  const std::uint64_t records = get(at + 16);
  if ((count && records != *count) || text->size() != kHeader + records * kRecord) return std::nullopt;
  return std::move(*text);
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
  std::optional<std::string> text = read_belonging(files, metadata_dir, kFileName, binding, entries.size());
  if (!text) text = read_belonging(files, metadata_dir, kTempName, binding, entries.size());
  if (!text) return;
  const char* at = text->data() + kHeader;
  for (CatalogEntry& e : entries) {
    e.node = NodeId{get(at), get(at + 8), get(at + 16), get(at + 24)};
    at += kRecord;
  }
}

Result<void> settle(fs::FileSystem& files, int metadata_dir, Binding binding) {
  if (read_belonging(files, metadata_dir, kTempName, binding, std::nullopt)) return commit(files, metadata_dir);
  auto removed = files.unlink_at(metadata_dir, kTempName, false);
  if (!removed && removed.error().os_errno() != ENOENT) return removed;
  return {};
}

}  // namespace brindlex::placed
