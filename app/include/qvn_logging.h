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

// The longest formatted message; longer text is cut without notice.
enum { QVN_LOG_MESSAGE_MAX = 1023 };

// Copies the first `length` bytes of `message` to `out`, spelling each control
// character (below 0x20, and 0x7f) as \n, \r, \t or \xNN: names and hashes
// from peers reach the log, and a raw newline among them would write a line
// of its own. Trailing newlines go first, as each message is one line anyway.
// `out` holds 4 * length + 1 bytes; returns the length written before the zero.
static inline size_t qvn_log_escape(const char* message, size_t length, char* out) {
  static const char kHex[] = "0123456789abcdef";
  while (length > 0 && message[length - 1] == '\n') --length;
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c != 0x7f) {
      out[written++] = static_cast<char>(c);
      continue;
    }
    out[written++] = '\\';
    switch (c) {
      case '\n': out[written++] = 'n'; break;
      case '\r': out[written++] = 'r'; break;
      case '\t': out[written++] = 't'; break;
      default:
        out[written++] = 'x';
        out[written++] = kHex[c >> 4];
        out[written++] = kHex[c & 0x0f];
    }
  }
  out[written] = '\0';
  return written;
}

__attribute__((format(printf, 2, 3), unused)) static void qvn_log(int sev, const char* fmt, ...) {
  char buffer[QVN_LOG_MESSAGE_MAX + 1];
  va_list args;
  va_start(args, fmt);
  int formatted = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (formatted < 0) return;
  // The cut applies to the message as formatted; escaping may lengthen it.
  // One extra byte so the file line can carry its newline.
  char line[4 * QVN_LOG_MESSAGE_MAX + 2];
  size_t length = qvn_log_escape(buffer, std::strlen(buffer), line);

  static const bool opened = (openlog("Quorvane-core", LOG_PID, LOG_USER), true);
  (void)opened;
  // The message is data, never a format.
  syslog(qvn_log_syslog_priority(sev), "%s", line);

  const char* path = std::getenv("QVN_LOG_FILE");
  if (path != nullptr && path[0] != '\0') {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      line[length] = '\n';
      // One write per line keeps lines of the two threads whole.
      ssize_t ignored = write(fd, line, length + 1);
      (void)ignored;
      close(fd);
    }
  }
}

#endif  // QVN_LOGGING_H
