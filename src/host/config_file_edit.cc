/*
 * Reads a file whole through a locked replace-file record, keeps it as lines, lets callers replace
 * or append lines keyed by their first field, then joins, writes and commits them.
 * initNewConfigFile must come first and closeNewConfigFile last. Both a failed init and every
 * close release the record and leave no lines. From init to close the lines vector is never empty,
 * and newConfigUpdateLine relies on that.
 */
#include "host/config_file_edit.h"

#include <cerrno>

#include "config/utf8_text.h"
#include "host/replace_file_internal.h"
#include "kolt/log.h"

namespace kolt::host {
namespace {

// Each pread starts at the length read so far, so the descriptor's own offset is neither used nor
// moved. EINTR retries, end of file returns 0 and any other error returns its errno.
int readWhole(const SystemCalls& calls, int fd, std::string* text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = calls.pread(fd, buffer, sizeof buffer, static_cast<off_t>(text->size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

// Always yields at least one element: "" gives {""} and "a\nb\n" gives {"a", "b", ""}. Joining the
// elements with line feeds therefore restores the text exactly.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The first white-space separated field of a line; empty for a comment.
std::string_view firstFieldOf(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] == '#') return {};
  const std::size_t end = line.find_first_of(" \t", start);
  return line.substr(start, end == std::string_view::npos ? end : end - start);
}

// Closing the record removes a temporary file that was not committed. Clearing the pointer makes a
// second release a no-op, because closing a null record returns 0.
void release(NewConfigFile* edit) {
  vn_replace_file_close(edit->replace);
  edit->replace = nullptr;
  edit->lines.clear();
}

// Writes all of `text`, over partial writes and interruptions.
bool writeAll(const SystemCalls& calls, int fd, const std::string& text) {
  std::size_t done = 0;
  ssize_t rv = 0;
  while (done < text.size()) {
    rv = calls.write(fd, text.data() + done, text.size() - done);
    if (rv < 0 && errno == EINTR) continue;
    if (rv <= 0) {
      // A zero-byte write counts as ENOSPC, so the loop cannot spin without progress.
      if (rv == 0) errno = ENOSPC;
      log("closeVornConfigFile: Error writing file, rv %d, errno %d", static_cast<int>(rv), errno);
      return false;
    }
    done += static_cast<std::size_t>(rv);
  }
  return true;
}

}  // namespace

int initNewConfigFile(const std::string& hostPath, NewConfigFile* edit, Env& env,
                      const SystemCalls& calls) {
  edit->lines.clear();
  // With no backup suffix and no flags, no backup is kept. A commit whose text matches the old
  // file leaves the old file in place.
  if (replaceFileOpenWith(calls, hostPath.c_str(), nullptr, 0, &edit->replace) != 0) {
    log("initNewConfigFile: cannot open %s, errno %d", hostPath, errno);
    return 1;
  }
  const int fd = vn_replace_file_get_src(edit->replace);
  // ENOENT here means the file does not exist yet. The single empty line makes the first added
  // line end with a line feed.
  if (fd < 0 && errno == ENOENT) {
    uid_t uid = 0;
    gid_t gid = 0;
    env.realUserAndGroup(&uid, &gid);
    vn_replace_file_set_permissions(edit->replace, uid, uid == 0 ? 0 : gid, 0644, 0);
    edit->lines.emplace_back();
    return 0;
  }
  std::string text;
  const int rc = fd < 0 ? errno : readWhole(calls, fd, &text);
  if (rc != 0 || !utf8::isValid(text)) {
    if (rc != 0) {
      log("initNewConfigFile: cannot read %s, errno %d", hostPath, rc);
    } else {
      log("initNewConfigFile: %s is not UTF-8 text", hostPath);
    }
    release(edit);
    return 1;
  }
  edit->lines = splitLines(text);
  return 0;
}

void newConfigUpdateLine(NewConfigFile* edit, std::string_view firstField, std::string line) {
  for (std::string& existing : edit->lines) {
    if (firstFieldOf(existing) == firstField) {
      existing = std::move(line);
      return;
    }
  }
  // Text that ends in a line feed has an empty last element, so the new line goes before it.
  // Otherwise "a" becomes {"a", line, ""}, which supplies the final line feed.
  if (edit->lines.back().empty()) {
    edit->lines.insert(edit->lines.end() - 1, std::move(line));
  } else {
    edit->lines.push_back(std::move(line));
    edit->lines.emplace_back();
  }
}

int closeNewConfigFile(NewConfigFile* edit, bool commit) {
  int rc = 0;
  if (commit) {
    std::string text;
    for (std::size_t i = 0; i < edit->lines.size(); ++i) {
      text += edit->lines[i];
      if (i + 1 < edit->lines.size()) text += '\n';
    }
    const int fd = vn_replace_file_get_dst(edit->replace);
    if (fd < 0) {
      log("closeVornConfigFile: Error writing file, rv %d, errno %d", -1, errno);
      rc = 1;
    } else if (!writeAll(replaceFileCalls(edit->replace), fd, text)) {
      rc = 1;  // a partial table is never committed
    } else if (vn_replace_file_commit(edit->replace) != 0) {
      log("closeVornConfigFile: Error committing file, errno %d", errno);
      rc = 1;
    }
  }
  release(edit);
  return rc;
}

}  // namespace kolt::host
