// Makes thread creation fail in a process of the test's own, as a pids cgroup or a process limit
// does for the program: the soft RLIMIT_NPROC at 0, so that every later clone fails with EAGAIN.
// Root is exempt from that limit, so a root process first becomes nobody. Only for a child process
// (a death test) that ends afterwards.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace korimbel::testing {

inline constexpr uid_t NOBODY = 65534;

inline bool refuse_new_threads() {
  if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = 0;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

inline void allow_new_threads() {
  rlimit limit{};
  getrlimit(RLIMIT_NPROC, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NPROC, &limit);
}

// Whether refuse_new_threads() works here: tried in a throwaway child.
inline bool threads_can_be_refused() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!refuse_new_threads()) _exit(1);
    pthread_t thread;
    const int made = pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    _exit(made == EAGAIN ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace korimbel::testing
