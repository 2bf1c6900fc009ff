#include "fuzz_workspace.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "fuzz_fixture.h"
#include "qvn_si.h"

namespace fs = std::filesystem;

namespace qvn_fuzz {

namespace {

// Aborts, so libFuzzer keeps the input that led here.
[[noreturn]] void giveUp(const char* what, const std::string& path,
                         const std::error_code& ec = {}) {
  std::fprintf(stderr, "fuzz workspace: %s %s failed: %s\n", what, path.c_str(),
               ec.message().c_str());
  std::abort();
}

// libFuzzer's timeout alarm interrupts system calls (its handler does not
// ask for a restart), and an interrupted copy reports failure. The alarm
// waits while the workspace is copied.
class AlarmHeld {
 public:
  AlarmHeld() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &previous_);
  }
  ~AlarmHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AlarmHeld(const AlarmHeld&) = delete;
  AlarmHeld& operator=(const AlarmHeld&) = delete;

 private:
  sigset_t previous_;
};

// Runs before every default-priority static initialiser of the program, the
// service's (which brings the engine up) included.
__attribute__((constructor(101))) void enterWorkspaceEarly() {
  silenceEngineLog();
  Workspace::get().enter();
}

}  // namespace

Workspace& Workspace::get() {
  // Built on first use: a namespace-scope object would be constructed only
  // after the early constructor above has already used it.
  static Workspace* workspace = new Workspace();
  return *workspace;
}

Workspace::Workspace() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/qvn-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) giveUp("creating", pattern);
  root_ = pattern;
  work_ = root_ + "/work";
  pristine_ = root_ + "/pristine";
  std::error_code ec;
  fs::create_directory(work_, ec);
  if (ec) giveUp("creating", work_);
  launch_ = fs::current_path(ec).string();
  if (ec) giveUp("reading the working directory", "");
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(Workspace::get().root_, ignored);
  });
}

void Workspace::enter() const {
  if (chdir(work_.c_str()) != 0) giveUp("entering", work_);
}

void Workspace::leave() const {
  if (chdir(launch_.c_str()) != 0) giveUp("entering", launch_);
}

void Workspace::prepare(SystemInstance& si, bool documents) {
  enter();
  if (!buildStore(si, work_, documents)) giveUp("building the fixture in", work_);
  si.closeDatabase();
  std::error_code ec;
  fs::copy(work_, pristine_, fs::copy_options::recursive, ec);
  if (ec) giveUp("copying", work_, ec);
  leave();
}

void Workspace::begin(SystemInstance& si) const {
  enter();
  if (si.connectToDatabase() != QVN_SUCCESS) giveUp("opening the store in", work_);
  si.current_state = QVN_STATE_WAITING_FOR_ACTION;
}

void Workspace::end(SystemInstance& si) const {
  si.closeDatabase();
  AlarmHeld alarmHeld;
  std::error_code ec;
  // work() itself stays: it is the working directory right now.
  for (const fs::directory_entry& entry : fs::directory_iterator(work_, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) giveUp("cleaning", entry.path().string(), ec);
  }
  if (ec) giveUp("listing", work_, ec);
  fs::copy(pristine_, work_, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           ec);
  if (ec) giveUp("restoring", work_, ec);
  leave();
}

void discardNotification(int chatId, int statusCode, int fwdToChatId, const std::string& pdu,
                         int seqNo) {
  // Summed so the sanitizers see every byte read.
  static std::atomic<unsigned long> sink{0};
  unsigned long sum = static_cast<unsigned long>(chatId + statusCode + fwdToChatId + seqNo);
  for (char c : pdu) sum += static_cast<unsigned char>(c);
  sink += sum;
}

void silenceEngineLog() {
  // A mask with no bit of the eight priorities drops every message; 0 would
  // leave the mask unchanged.
  setlogmask(LOG_MASK(LOG_DEBUG) << 1);
  // Only a file asked for by name, to follow what one input did.
  const char* wanted = std::getenv("QVN_FUZZ_LOG_FILE");
  if (wanted != nullptr && wanted[0] != '\0') {
    setenv("QVN_LOG_FILE", wanted, 1);
  } else {
    unsetenv("QVN_LOG_FILE");
  }
}

}  // namespace qvn_fuzz
