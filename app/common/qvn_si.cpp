// The engine singleton: start-up, paths, the notification callback and the
// small utilities every other engine part uses.
#include "qvn_si.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "QuorvaneBlob.pb.h"
#include "qvn_logging.h"

namespace fs = std::filesystem;

// Set exactly once by initSingleton under initInstanceFlag and never deleted, so the reference
// getInstance returns stays valid for the whole process.
SystemInstance* SystemInstance::_instance = nullptr;
std::once_flag SystemInstance::initInstanceFlag;

namespace {

// Atomic so that setNotificationSink can run while another thread is inside invokeMsgCallback;
// while it is null, notifications are silently dropped.
std::atomic<qvn_notification_sink> g_notificationSink{nullptr};

// Wall-clock seconds since the Unix epoch; getEpoch, isExpired and setExpiryTimer all use it, so
// their stored and compared times share one unit.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Opens `name` (relative to the folder `parent`, or a path with AT_FDCWD) as
// a folder, never through a symbolic link; -1 when it is no such folder.
int openFolder(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Works on an open descriptor, so the folder checked is the folder changed. The 07777 mask also
// counts the setuid, setgid and sticky bits, so a folder at 0700 plus any of those is reset to
// plain 0700. A failed fstat or fchmod is only logged or ignored.
void narrowFolder(int folder, const std::string& shownPath) {
  struct stat info;
  if (fstat(folder, &info) != 0 || (info.st_mode & 07777) == 0700) return;
  if (fchmod(folder, 0700) != 0) {
    QVN_LOG(QVN_LOG_WARNING, "Unable to restrict the permissions of %s", shownPath.c_str());
  }
}

// Narrows the folder `name` under `parent` and returns it open, or -1.
int narrowSubfolder(int parent, const std::string& parentPath, const std::string& name) {
  int folder = openFolder(parent, name.c_str());
  if (folder >= 0) narrowFolder(folder, parentPath + "/" + name);
  return folder;
}

// The engine names a chat's folder after the chat id, as std::to_string does.
bool isChatFolderName(const std::string& name) {
  // Accepts only the exact text std::to_string would give: "42" and "-7" pass, while "042", "+42"
  // and "12a" fail. The limit of 11 characters fits "-2147483648" and keeps strtoll from
  // overflowing.
  if (name.empty() || name.size() > 11) return false;
  char* end = nullptr;
  long long value = std::strtoll(name.c_str(), &end, 10);
  return *end == '\0' && value >= INT_MIN && value <= INT_MAX && std::to_string(value) == name;
}

// Folders made by an older engine, or widened since, are set back to the
// owner's alone, as the database file is: they hold the store and the key
// images. Only the folders the engine makes are touched.
void restrictPrivateFolders(const fs::path& home) {
  const std::string homePath = home.string();
  // Opened by path only here; every folder below is reached with openat through its parent's
  // descriptor and O_NOFOLLOW, so no symbolic link is followed. A missing home folder means there
  // is nothing to narrow.
  int homeFolder = openFolder(AT_FDCWD, homePath.c_str());
  if (homeFolder < 0) return;
  narrowFolder(homeFolder, homePath);
  int dbase = narrowSubfolder(homeFolder, homePath, "dbase");
  if (dbase >= 0) close(dbase);
  const std::string chatsPath = homePath + "/chats";
  // The home descriptor may close once "chats" is open, because each chat folder is opened
  // relative to the chats descriptor, while the directory walk itself goes by path.
  int chats = narrowSubfolder(homeFolder, homePath, "chats");
  close(homeFolder);
  if (chats < 0) return;
  std::error_code ec;
  // Any iteration error ends the walk. Names that are not chat ids are skipped, so foreign entries
  // keep their permissions.
  for (fs::directory_iterator it(chatsPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isChatFolderName(name)) continue;
    int chat = narrowSubfolder(chats, chatsPath, name);
    if (chat < 0) continue;
    // Only these two image folders inside a chat folder are narrowed; any other entry in it is
    // left as it is.
    for (const char* leaf : {"sent", "received"}) {
      int images = narrowSubfolder(chat, chatsPath + "/" + name, leaf);
      if (images >= 0) close(images);
    }
    close(chat);
  }
  close(chats);
}

}  // namespace

SystemInstance& SystemInstance::getInstance() {
  // call_once builds the singleton once even when the first calls race on several threads.
  std::call_once(initInstanceFlag, &SystemInstance::initSingleton);
  return *_instance;
}

void SystemInstance::initSingleton() { _instance = new SystemInstance(); }

SystemInstance::SystemInstance() {
  mid = "";
  current_state = QVN_STATE_INIT;
  // Runs before any hashing or random draw; it ends the process when libsodium cannot start.
  sprinkleSodium();
  QVN_LOG(4, "libsodium is UP !");
  try {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The trailing slash on home is needed because databaseName is built by plain string
    // concatenation. Without a current path the relative fallback is computed, but construction is
    // abandoned by the throw just below.
    home = ec ? fs::path(".quorvane/") : cwd / ".quorvane/";
    databaseName = home.string() + "dbase/qvnchat.db";
    if (ec) {
      QVN_LOG(1, "Unable to create %s", databaseName.c_str());
      throw QVN_SYSTEM_FAILED_TO_CREATE_ROOT_DIRECTORY;
    }
    bool created = false;
    if (!createPrivateDirectories((home / "dbase").string(), created)) {
      QVN_LOG(1, "Unable to create %s", databaseName.c_str());
      throw QVN_SYSTEM_FAILED_TO_CREATE_ROOT_DIRECTORY;
    }
    if (created) {
      QVN_LOG(4, "Directories created %s", databaseName.c_str());
    } else {
      QVN_LOG(4, "Directories already exist %s", databaseName.c_str());
    }
    // home ends in "/", so parent_path drops only the empty final element and yields the
    // ".quorvane" folder itself, not its parent.
    restrictPrivateFolders(home.parent_path());
    (void)connectToDatabase();
    initializeDatabaseSchema();
  } catch (qvn_status_t status) {
    QVN_LOG(1, "System instance is unable to initialize %d", status);
  }
}

void SystemInstance::sprinkleSodium() {
  if (sodium_init() == -1) {
    QVN_LOG(1, "FATAL: libsodium failed to come up");
    std::exit(1);
  }
}

// True only for a non-empty string of decimal digits, such as the "25" qvn_add_new_group returns.
// An empty string and "-1" both answer false.
bool SystemInstance::isErrorCode(const std::string& result) {
  return !result.empty() &&
         std::all_of(result.begin(), result.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string SystemInstance::getHomePath() { return home.string(); }

std::string SystemInstance::getDatabasePath() { return databaseName; }

void SystemInstance::setNotificationSink(qvn_notification_sink sink) { g_notificationSink = sink; }

void SystemInstance::invokeAppMsgCallback(int chatId, int statusCode, int fwdToChatId,
                                          std::string serializedPDU, int seqNo) {
  invokeMsgCallback(chatId, statusCode, fwdToChatId, std::move(serializedPDU), seqNo);
}

void SystemInstance::invokeMsgCallback(int chatId, int statusCode, int fwdToChatId,
                                       std::string serializedPDU, int seqNo) {
  // The sink is loaded once, so it cannot change between the null check and the call.
  qvn_notification_sink sink = g_notificationSink.load();
  if (sink != nullptr) sink(chatId, statusCode, fwdToChatId, serializedPDU, seqNo);
}

// Each element of the path is created in turn with mode 0700, and existing folders are skipped.
// EEXIST is tolerated when another process created the folder first, yet `created` is still set
// then. The final check confirms that the whole path is a folder.
bool SystemInstance::createPrivateDirectories(const std::string& dir, bool& created) {
  created = false;
  std::error_code ec;
  fs::path partial;
  for (const fs::path& element : fs::path(dir)) {
    partial /= element;
    // Empty elements, such as the one a trailing slash produces, are skipped.
    if (partial.empty() || element.empty() || fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    created = true;
  }
  return fs::is_directory(fs::path(dir), ec);
}

std::string SystemInstance::getEpoch() { return std::to_string(nowSeconds()); }

std::string SystemInstance::genUUID(int numDigits) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id;
  if (numDigits <= 0) return id;
  id.reserve(static_cast<size_t>(numDigits));
  for (int i = 0; i < numDigits; ++i) {
    // randombytes_uniform draws without modulo bias; the "- 1" leaves out the terminating NUL,
    // giving 62 symbols.
    id.push_back(kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)]);
  }
  return id;
}

bool SystemInstance::isExpired(int64_t expiry_time) {
  int64_t now = nowSeconds();
  bool expired = expiry_time < now;
  QVN_LOG(4, "Now: %lld expiry_time %lld expired %d", static_cast<long long>(now),
          static_cast<long long>(expiry_time), expired ? 1 : 0);
  return expired;
}

// Example with now = 1000: a splitkeys session expires at 1900 (15 minutes). A custom session with
// accTime = 10 expires at 1600. A missing accTime or an unknown type expires at once, at now.
int64_t SystemInstance::setExpiryTimer(qvn_timers_t type, std::optional<uint32_t> accTime) {
  int64_t now = nowSeconds();
  switch (type) {
    case QVN_TIMER_TYPE_SPLITKEYS_SESSION:
      return now + 900;
    case QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION:
      if (!accTime) return now;
      // The product is formed in 32 bits, as stored expiry times always were.
      return now + static_cast<int64_t>(static_cast<uint32_t>(*accTime * 60u));
    default:
      QVN_LOG(1, "Invalid timer type");
      return now;
  }
}

// Pieces are appended to whatever strVec already holds, and empty pieces are dropped. For example,
// "a,,b," split on "," adds "a" and "b". An empty delimiter adds the whole string as one piece, or
// nothing when that string is empty.
void SystemInstance::splitString(std::vector<std::string>& strVec, std::string combined,
                                 std::string delim) {
  if (delim.empty()) {
    if (!combined.empty()) strVec.push_back(combined);
    return;
  }
  size_t start = 0;
  size_t found;
  while ((found = combined.find(delim, start)) != std::string::npos) {
    if (found > start) strVec.push_back(combined.substr(start, found - start));
    start = found + delim.size();
  }
  if (start < combined.size()) strVec.push_back(combined.substr(start));
}

// An empty vector means the file could not be opened, or was empty; callers cannot tell these two
// cases apart.
std::vector<unsigned char> SystemInstance::readImageFile(const std::string& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return {};
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

bool SystemInstance::saveImageToFile(const std::string& filename, const std::string& data) {
  std::ofstream out(filename, std::ios::binary | std::ios::trunc);
  if (!out) {
    QVN_LOG(1, "Error saving image file: %s", filename.c_str());
    return false;
  }
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Checked after close as well, because buffered bytes are written at close and a failure there
  // would otherwise pass unseen.
  if (!out) {
    QVN_LOG(1, "Error saving image file: %s", filename.c_str());
    return false;
  }
  return true;
}

void SystemInstance::deleteDirectoryRecursively(const std::string& path) {
  std::error_code ec;
  // symlink_status inspects a symbolic link itself, not its target; remove_all then removes the
  // link, not what it points to.
  bool exists = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    QVN_LOG(1, "Filesystem error: %s", ec.message().c_str());
    return;
  }
  if (!exists) {
    QVN_LOG(1, "Directory does not exist: %s", path.c_str());
    return;
  }
  std::uintmax_t removed = fs::remove_all(path, ec);
  if (ec) {
    QVN_LOG(1, "Filesystem error: %s", ec.message().c_str());
    return;
  }
  QVN_LOG(4, "Successfully deleted: %ju items from: %s", removed, path.c_str());
}

void SystemInstance::deleteFile(const std::string& filePath) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(filePath, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    QVN_LOG(1, "Filesystem error: %s", ec.message().c_str());
    return;
  }
  if (!fs::exists(status)) {
    QVN_LOG(1, "File does not exist: %s", filePath.c_str());
    return;
  }
  // Also refuses folders and symbolic links, because the status is that of the link itself.
  if (!fs::is_regular_file(status)) {
    QVN_LOG(1, "Path is not a file: %s", filePath.c_str());
    return;
  }
  if (fs::remove(filePath, ec)) {
    QVN_LOG(4, "Successfully deleted file: %s", filePath.c_str());
  } else if (ec) {
    QVN_LOG(1, "Filesystem error: %s", ec.message().c_str());
  } else {
    QVN_LOG(1, "Failed to delete file: %s", filePath.c_str());
  }
}

// Any failure leaves both outputs untouched, so callers see the values they held before the call.
void SystemInstance::getMetadataFromQvnfile(std::string filePath, qvn_out<std::string> fileHash,
                                            qvn_out<std::string> fileName) {
  if (fs::path(filePath).extension() != ".qvn") {
    QVN_LOG(4, "Not a Quorvane file format: %s", filePath.c_str());
    return;
  }
  std::ifstream in(filePath, std::ios::binary);
  if (!in) {
    QVN_LOG(1, "Failed to open file for reading: %s", filePath.c_str());
    return;
  }
  Blob blob;
  if (!blob.ParseFromIstream(&in)) {
    QVN_LOG(1, "Failed to deserialize blob data");
    return;
  }
  if (fileHash) fileHash->get() = blob.hash().data();
  if (fileName) fileName->get() = blob.filename();
}

// A plain substring search: the marker may appear anywhere in the content, not only in a header.
bool SystemInstance::containsChatVersion(std::string content) {
  return content.find("Chat-Version: 1.0") != std::string::npos;
}

bool SystemInstance::hashPassword(const std::string& password, std::string& hashed) {
  // crypto_pwhash_str writes a NUL-terminated text that holds the salt and parameters with the
  // hash; this buffer size is the one libsodium requires for it.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return false;
  }
  hashed = out;
  return true;
}
