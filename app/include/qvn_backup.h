#ifndef QVN_BACKUP_H
#define QVN_BACKUP_H

#include <optional>
#include <string>

struct archive;

// Packs the engine's state (the database and the key images) into one
// uncompressed tar archive, and unpacks such an archive into a folder. One
// object writes one archive. The archive holds secrets, so it and every entry
// in it are the owner's alone (0600). Never throws.
//
// The archive is written under a temporary name beside `tar_filename` and
// takes that name only when finish() succeeds, so a failed backup never
// leaves a file there that looks complete, and never replaces an earlier one.
class QuorvaneBackup {
 public:
  explicit QuorvaneBackup(const std::string& tar_filename);
  // Finishes the archive when finish() was never called.
  ~QuorvaneBackup();

  QuorvaneBackup(const QuorvaneBackup&) = delete;
  QuorvaneBackup& operator=(const QuorvaneBackup&) = delete;

  // Archives the regular file `real_path`, as it is, under `archive_path`.
  // False, with no entry written, when `real_path` is missing, is not a
  // regular file or cannot be opened. False too when writing failed or the
  // file could not be read whole; the archive is then spoilt and finish()
  // answers false.
  [[nodiscard]] bool addFile(const std::string& real_path, const std::string& archive_path);

  // Archives every ".png" regular file under `base_path`, recursively, as
  // `archive_prefix` + "/" + its path relative to `base_path`, in the order
  // the walk meets them. False when `base_path` is missing, the walk failed or
  // any image could not be archived; the walk goes on past an image refused.
  [[nodiscard]] bool addDirectory(const std::string& base_path, const std::string& archive_prefix);

  // The database at `db_path` as ".quorvane/dbase/qvnchat.db" (a consistent
  // copy taken through SQLite's backup interface, so a store being written is
  // never archived half-way), then the images under `data_dir` below
  // ".quorvane/chats". Both parts always run; true only when both succeeded.
  [[nodiscard]] bool createBackup(const std::string& db_path, const std::string& data_dir);

  // Writes the archive's end and gives the archive its name. True only when
  // every write succeeded; on false no archive was created or replaced. Later
  // calls answer the first call's result; nothing can be added afterwards.
  [[nodiscard]] bool finish();

  // Unpacks the archive at `tar_path` under `output_dir`. Only regular files
  // and folders are extracted, never outside `output_dir` nor through a
  // symbolic link; folders it creates are private (0700). Stops at the first
  // entry refused or not written, and answers false then (entries written
  // before stay). No external program is ever started to read the archive.
  // `output_dir` must not hold ".." nor a symbolic link.
  [[nodiscard]] static bool extractBackup(const std::string& tar_path,
                                          const std::string& output_dir);

 private:
  bool addDatabaseCopy(const std::string& db_path, const std::string& archive_path);
  void spoil(const char* what);

  struct archive* archive_;
  std::string tar_filename_;
  // Where the archive is written until finish() names it; empty afterwards.
  std::string temporary_filename_;
  int temporary_fd_ = -1;
  // A write failed or an entry was left incomplete: the archive must not be kept.
  bool spoilt_ = false;
  std::optional<bool> finished_;
};

#endif  // QVN_BACKUP_H
