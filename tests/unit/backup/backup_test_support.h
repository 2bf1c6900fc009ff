#ifndef QVN_TESTS_UNIT_BACKUP_BACKUP_TEST_SUPPORT_H
#define QVN_TESTS_UNIT_BACKUP_BACKUP_TEST_SUPPORT_H

// Shared by the backup tests: archives written by hand with libarchive's
// writer, archives listed entry by entry, file modes, and whole-folder
// snapshots that show whether anything changed.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "file_helpers.h"

namespace backup_test {

namespace fs = std::filesystem;

using qvn_test::readFile;
using qvn_test::writeFile;

// One entry of a hand-made archive. `link` is the target of a symbolic link
// (type AE_IFLNK) or, with `hardLink`, of a hard link.
struct EntrySpec {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;
  bool hardLink = false;
  mode_t perm = 0644;
  dev_t device = 0;

  static EntrySpec file(const std::string& path, const std::string& data, mode_t perm = 0644) {
    EntrySpec spec;
    spec.path = path;
    spec.data = data;
    spec.perm = perm;
    return spec;
  }
  static EntrySpec folder(const std::string& path, mode_t perm) {
    EntrySpec spec = file(path, "", perm);
    spec.type = AE_IFDIR;
    return spec;
  }
  static EntrySpec symlink(const std::string& path, const std::string& target) {
    EntrySpec spec = file(path, "", 0777);
    spec.type = AE_IFLNK;
    spec.link = target;
    return spec;
  }
  static EntrySpec hardlink(const std::string& path, const std::string& target,
                            const std::string& data) {
    EntrySpec spec = file(path, data);
    spec.link = target;
    spec.hardLink = true;
    return spec;
  }
  // A device (AE_IFCHR, AE_IFBLK) or FIFO (AE_IFIFO).
  static EntrySpec special(const std::string& path, mode_t type, dev_t device = 0) {
    EntrySpec spec = file(path, "", 0666);
    spec.type = type;
    spec.device = device;
    return spec;
  }
};

// Writes `entries` as a pax archive at `tarPath`, through `addFilter` when given.
inline void writeArchive(const fs::path& tarPath, const std::vector<EntrySpec>& entries,
                         int (*addFilter)(struct archive*) = nullptr) {
  struct archive* writer = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax_restricted(writer), ARCHIVE_OK);
  if (addFilter != nullptr) {
    ASSERT_EQ(addFilter(writer), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(writer, tarPath.c_str()), ARCHIVE_OK);
  for (const EntrySpec& spec : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, spec.path.c_str());
    archive_entry_set_filetype(entry, spec.type);
    archive_entry_set_perm(entry, spec.perm);
    archive_entry_set_size(entry, static_cast<int64_t>(spec.data.size()));
    if (spec.hardLink) {
      archive_entry_set_hardlink(entry, spec.link.c_str());
    } else if (spec.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, spec.link.c_str());
    }
    if (spec.type == AE_IFCHR || spec.type == AE_IFBLK) archive_entry_set_rdev(entry, spec.device);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << spec.path;
    if (!spec.data.empty()) {
      archive_write_data(writer, spec.data.data(), spec.data.size());
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);
}

struct ListedEntry {
  std::string path;
  mode_t type;
  mode_t perm;
  std::string data;
};

// The entries of an uncompressed tar archive, in order; the reader accepts
// nothing else, so a compressed or foreign archive fails the test.
inline std::vector<ListedEntry> listArchive(const fs::path& tarPath) {
  std::vector<ListedEntry> listed;
  struct archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  archive_read_support_filter_none(reader);
  if (archive_read_open_filename(reader, tarPath.c_str(), 10240) != ARCHIVE_OK) {
    ADD_FAILURE() << "not an uncompressed tar archive: " << archive_error_string(reader);
    archive_read_free(reader);
    return listed;
  }
  struct archive_entry* entry = nullptr;
  int next;
  while ((next = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    ListedEntry item{archive_entry_pathname(entry), archive_entry_filetype(entry),
                     archive_entry_perm(entry), ""};
    char block[4096];
    la_ssize_t got;
    while ((got = archive_read_data(reader, block, sizeof block)) > 0) {
      item.data.append(block, static_cast<size_t>(got));
    }
    listed.push_back(item);
  }
  EXPECT_EQ(next, ARCHIVE_EOF) << archive_error_string(reader);
  EXPECT_EQ(archive_filter_code(reader, 0), ARCHIVE_FILTER_NONE);
  EXPECT_EQ(archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK, ARCHIVE_FORMAT_TAR);
  archive_read_free(reader);
  return listed;
}

inline std::vector<std::string> entryPaths(const std::vector<ListedEntry>& entries) {
  std::vector<std::string> paths;
  for (const ListedEntry& entry : entries) paths.push_back(entry.path);
  return paths;
}

// Permission bits, or -1 when nothing is there.
inline int modeOf(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

// The names in one folder, without descending.
inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything under `root` (links not followed), by relative path: the kind,
// and a file's bytes or a link's target. The folder `skip` is left out.
inline std::map<std::string, std::string> snapshot(const fs::path& root,
                                                   const fs::path& skip = {}) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (auto walk = fs::recursive_directory_iterator(root, ec);
       !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (!skip.empty() && walk->path() == skip) {
      walk.disable_recursion_pending();
      continue;
    }
    const std::string relative = walk->path().lexically_relative(root).string();
    std::error_code kind;
    if (walk->is_symlink(kind)) {
      seen[relative] = "link:" + fs::read_symlink(walk->path(), kind).string();
    } else if (walk->is_regular_file(kind)) {
      seen[relative] = "file:" + readFile(walk->path());
    } else if (walk->is_directory(kind)) {
      seen[relative] = "folder";
    } else {
      seen[relative] = "other";
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  return seen;
}

}  // namespace backup_test

#endif  // QVN_TESTS_UNIT_BACKUP_BACKUP_TEST_SUPPORT_H
