// The backup archive: the database and the key images in one tar file, and
// the way back out of one without trusting what the archive says.
#include "qvn_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qvn_logging.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBlockBytes = 8192;
constexpr size_t kReadBlockBytes = 10240;
constexpr mode_t kEntryPermissions = 0600;
constexpr mode_t kFolderPermissions = 0700;
// The engine's writes are short; a backup waits for one to end.
constexpr int kDatabaseBusyWaitMs = 5000;
// Permissions, modification times, ACLs and file flags as stored (0x66);
// nothing through "..", nothing written through a symbolic link.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_ACL |
                              ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS;

const char* archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// A descriptor closed when the scope ends.
struct ScopedDescriptor {
  explicit ScopedDescriptor(int descriptor) : fd(descriptor) {}
  ~ScopedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  int fd;
};

// A fresh file beside `target`, created 0600. The open descriptor, or -1;
// `path` receives the name. The name is short and of fixed length, so it
// fits in the folder whenever the target's name does.
int createBesideTarget(const std::string& target, const std::string& tag, std::string& path) {
  fs::path folder = fs::path(target).parent_path();
  path = (folder.empty() ? std::string(".") : folder.string()) + "/.qvn-backup" + tag + "-XXXXXX";
  return ::mkostemp(path.data(), O_CLOEXEC);
}

// Owns both connections and the backup step of one database copy.
class DatabaseCopy {
 public:
  ~DatabaseCopy() {
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
    sqlite3_close(target_);
    sqlite3_close(source_);
  }

  // Copies every page of `source_path` into the existing file `target_path`
  // in one step, under a read lock, so the copy is one committed state.
  bool run(const std::string& source_path, const std::string& target_path, std::string& error) {
    if (sqlite3_open_v2(source_path.c_str(), &source_, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK ||
        sqlite3_busy_timeout(source_, kDatabaseBusyWaitMs) != SQLITE_OK) {
      error = source_ != nullptr ? sqlite3_errmsg(source_) : "out of memory";
      return false;
    }
    if (sqlite3_open_v2(target_path.c_str(), &target_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      error = target_ != nullptr ? sqlite3_errmsg(target_) : "out of memory";
      return false;
    }
    backup_ = sqlite3_backup_init(target_, "main", source_, "main");
    if (backup_ == nullptr) {
      error = sqlite3_errmsg(target_);
      return false;
    }
    int stepped = sqlite3_backup_step(backup_, -1);
    int finished = sqlite3_backup_finish(backup_);
    backup_ = nullptr;
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
      error = sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished);
      return false;
    }
    int closed = sqlite3_close(target_);
    target_ = nullptr;
    if (closed != SQLITE_OK) {
      error = sqlite3_errstr(closed);
      return false;
    }
    return true;
  }

 private:
  sqlite3* source_ = nullptr;
  sqlite3* target_ = nullptr;
  sqlite3_backup* backup_ = nullptr;
};

// Only files and folders come out of an archive: a link, device or FIFO
// could reach or stand for something outside the output folder.
bool isFileOrFolder(struct archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
    return false;
  mode_t type = archive_entry_filetype(entry);
  return type == AE_IFREG || type == AE_IFDIR;
}

// An absolute stored path or a ".." element would leave the output folder.
// Checked on the stored path: libarchive's own absolute-path rule sees the
// path joined under the output folder, absolute whenever that folder is.
bool staysInside(const std::string& stored, const std::string& output_dir) {
  fs::path path(stored);
  if (stored.empty() || output_dir.empty() || path.is_absolute()) return false;
  for (const fs::path& element : path) {
    if (element == "..") return false;
  }
  return true;
}

// Creates the missing folders of `dir`, each 0700, and refuses to pass
// through a symbolic link on the way, as the extraction itself does. 0, or
// the errno of the failure.
int createPrivateFolders(const fs::path& dir) {
  ScopedDescriptor current(
      ::open(dir.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.fd < 0) return errno;
  for (const fs::path& element : dir.relative_path()) {
    if (element.empty() || element == ".") continue;
    if (::mkdirat(current.fd, element.c_str(), kFolderPermissions) != 0 && errno != EEXIST)
      return errno;
    int next =
        ::openat(current.fd, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno;
    ::close(current.fd);
    current.fd = next;
  }
  return 0;
}

// Every reading filter libarchive carries within itself. Filters whose
// library is missing would run an external program, and lrzip, lzop and
// grzip always would, so those are never enabled.
int supportBuiltInFilters(struct archive* reader) {
  int result = archive_read_support_filter_none(reader);
  auto enable = [&](int (*support)(struct archive*), bool available) {
    if (result == ARCHIVE_OK && available) result = support(reader);
  };
  enable(archive_read_support_filter_compress, true);
  enable(archive_read_support_filter_uu, true);
  enable(archive_read_support_filter_rpm, true);
  enable(archive_read_support_filter_gzip, archive_zlib_version() != nullptr);
  enable(archive_read_support_filter_bzip2, archive_bzlib_version() != nullptr);
  const bool lzma = archive_liblzma_version() != nullptr;
  enable(archive_read_support_filter_xz, lzma);
  enable(archive_read_support_filter_lzma, lzma);
  enable(archive_read_support_filter_lzip, lzma);
  enable(archive_read_support_filter_lz4, archive_liblz4_version() != nullptr);
  enable(archive_read_support_filter_zstd, archive_libzstd_version() != nullptr);
  return result;
}

// Extracts one entry under `output_dir`; false when it was refused or not
// written, after the line saying why.
bool extractEntry(struct archive* reader, struct archive_entry* entry,
                  const std::string& output_dir) {
  const char* name = archive_entry_pathname(entry);
  const std::string stored = name != nullptr ? name : "";
  if (!isFileOrFolder(entry)) {
    QVN_LOG(4, "Refused to extract %s: not a regular file or folder", stored.c_str());
    return false;
  }
  if (!staysInside(stored, output_dir)) {
    QVN_LOG(4, "Refused to extract %s: outside the output folder", stored.c_str());
    return false;
  }
  const std::string path = output_dir + "/" + stored;
  const int folderError = createPrivateFolders(fs::path(path).parent_path());
  if (folderError != 0) {
    QVN_LOG(4, "Refused to extract %s: %s", stored.c_str(), std::strerror(folderError));
    return false;
  }
  if (archive_entry_filetype(entry) == AE_IFDIR) archive_entry_set_perm(entry, kFolderPermissions);
  archive_entry_set_pathname(entry, path.c_str());
  // Under an absolute output folder the rule would refuse every entry.
  int flags = kExtractFlags;
  if (!fs::path(output_dir).is_absolute()) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  if (archive_read_extract(reader, entry, flags) != ARCHIVE_OK) {
    QVN_LOG(4, "Failed to extract: %s", archiveError(reader));
    return false;
  }
  return true;
}

}  // namespace

QuorvaneBackup::QuorvaneBackup(const std::string& tar_filename)
    : archive_(archive_write_new()), tar_filename_(tar_filename) {
  if (archive_ == nullptr) {
    spoil("out of memory");
    return;
  }
  if (archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK) {
    spoil(archiveError(archive_));
    return;
  }
  temporary_fd_ = createBesideTarget(tar_filename_, "", temporary_filename_);
  if (temporary_fd_ < 0) {
    temporary_filename_.clear();
    spoil(std::strerror(errno));
    return;
  }
  if (archive_write_open_fd(archive_, temporary_fd_) != ARCHIVE_OK) spoil(archiveError(archive_));
}

QuorvaneBackup::~QuorvaneBackup() {
  if (!finished_) (void)finish();
}

void QuorvaneBackup::spoil(const char* what) {
  QVN_LOG(1, "Failed to write archive %s: %s", tar_filename_.c_str(), what);
  spoilt_ = true;
}

bool QuorvaneBackup::addFile(const std::string& real_path, const std::string& archive_path) {
  if (spoilt_ || finished_) return false;
  // Non-blocking, so a FIFO at the path cannot stall the backup before it is refused.
  ScopedDescriptor file(::open(real_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;

  struct archive_entry* entry = archive_entry_new();
  if (entry == nullptr) {
    spoil("out of memory");
    return false;
  }
  archive_entry_set_pathname(entry, archive_path.c_str());
  archive_entry_set_size(entry, status.st_size);
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, kEntryPermissions);
  const int header = archive_write_header(archive_, entry);
  archive_entry_free(entry);
  if (header != ARCHIVE_OK) {
    spoil(archiveError(archive_));
    return false;
  }

  // The header promised st_size bytes: fewer or more would leave an entry
  // that looks whole but is not the file.
  char block[kCopyBlockBytes];
  off_t copied = 0;
  bool grew = false;
  for (;;) {
    ssize_t got = ::read(file.fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      QVN_LOG(1, "Failed to read %s: %s", real_path.c_str(), std::strerror(errno));
      spoilt_ = true;
      return false;
    }
    if (got == 0) break;
    const la_ssize_t written = archive_write_data(archive_, block, static_cast<size_t>(got));
    if (written < 0) {
      spoil(archiveError(archive_));
      return false;
    }
    // The entry takes no more than its size: a short write means the file grew.
    copied += written;
    if (written != got) {
      grew = true;
      break;
    }
  }
  if (grew || copied != status.st_size) {
    QVN_LOG(1, "Failed to read %s: it changed while it was archived", real_path.c_str());
    spoilt_ = true;
    return false;
  }
  if (archive_write_finish_entry(archive_) != ARCHIVE_OK) {
    spoil(archiveError(archive_));
    return false;
  }
  return true;
}

bool QuorvaneBackup::addDirectory(const std::string& base_path, const std::string& archive_prefix) {
  std::error_code ec;
  if (!fs::exists(base_path, ec)) return false;
  bool added = true;
  fs::recursive_directory_iterator walk(base_path, ec);
  for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    std::error_code status_error;
    // Links are not followed: only the images that lie under the folder.
    if (!walk->is_regular_file(status_error) || walk->is_symlink(status_error) ||
        walk->path().extension() != ".png") {
      continue;
    }
    const std::string relative = walk->path().lexically_relative(base_path).string();
    if (!addFile(walk->path().string(), archive_prefix + "/" + relative)) added = false;
  }
  if (ec) {
    QVN_LOG(1, "Failed to walk %s: %s", base_path.c_str(), ec.message().c_str());
    added = false;
  }
  return added;
}

bool QuorvaneBackup::addDatabaseCopy(const std::string& db_path, const std::string& archive_path) {
  std::error_code ec;
  if (spoilt_ || finished_ || !fs::is_regular_file(db_path, ec)) return false;
  std::string copy;
  int fd = createBesideTarget(tar_filename_, "-db", copy);
  if (fd < 0) {
    QVN_LOG(1, "Failed to copy database %s: %s", db_path.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  std::string error;
  bool added = DatabaseCopy().run(db_path, copy, error);
  if (!added) {
    QVN_LOG(1, "Failed to copy database %s: %s", db_path.c_str(), error.c_str());
  } else {
    added = addFile(copy, archive_path);
  }
  // The copy holds the store's secrets: it lives only as long as it is needed.
  ::unlink(copy.c_str());
  return added;
}

bool QuorvaneBackup::createBackup(const std::string& db_path, const std::string& data_dir) {
  const bool database = addDatabaseCopy(db_path, ".quorvane/dbase/qvnchat.db");
  const bool images = addDirectory(data_dir, ".quorvane/chats");
  return database && images;
}

bool QuorvaneBackup::finish() {
  if (finished_) return *finished_;
  bool complete = !spoilt_;
  if (archive_ != nullptr) {
    if (archive_write_close(archive_) != ARCHIVE_OK && complete) {
      spoil(archiveError(archive_));
      complete = false;
    }
    if (archive_write_free(archive_) != ARCHIVE_OK) complete = false;
    archive_ = nullptr;
  }
  if (temporary_fd_ >= 0) {
    if (complete && ::fsync(temporary_fd_) != 0) {
      spoil(std::strerror(errno));
      complete = false;
    }
    if (::close(temporary_fd_) != 0 && complete) {
      spoil(std::strerror(errno));
      complete = false;
    }
    temporary_fd_ = -1;
  }
  if (complete && ::rename(temporary_filename_.c_str(), tar_filename_.c_str()) != 0) {
    spoil(std::strerror(errno));
    complete = false;
  }
  if (!complete && !temporary_filename_.empty()) ::unlink(temporary_filename_.c_str());
  temporary_filename_.clear();
  finished_ = complete;
  return complete;
}

bool QuorvaneBackup::extractBackup(const std::string& tar_path, const std::string& output_dir) {
  struct archive* reader = archive_read_new();
  if (reader == nullptr) {
    QVN_LOG(4, "Failed to open archive: %s", "out of memory");
    return false;
  }
  if (archive_read_support_format_all(reader) != ARCHIVE_OK ||
      supportBuiltInFilters(reader) != ARCHIVE_OK ||
      archive_read_open_filename(reader, tar_path.c_str(), kReadBlockBytes) != ARCHIVE_OK) {
    QVN_LOG(4, "Failed to open archive: %s", archiveError(reader));
    archive_read_free(reader);
    return false;
  }
  bool extracted = true;
  struct archive_entry* entry = nullptr;
  int next;
  while ((next = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    if (!extractEntry(reader, entry, output_dir)) {
      extracted = false;
      break;
    }
  }
  // A damaged archive ends the walk early: that is a failure, not the end.
  if (extracted && next != ARCHIVE_EOF) {
    QVN_LOG(4, "Failed to extract: %s", archiveError(reader));
    extracted = false;
  }
  // Closing sets the stored permissions and times of the folders.
  if (archive_read_close(reader) != ARCHIVE_OK && extracted) {
    QVN_LOG(4, "Failed to extract: %s", archiveError(reader));
    extracted = false;
  }
  if (archive_read_free(reader) != ARCHIVE_OK) extracted = false;
  return extracted;
}
