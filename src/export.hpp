// Export of the source <-> virtual path mapping of a catalog's file entries, shared by a workspace
// and a snapshot view (which word their errors differently).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog.hpp"
#include "error.hpp"
#include "fs.hpp"
#include "types.hpp"

namespace brindlex {

// The exported source/virtual mapping. std::string orders its keys byte-wise (char_traits<char>
// compares as unsigned char), which is the order callers see.
using ExportMap = std::map<std::string, std::string>;

// The texts of the three export errors.
struct ExportMessages {
  std::function<std::string(const std::string& base, const Error& error)> cannot_canonicalize;
  std::function<std::string(const SourcePath& source, const std::string& base)> not_under;
  std::function<std::string(const std::string& key, const std::string& existing)> duplicate;
};

// Source text -> virtual path of every File entry of `catalog`, in catalog order (virtual path ->
// source text when `reverse`, a repeated key taking the later value), with source texts relative
// to the canonical form of `relative_to` when given. InvalidPath when the base cannot be
// canonicalised or a source is not under it; EntryAlreadyExists for a source mapped twice (not
// `reverse`).
Result<ExportMap> export_catalog(const Catalog& catalog, bool reverse, const std::optional<std::string>& relative_to,
                                 fs::FileSystem& files, const ExportMessages& messages);

// A relative host path as text: "." components dropped, components joined by "/", invalid UTF-8
// replaced by U+FFFD.
std::string relative_source_export_path(std::string_view path);

}  // namespace brindlex
