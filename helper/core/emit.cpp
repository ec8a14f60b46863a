#include "helper/core/emit.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "helper/core/fail.h"
#include "helper/core/settings.h"
#include "platform/common/thread_safety.h"

namespace vesko {
namespace {
Mutex& lineLock() {
  static Mutex m;
  return m;
}
}  // namespace

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // A descriptor the host made non-blocking: wait for room and finish
      // the line. Only a host that has gone (POLLERR, POLLHUP) ends it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno != EINTR)
          return false;
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
          return false;
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool encodeJSONLine(const json::Object& object, json::TextBuffer& line) {
  line.clear();
  if (!json::appendCompact(line, object))
    return false;
  if (line.size() > static_cast<size_t>(maxJSONLineBytes))
    return false;
  line.push('\n');
  return true;
}

bool tryEmitJSON(const json::Object& object) {
  json::TextBuffer line;
  if (!encodeJSONLine(object, line))
    fail(5, "helper response encoding failed");
  MutexLock hold(lineLock());
  return writeAll(STDOUT_FILENO, line.data(), line.size());
}

void emitJSON(const json::Object& object) {
  // A failed write means the host has gone; there is nobody left to tell.
  if (!tryEmitJSON(object))
    exitProcess(1);
}

}  // namespace vesko
