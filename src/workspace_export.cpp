// Export of the source <-> virtual path mapping of a workspace's file entries.
#include "catalog.hpp"
#include "fs.hpp"
#include "workspace.hpp"

namespace brindlex {

std::string relative_source_export_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (!out.empty()) out += '/';
    out += lossy_utf8(name);
  }
  return out;
}

Result<ExportMap> Workspace::export_mapping(bool reverse, const std::optional<std::string>& relative_to) const {
  std::optional<std::string> base;
  if (relative_to) {
    auto canonical = env.files().canonicalize(*relative_to);
    if (!canonical) {
      return fail(Error::invalid_path("cannot canonicalize relative_to base " + quoted(*relative_to) + ": " +
                                      canonical.error().payload()));
    }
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
      if (!rest) {
        return fail(Error::invalid_path("source path " + entry.source_path.display() + " is not under base " +
                                        quoted(*base)));
      }
      for (std::string_view name : *rest) {
        if (!source_text.empty()) source_text += '/';
        source_text += lossy_utf8(name);
      }
    }

    if (reverse) {
      mapping.insert_or_assign(entry.virtual_path.text(), std::move(source_text));
      continue;
    }
    auto [it, inserted] = mapping.try_emplace(std::move(source_text), entry.virtual_path.text());
    if (!inserted) {
      return fail(Error::already_exists("duplicate source path " + it->first + ": maps to both " + it->second +
                                        " and the current entry"));
    }
  }
  return mapping;
}

}  // namespace brindlex
