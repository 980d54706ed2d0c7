// Export of the source <-> virtual path mapping of a workspace's file entries.
#include "catalog.hpp"
#include "fs.hpp"
#include "export.hpp"
#include "workspace.hpp"

namespace brindlex {

// Splits on '/', drops empty and "." names, keeps ".." as written, converts each name lossily to
// UTF-8 and joins them with single slashes: "./a//b/" gives "a/b", and empty input gives empty
// output.
std::string relative_source_export_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    // With no slash left, the name just taken was the last one, so the rest becomes empty and the
    // loop ends.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (!out.empty()) out += '/';
    out += lossy_utf8(name);
  }
  return out;
}

Result<ExportMap> export_catalog(const Catalog& catalog, bool reverse, const std::optional<std::string>& relative_to,
                                 fs::FileSystem& files, const ExportMessages& messages) {
  // Canonicalised once, before any entry is read; on failure nothing is built.
  std::optional<std::string> base;
  if (relative_to) {
    auto canonical = files.canonicalize(*relative_to);
    if (!canonical) return fail(Error::invalid_path(messages.cannot_canonicalize(*relative_to, canonical.error())));
    base = std::move(*canonical);
  }

  ExportMap mapping;
  for (const CatalogEntry& entry : catalog.entries()) {
    if (entry.metadata.entry_type != EntryType::File) continue;
    std::string source_text;
    if (!base) {
      source_text = entry.source_path.display();
    } else {
      auto rest = host_path_remainder(entry.source_path.bytes, *base);
      // One file outside the base fails the whole export, and a file equal to the base gets empty
      // text.
      if (!rest) return fail(Error::invalid_path(messages.not_under(entry.source_path, *base)));
      for (std::string_view name : *rest) {
        if (!source_text.empty()) source_text += '/';
        source_text += lossy_utf8(name);
      }
    }

    if (reverse) {
      // Reverse keys by virtual path and never fails; a repeated key keeps the last source.
      mapping.insert_or_assign(entry.virtual_path.text(), std::move(source_text));
      continue;
    }
    auto [it, inserted] = mapping.try_emplace(std::move(source_text), entry.virtual_path.text());
    // Forward keys by source text, so two virtual paths backed by one file fail here, naming the
    // first one seen.
    if (!inserted) return fail(Error::already_exists(messages.duplicate(it->first, it->second)));
  }
  return mapping;
}

Result<ExportMap> Workspace::export_mapping(bool reverse, const std::optional<std::string>& relative_to) const {
  // Built on the first call and shared by every later export.
  static const ExportMessages messages{
      [](const std::string& base, const Error& e) {
        return "cannot canonicalize relative_to base " + quoted(base) + ": " + e.payload();
      },
      [](const SourcePath& source, const std::string& base) {
        return "source path " + source.display() + " is not under base " + quoted(base);
      },
      [](const std::string& key, const std::string& existing) {
        return "duplicate source path " + key + ": maps to both " + existing + " and the current entry";
      }};
  return export_catalog(catalog, reverse, relative_to, env.files(), messages);
}

}  // namespace brindlex
