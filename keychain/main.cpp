// vesko-keychain: one request on standard input, one reply line on standard
// output, exit code 0 whatever happens.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "keychain/reply.h"
#include "keychain/request.h"
#include "platform/process/process.h"
#include "platform/secret_store/secret_store.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Before any secret enters the process: no core file, no ptrace by peers of
// the same user, and no library chatter on standard error (sanitizer builds
// keep it for their reports). A host that stops reading gets no signal.
void harden() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(SIGPIPE, SIG_IGN);
  if (!kSanitized) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      if (null != STDERR_FILENO)
        ::close(null);
    }
  }
}

// Input is read up to one byte past the limit; the rest is drained and
// dropped so that a host writing more still sees its reply after closing.
char input[vesko::keychain::kMaxInput + 1];

// Returns the bytes read, or -1 on a read error.
ssize_t readInput() {
  size_t used = 0;
  while (used < sizeof input) {
    ssize_t n = ::read(STDIN_FILENO, input + used, sizeof input - used);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      return static_cast<ssize_t>(used);
    used += static_cast<size_t>(n);
  }
  char scratch[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
  }
  ::explicit_bzero(scratch, sizeof scratch);
  return static_cast<ssize_t>(used);
}

void writeAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // the host has gone; nobody is left to tell
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int main() {
  harden();
  std::string line;
  line.reserve(256);
  ssize_t n = readInput();
  if (n < 0)
    vesko::keychain::replyBadRequest(line);
  else
    vesko::keychain::handleRequest(std::string_view(input, static_cast<size_t>(n)),
                                   vesko::platform::secretStore, line);
  ::explicit_bzero(input, sizeof input);
  writeAll(line);
  ::explicit_bzero(line.data(), line.capacity());
  vesko::platform::process().exit(0);
}
