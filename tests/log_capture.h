/*
 * Each capture clears any leftover file of its chosen name and records whether QVN_LOG_FILE was
 * already set. The destructor restores or unsets it and deletes the file, and copying is deleted
 * so that undo cannot run twice. text() rereads the file on every call, so contains() sees
 * whatever was logged up to that moment.
 */
#ifndef QVN_TESTS_LOG_CAPTURE_H
#define QVN_TESTS_LOG_CAPTURE_H

// Captures the engine's diagnostic lines for one test: points QVN_LOG_FILE at
// a fresh file and restores the previous value afterwards.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class LogCapture {
 public:
  LogCapture() {
    // The counter gives each capture in one process its own relative file name, such as
    // qvn-log-capture-1.log and then qvn-log-capture-2.log.
    static int counter = 0;
    path_ = "qvn-log-capture-" + std::to_string(++counter) + ".log";
    std::remove(path_.c_str());
    const char* previous = std::getenv("QVN_LOG_FILE");
    if (previous != nullptr) previous_ = previous, hadPrevious_ = true;
    setenv("QVN_LOG_FILE", path_.c_str(), 1);
  }
  ~LogCapture() {
    if (hadPrevious_) {
      setenv("QVN_LOG_FILE", previous_.c_str(), 1);
    } else {
      unsetenv("QVN_LOG_FILE");
    }
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

#endif  // QVN_TESTS_LOG_CAPTURE_H
