/*
 * Runs a child with posix_spawn, with stdin on /dev/null and stdout and stderr each on its own
 * pipe. It reads both pipes to end of file, then reaps the child with waitpid. The child's
 * environment is the parent's environ, with entries named in RunOptions.env replaced or added.
 * Draining comes before waiting, because a child blocked on a full pipe would never exit.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tarvex::testsupport {
namespace {

// Takes the error number explicitly because posix_spawn returns its error code instead of setting
// errno.
std::runtime_error sysError(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

// Closes both ends of a pipe on every exit path.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 places on
    // descriptors 1 and 2.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw sysError("pipe", errno);
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// An entry's name is its text before the first '='. Overriding PATH drops the inherited PATH
// entry, and the overrides are appended in map key order.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// Reads both pipes until both reach end of file, so a child that fills one never blocks.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw sysError("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // argv_store owns the strings so the char* pointers stay valid through the spawn. argv[0] is the
  // program path.
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = childEnv(options.env);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw sysError("spawn " + program, rc);
  // The parent must close its write ends; otherwise drain never sees end of file while those
  // copies stay open.
  out.closeEnd(1);
  err.closeEnd(1);

  RunResult result;
  drain(out.fd[0], err.fd[0], result.out, result.err);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) throw sysError("waitpid", errno);
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  // A child killed by signal 9 reports 137. A child that is neither exited nor signalled keeps
  // status -1.
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace tarvex::testsupport
