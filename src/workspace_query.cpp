// Read-only queries on a workspace's virtual tree. All answer from the in-memory catalog; only
// read_bytes touches the file system, and it reads the source, never the materialised copy.
#include "glob.hpp"
#include "workspace.hpp"

namespace brindlex {

Result<VirtualStat> Workspace::stat(const VirtualPath& path) const {
  auto entry = catalog.get(path);
  if (!entry) return fail(entry.error());
  const CatalogEntry& e = **entry;
  return VirtualStat{e.virtual_path, e.source_path, e.metadata.size_bytes, e.metadata.mtime_ns,
                     e.metadata.entry_type, e.materialized};
}

bool Workspace::exists(const VirtualPath& path) const { return catalog.find(path.text()) != nullptr; }

Result<std::string> Workspace::read_bytes(const VirtualPath& path) const {
  auto entry = catalog.get(path);
  if (!entry) return fail(entry.error());
  if ((*entry)->metadata.entry_type == EntryType::Directory) {
    return fail(Error::invalid_path("cannot read directory " + path.text()));
  }
  return backend->read_bytes((*entry)->source_path);
}

Result<std::vector<const CatalogEntry*>> Workspace::rglob(std::string_view pattern) const {
  auto compiled = glob::Pattern::compile(pattern);
  if (!compiled) return fail(compiled.error());
  std::vector<const CatalogEntry*> matched;
  for (const CatalogEntry& entry : catalog.entries()) {
    if (compiled->matches(entry.virtual_path.text())) matched.push_back(&entry);
  }
  return matched;
}

}  // namespace brindlex
