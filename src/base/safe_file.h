// The one way the agent replaces a file at a fixed name: a new file beside
// it under an unguessable name, synced, then renamed over the old one, so a
// reader sees the old content or the new, and nothing planted at either name
// is ever followed or written through.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace base {

struct SafeWrite {
  mode_t mode = 0644;
  // The mode exactly; otherwise the mode less the umask, as for a new file.
  bool exactMode = false;
  // Leaves a file of ours that already holds the data (in that mode) alone.
  bool skipUnchanged = false;
  // Where the move of an obstacle is reported; the process log when empty.
  LogFunc log = {};
};

// Writes data to path; false when skipUnchanged found nothing to do. A
// directory, FIFO, socket or symlink at path is renamed aside to
// path.obstacle.<random> (never followed, entered or removed) and logged; a
// device node, which only root can make, is refused. The directory must exist.
[[nodiscard]] Result<bool> WriteFileSafely(const std::string& path, std::string_view data, const SafeWrite& opts);

// Makes dir a directory of the effective user, 0700, when it is missing; an
// existing one must be a directory (not a link) of root or the effective user
// that no one else can write to.
[[nodiscard]] Status EnsureRootOnlyDir(const std::string& dir);
// The same checks on an existing directory.
[[nodiscard]] Status CheckRootOnlyDir(const std::string& dir);

}  // namespace base
