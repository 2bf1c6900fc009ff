#ifndef QVN_LOGGING_H
#define QVN_LOGGING_H

// The engine's one diagnostic channel. Messages go to syslog under the ident
// "Quorvane-core" and, when QVN_LOG_FILE names a file, one line each is
// appended to that file. Standard output belongs to the protocol and standard
// error to the libraries, so neither is ever written here.

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every message starts with the level, the calling function, the line and the
// source file (relative to the source tree); call sites write only the text.
#define QVN_LOG(level, fmt, ...) \
  qvn_log((level), "[%d] %s():%d File[%s] - " fmt, (level), __func__, __LINE__, __FILE__, ##__VA_ARGS__)

enum {
  QVN_LOG_ERROR = 1,
  QVN_LOG_WARNING = 2,
  QVN_LOG_INFORMATION = 4,
};

static inline int qvn_log_syslog_priority(int sev) {
  switch (sev) {
    case QVN_LOG_ERROR: return LOG_ERR;
    case QVN_LOG_WARNING: return LOG_WARNING;
    case QVN_LOG_INFORMATION: return LOG_INFO;
    default: return LOG_NOTICE;
  }
}

__attribute__((format(printf, 2, 3), unused)) static void qvn_log(int sev, const char* fmt, ...) {
  // One extra byte so the file line can carry its newline after a full message.
  char buffer[1024 + 1];
  va_list args;
  va_start(args, fmt);
  int formatted = std::vsnprintf(buffer, 1024, fmt, args);
  va_end(args);
  if (formatted < 0) return;
  size_t length = std::strlen(buffer);

  static const bool opened = (openlog("Quorvane-core", LOG_PID, LOG_USER), true);
  (void)opened;
  // The message is data, never a format.
  syslog(qvn_log_syslog_priority(sev), "%s", buffer);

  const char* path = std::getenv("QVN_LOG_FILE");
  if (path != nullptr && path[0] != '\0') {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      buffer[length] = '\n';
      // One write per line keeps lines of the two threads whole.
      ssize_t ignored = write(fd, buffer, length + 1);
      (void)ignored;
      close(fd);
    }
  }
}

#endif  // QVN_LOGGING_H
