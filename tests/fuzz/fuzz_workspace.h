#ifndef QVN_TESTS_FUZZ_FUZZ_WORKSPACE_H
#define QVN_TESTS_FUZZ_FUZZ_WORKSPACE_H

// The private working directory of one fuzzing (or replaying) process.
//
// The engine singleton takes its home from the working directory when it
// comes up, and the service brings it up during static initialisation. So
// the process moves into a fresh temporary directory before any static
// initialiser runs, and goes back to where it was started once the fixture
// is built: libFuzzer's relative paths (corpus, artefacts) then mean what
// the caller meant. The directory is removed when the process exits.
//
// Every input starts from the same store: prepare() builds the fixture and
// keeps a copy of the whole directory; begin() opens the store for one input
// and end() closes it and puts that copy back, so nothing an input writes
// outlives it and the disk use stays bounded. The store is opened and closed
// within each input, so its memory does not look like a leak to libFuzzer.

#include <string>

class SystemInstance;

namespace qvn_fuzz {

class Workspace {
 public:
  static Workspace& get();

  // The engine's working directory (its home is work() + "/.quorvane/").
  const std::string& work() const { return work_; }

  // Builds the fixture store in `si` (with its documents when asked, see
  // buildStore) and keeps the state every input starts from; ends the
  // process when the fixture cannot be built. The store is left closed.
  void prepare(SystemInstance& si, bool documents);

  // Around one input: moves into work() (inputs name relative paths) and
  // opens the store; closes it, puts the store and every file under work()
  // back as prepare() left them, and moves back.
  void begin(SystemInstance& si) const;
  void end(SystemInstance& si) const;

  void enter() const;
  void leave() const;

 private:
  Workspace();

  std::string root_;
  std::string work_;
  std::string pristine_;
  std::string launch_;
};

// A notification sink that reads every byte the engine hands over and
// drops it: the service's own sink would write each one to standard output.
void discardNotification(int chatId, int statusCode, int fwdToChatId, const std::string& pdu,
                         int seqNo);

// The engine logs every step to syslog; a fuzzer would flood it. The log
// file goes to QVN_FUZZ_LOG_FILE when that is set, else nowhere.
void silenceEngineLog();

}  // namespace qvn_fuzz

#endif  // QVN_TESTS_FUZZ_FUZZ_WORKSPACE_H
