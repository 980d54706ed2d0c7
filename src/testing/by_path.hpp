// Path-based doors to the manifest and to clone-or-copy, for tests and benchmarks only.
//
// The core reaches every file under a workspace through an open directory (manifest::load_at,
// save_at, reflink::clone_into), so that a link planted on the way is never followed. These forms
// open what a host path names, following links, as a test or a benchmark wants: they are not part
// of the core and must not be used by it. Thread-compatible, as the functions they call.
#pragma once

#include <string>

#include "error.hpp"
#include "fs.hpp"
#include "manifest.hpp"
#include "reflink.hpp"

namespace brindlex::manifest {

// load_at and save_at for a manifest named by a host path (its directory opened by path); the
// errors and events are theirs, and an IoError when the directory cannot be opened.
Result<Manifest> load(const std::string& manifest_path, fs::FileSystem& files = fs::local());
Result<void> save(const Manifest& manifest, const std::string& manifest_path, fs::FileSystem& files = fs::local());

}  // namespace brindlex::manifest

namespace brindlex::reflink {

// clone_into for a target named by a host path: an existing non-directory at `dst` (its status read
// through links) is removed first, and missing parents are created (0777 less the umask). Failures
// are ReflinkFailed with "failed to remove existing dst {dst}: {os}", "failed to create parent dirs
// for {dst}: {os}" or the clone_into texts; what was done before a failure (a removed target,
// created parents) stays done.
Result<CloneOutcome> clone_file(const std::string& src, const std::string& dst, const CloneOptions& options = {},
                                fs::FileSystem& files = fs::local());

}  // namespace brindlex::reflink
