// Helpers of the crash tests: a child process that reports its progress
// through a pipe and is killed with SIGKILL at a chosen instant.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace quenbar::testutil {

// One progress report of a child: an operation letter and the count it
// concerns.
struct CrashRecord {
  char op;
  uint64_t value;
};

// Writes a report into the pipe; a child that cannot report ends with
// status 9.
inline void ReportProgress(int fd, char op, uint64_t value) {
  CrashRecord r{op, value};
  if (::write(fd, &r, sizeof r) != sizeof r) ::_exit(9);
}

struct KilledChild {
  std::vector<CrashRecord> records;  // in the order written
  bool signalled = false;            // false: the child ended by itself, with `status`
  int status = 0;
};

// Forks a child running `child` with the write end of a pipe (it must end
// with _exit, never return), kills it with SIGKILL after `delayMicros` and
// collects what it reported. With `afterReports` the delay starts once the
// child has sent that many reports (or ended), so that the kills fall as
// deep into its work on a loaded machine as on an idle one. A failed fork
// or pipe is a child that ended by itself with status -1.
inline KilledChild RunAndKill(const std::function<void(int fd)>& child, useconds_t delayMicros,
                              size_t afterReports = 0) {
  KilledChild out;
  int fds[2];
  if (::pipe(fds) != 0) return KilledChild{{}, false, -1};
  pid_t pid = ::fork();
  if (pid < 0) return KilledChild{{}, false, -1};
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  CrashRecord r;
  while (out.records.size() < afterReports && ::read(fds[0], &r, sizeof r) == sizeof r) {
    out.records.push_back(r);
  }
  ::usleep(delayMicros);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.signalled = WIFSIGNALED(status);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  while (::read(fds[0], &r, sizeof r) == sizeof r) out.records.push_back(r);
  ::close(fds[0]);
  return out;
}

}  // namespace quenbar::testutil
