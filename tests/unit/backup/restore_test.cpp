// Restoring backups: an archive is outside input, so nothing it holds may
// reach past the output folder, be anything but a file or a folder, or start
// a program; damage and unreadable archives are reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qvn_backup.h"
#include "unit/backup/backup_test_support.h"
#include "unit/engine/engine_test_support.h"

namespace {

using namespace backup_test;
using qvn_engine_test::logHasMessage;

// True when a level-4 line's message begins with `prefix` and goes on.
bool loggedStartingWith(const LogCapture& log, const std::string& prefix) {
  const std::string text = log.text();
  const std::string marker = "[4] ";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, prefix.size(), prefix) == 0 &&
        line.size() > dash + 3 + prefix.size()) {
      return true;
    }
  }
  return false;
}

// Puts PATH back as it was when the test ends.
class PathOverride {
 public:
  explicit PathOverride(const fs::path& first)
      : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (first.string() + ":" + saved_).c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A stand-in for the lrzip program in `bin` that leaves `marker` behind when
// anything starts it.
void installFakeLrzip(const fs::path& bin, const fs::path& marker) {
  fs::create_directories(bin);
  writeFile(bin / "lrzip", "#!/bin/sh\ntouch '" + marker.string() + "'\ncat > /dev/null\n");
  fs::permissions(bin / "lrzip", fs::perms::owner_all);
}

// Bytes that only the external lrzip program reads: its magic and version.
const std::string kLrzipBytes = std::string("LRZI\0\x06", 6) + std::string(506, 'x');

// Two cpio (newc) entries of one inode, the second carrying `data`: libarchive
// reads the second as a regular file whose hard-link target is the first's
// stored name, and a disk writer resolves that target from the working
// directory, not from the output folder.
void writeCpioHardLinkPair(const fs::path& archivePath, const std::string& first,
                           const std::string& second, const std::string& data) {
  struct archive* writer = archive_write_new();
  ASSERT_EQ(archive_write_set_format_cpio_newc(writer), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(writer, archivePath.c_str()), ARCHIVE_OK);
  for (const std::string& name : {first, second}) {
    // newc keeps the shared content with the last name only.
    const std::string bytes = name == second ? data : "";
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_nlink(entry, 2);
    archive_entry_set_dev(entry, makedev(8, 1));
    archive_entry_set_ino64(entry, 4242);
    archive_entry_set_size(entry, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << name;
    if (!bytes.empty()) {
      EXPECT_EQ(archive_write_data(writer, bytes.data(), bytes.size()),
                static_cast<la_ssize_t>(bytes.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);
}

TEST(QuorvaneBackupRestore, HostileArchivesAreRefusedAndWriteNothingOutside) {
  struct Case {
    const char* name;
    // Writes the archive at `tar`; `root` holds the row's files, `out` is the output folder.
    std::function<void(const fs::path& tar, const fs::path& root, const fs::path& out)> build;
    std::string message;  // the level-4 line, exactly, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  auto entries = [](std::function<std::vector<EntrySpec>(const fs::path& root)> make) {
    return [make](const fs::path& tar, const fs::path& root, const fs::path&) {
      writeArchive(tar, make(root));
    };
  };
  const std::string victim = "outside/victim.txt";
  const Case cases[] = {
      {"dot-dot", entries([](const fs::path&) {
         return std::vector<EntrySpec>{EntrySpec::file("fine.txt", "fine"),
                                       EntrySpec::file("../escape.txt", "x")};
       }),
       "Refused to extract ../escape.txt: outside the output folder"},
      {"dot-dot inside a path", entries([](const fs::path&) {
         return std::vector<EntrySpec>{EntrySpec::file(".quorvane/chats/../../../escape.txt", "x")};
       }),
       "Refused to extract .quorvane/chats/../../../escape.txt: outside the output folder"},
      {"absolute path", entries([victim](const fs::path& root) {
         return std::vector<EntrySpec>{EntrySpec::file((root / victim).string(), "overwritten")};
       }),
       "Refused to extract " + (fs::absolute("hostile/absolute path") / victim).string() +
           ": outside the output folder"},
      {"symbolic link, then a file through it", entries([](const fs::path& root) {
         return std::vector<EntrySpec>{EntrySpec::symlink("link", (root / "outside").string()),
                                       EntrySpec::file("link/planted.txt", "planted")};
       }),
       "Refused to extract link: not a regular file or folder"},
      {"relative link upwards, then a file through it", entries([](const fs::path&) {
         return std::vector<EntrySpec>{EntrySpec::symlink("up", "../.."),
                                       EntrySpec::file("up/planted.txt", "x")};
       }),
       "Refused to extract up: not a regular file or folder"},
      {"hard link to a file outside", entries([victim](const fs::path& root) {
         return std::vector<EntrySpec>{
             EntrySpec::hardlink("grab", (root / victim).string(), "overwritten")};
       }),
       "Refused to extract grab: not a regular file or folder"},
      // The first name is relative and lands inside the output folder; as the
      // second's link target it names the file outside.
      {"cpio hard link to a file outside",
       [victim](const fs::path& tar, const fs::path& root, const fs::path&) {
         writeCpioHardLinkPair(tar, (root / victim).lexically_relative(fs::current_path()).string(),
                               "grab", "overwritten");
       },
       "Refused to extract grab: not a regular file or folder"},
      {"character device", entries([](const fs::path&) {
         return std::vector<EntrySpec>{EntrySpec::special("null", AE_IFCHR, makedev(1, 3))};
       }),
       "Refused to extract null: not a regular file or folder"},
      {"block device", entries([](const fs::path&) {
         return std::vector<EntrySpec>{EntrySpec::special("loop", AE_IFBLK, makedev(7, 0))};
       }),
       "Refused to extract loop: not a regular file or folder"},
      {"fifo", entries([](const fs::path&) {
         return std::vector<EntrySpec>{EntrySpec::special("pipe", AE_IFIFO)};
       }),
       "Refused to extract pipe: not a regular file or folder"},
      {"folder in the output that is a link outside",
       [](const fs::path& tar, const fs::path& root, const fs::path& out) {
         fs::create_directory_symlink(root / "outside", out / "chats");
         writeArchive(tar, {EntrySpec::file("chats/planted.png", "planted")});
       },
       "Refused to extract chats/planted.png: ", true},
      {"compressed for an external program",
       [](const fs::path& tar, const fs::path&, const fs::path&) { writeFile(tar, kLrzipBytes); },
       "Failed to open archive: ", true},
  };

  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const fs::path root = fs::absolute("hostile") / row.name;
    const fs::path out = root / "box" / "out";
    fs::create_directories(out);
    fs::create_directories(root / "outside");
    writeFile(root / victim, "original");
    installFakeLrzip(root / "bin", root / "outside" / "program-ran");
    PathOverride path(root / "bin");
    ASSERT_NO_FATAL_FAILURE(row.build(root / "hostile.tar", root, out));
    const auto before = snapshot(root, out);

    LogCapture log;
    EXPECT_FALSE(QuorvaneBackup::extractBackup((root / "hostile.tar").string(), out.string()));
    EXPECT_EQ(snapshot(root, out), before) << "written outside the output folder";
    if (row.prefixOnly) {
      EXPECT_TRUE(loggedStartingWith(log, row.message)) << log.text();
    } else {
      EXPECT_TRUE(logHasMessage(log.path(), 4, row.message)) << log.text();
    }
  }
}

// The table's last row would start the program if every filter were enabled.
TEST(QuorvaneBackupRestore, LrzipBytesStartTheProgramWhenEveryFilterIsEnabled) {
  const fs::path root = fs::absolute("lrzip-control");
  installFakeLrzip(root / "bin", root / "program-ran");
  PathOverride path(root / "bin");
  writeFile(root / "archive", kLrzipBytes);
  struct archive* reader = archive_read_new();
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  (void)archive_read_open_filename(reader, (root / "archive").c_str(), 10240);
  archive_read_free(reader);
  EXPECT_TRUE(fs::exists(root / "program-ran"));
}

// A link already at an entry's place is replaced, never written through.
TEST(QuorvaneBackupRestore, LinkInThePlaceOfAFileIsReplaced) {
  const fs::path root = fs::absolute("replaced-link");
  const fs::path out = root / "out";
  fs::create_directories(out);
  fs::create_directories(root / "outside");
  writeFile(root / "outside/victim.txt", "original");
  fs::create_symlink(root / "outside/victim.txt", out / "image.png");
  writeArchive(root / "backup.tar", {EntrySpec::file("image.png", "restored")});

  ASSERT_TRUE(QuorvaneBackup::extractBackup((root / "backup.tar").string(), out.string()));
  EXPECT_EQ(readFile(root / "outside/victim.txt"), "original");
  EXPECT_FALSE(fs::is_symlink(out / "image.png"));
  EXPECT_EQ(readFile(out / "image.png"), "restored");
}

TEST(QuorvaneBackupRestore, ArchiveThatCannotBeOpenedIsReportedAndWritesNothing) {
  writeFile("garbage.tar", std::string(4096, '\x7f'));
  for (const char* tar : {"garbage.tar", "missing.tar"}) {
    SCOPED_TRACE(tar);
    LogCapture log;
    EXPECT_FALSE(QuorvaneBackup::extractBackup(tar, "unopened"));
    EXPECT_TRUE(loggedStartingWith(log, "Failed to open archive: ")) << log.text();
    EXPECT_FALSE(fs::exists("unopened"));
  }
}

TEST(QuorvaneBackupRestore, DamagedArchiveIsAFailure) {
  writeArchive("whole.tar", {EntrySpec::file("a.txt", std::string(100, 'a')),
                             EntrySpec::file("b.txt", std::string(100, 'b'))});
  const std::string whole = readFile("whole.tar");
  // Each entry: a 512-byte header, then its data padded to 512 bytes.
  struct Case {
    const char* name;
    size_t keep;
  };
  for (const Case& row : {Case{"cut inside the first file's data", 512 + 50},
                          Case{"cut inside the second header", 1024 + 100}}) {
    SCOPED_TRACE(row.name);
    ASSERT_LT(row.keep, whole.size());
    writeFile("damaged.tar", whole.substr(0, row.keep));
    LogCapture log;
    EXPECT_FALSE(QuorvaneBackup::extractBackup("damaged.tar", std::string("damaged-") + row.name));
    EXPECT_TRUE(loggedStartingWith(log, "Failed to extract: ")) << log.text();
  }
}

TEST(QuorvaneBackupRestore, CompressedArchiveIsReadByTheLibraryItself) {
  writeArchive("compressed.tar.gz", {EntrySpec::file("a/b.png", "image")},
               archive_write_add_filter_gzip);
  ASSERT_TRUE(QuorvaneBackup::extractBackup("compressed.tar.gz", "uncompressed"));
  EXPECT_EQ(readFile("uncompressed/a/b.png"), "image");
}

TEST(QuorvaneBackupRestore, FoldersAreCreatedPrivate) {
  writeArchive("folders.tar", {EntrySpec::folder("shared", 0755),
                               EntrySpec::file("deep/er/file.txt", "text", 0640)});
  ASSERT_TRUE(QuorvaneBackup::extractBackup("folders.tar", "folders"));
  for (const char* folder : {"folders", "folders/shared", "folders/deep", "folders/deep/er"}) {
    EXPECT_EQ(modeOf(folder), 0700) << folder;
  }
  EXPECT_EQ(modeOf("folders/deep/er/file.txt"), 0640) << "files keep their stored permissions";
  EXPECT_EQ(readFile("folders/deep/er/file.txt"), "text");
}

}  // namespace
