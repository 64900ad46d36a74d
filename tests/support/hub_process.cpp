// Running the real tarvex-hub binary from tests and benchmarks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/hub/meta/db.h"
#include "tests/support/client.h"

#ifndef TARVEX_HUB_BIN
// Used when the build defines no path; a non-empty TARVEX_HUB_BIN in the environment overrides it.
// execv does not search PATH, so a bare name is resolved against the working directory.
#define TARVEX_HUB_BIN "tarvex-hub"
#endif

namespace tarvex::testsupport {

using Clock = std::chrono::steady_clock;

// TMPDIR is used when set and non-empty. mkdtemp replaces the XXXXXX in place, which is why the
// template's own buffer is passed.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvex-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw Error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = tmpl;
}

// Removal errors are ignored so the destructor cannot throw.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string HubBinary() {
  const char* env = getenv("TARVEX_HUB_BIN");
  if (env != nullptr && *env != '\0') return env;
  return TARVEX_HUB_BIN;
}

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// argv is built before fork so the child does no allocation before exec. Both pipes are
// close-on-exec, and dup2 onto fds 1 and 2 gives copies without that flag, so only those survive
// exec. A failed exec exits 127. The parent closes its write ends so its reads see EOF once the
// child has exited.
Child spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw Error(std::string("pipe: ") + std::strerror(errno));
  }
  std::string bin = HubBinary();
  std::vector<char*> argv;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The parent may block signals on its threads; the hub must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return Child{pid, out[0], err[0]};
}

// A normal exit gives its code; a signal gives 128 + signal number, e.g. SIGKILL (9) gives 137.
// Anything else gives -1.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// Polls both pipes so that neither fills up and blocks the child. It reads until both reach EOF or
// fail, and only then reaps the child, so out and err hold everything the child wrote.
CommandResult RunHub(const std::vector<std::string>& args) {
  Child c = spawn(args);
  CommandResult r;
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Retried on EINTR so that a signal cannot leave the child unreaped.
  int st = 0;
  while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = decodeStatus(st);
  return r;
}

HubProcess::HubProcess(HubOptions options) {
  if (options.data_dir.empty()) {
    temp_ = std::make_unique<TempDir>();
    data_dir_ = temp_->path() + "/data";
  } else {
    data_dir_ = options.data_dir;
  }
  std::string host = options.listen_host;
  if (host.empty() || host == "0.0.0.0") {
    connect_host_ = "127.0.0.1";
  } else if (host == "[::]") {
    connect_host_ = "::1";
  } else {
    connect_host_ = host;
  }

  try {
    startServing(options, host);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws: stop the child and
    // its collector threads here.
    if (Running()) Signal(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    throw;
  }
}

// Each start is probed with GET /healthz every 20 ms for up to 30 s, with 2 s per probe, and stops
// early if the child exits. A bind conflict restarts on a new free port up to 5 times, so at most
// 6 starts are made. With listen set, port_ stays 0 and the method returns right after spawning.
void HubProcess::startServing(const HubOptions& options, const std::string& host) {
  for (int attempt = 0;; attempt++) {
    std::string listen;
    if (options.listen) {
      listen = *options.listen;
    } else {
      port_ = FreePort();
      listen = host + ":" + std::to_string(port_);
    }
    std::vector<std::string> argv = {"serve", "--data", data_dir_, "--listen", listen};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    start(argv);
    if (!options.wait_ready || options.listen) return;

    auto deadline = Clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (Clock::now() < deadline) {
      if (!Running()) break;
      try {
        Client c(port_, connect_host_);
        c.SetTimeout(Millis(2000));
        if (c.Get("/healthz").status == 200) {
          ready = true;
          break;
        }
      } catch (const Error&) {
      }
      std::this_thread::sleep_for(Millis(20));
    }
    if (ready) return;
    // Still running but not ready: the child is killed and reaped before throwing, so Stderr is
    // complete in the message.
    if (Running()) {
      Signal(SIGKILL);
      Wait();
      throw Error("hub did not become ready; stderr: " + Stderr());
    }
    // Wait joins the readers, so the stderr search below sees all of the child's output.
    Wait();
    // Another process may have taken the port between FreePort and the hub's bind.
    if (attempt < 5 && Stderr().find("address already in use") != std::string::npos) {
      // waiter_ must be joined before start assigns a new thread to it, since assigning to a
      // joinable std::thread terminates. exited_ is reset so that Running and Wait follow the new
      // child.
      if (waiter_.joinable()) waiter_.join();
      std::lock_guard<std::mutex> lock(mu_);
      out_.clear();
      err_.clear();
      exited_ = false;
      continue;
    }
    throw Error("hub exited during start-up; stdout: " + Stdout() + " stderr: " + Stderr());
  }
}

// Three threads share mu_ and cv_: two readers append output and notify, and a waiter reaps the
// child and records its status. Each reader notifies once more at EOF, so waiters blocked on text
// can recheck.
void HubProcess::start(const std::vector<std::string>& argv) {
  Child c = spawn(argv);
  pid_ = c.pid;
  auto reader = [this](int fd, bool err) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      (err ? err_ : out_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  };
  out_reader_ = std::thread(reader, c.out, false);
  err_reader_ = std::thread(reader, c.err, true);
  waiter_ = std::thread([this, pid = c.pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    exit_status_ = decodeStatus(st);
    cv_.notify_all();
  });
}

// The child is killed and reaped first, so the reader threads reach EOF and all joins can finish.
HubProcess::~HubProcess() {
  if (Running()) {
    Signal(SIGKILL);
    Wait();
  }
  if (waiter_.joinable()) waiter_.join();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

Client HubProcess::NewClient() const { return Client(port_, connect_host_); }

std::string HubProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string HubProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// Wakes on new output or on exit, but returns true only when the text is present, so an exit
// without it gives false.
bool HubProcess::waitText(bool err, std::string_view text, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    const std::string& s = err ? err_ : out_;
    return s.find(text) != std::string::npos || exited_;
  }) && (err ? err_ : out_).find(text) != std::string::npos;
}

// Exit can be recorded before the readers drain the pipe, so the text alone is awaited for up to 2
// s more.
bool HubProcess::WaitStdout(std::string_view text, Millis timeout) const {
  if (waitText(false, text, timeout)) return true;
  // The child may have exited just before its last output was collected.
  auto deadline = Clock::now() + Millis(2000);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return out_.find(text) != std::string::npos; });
}

bool HubProcess::WaitStderr(std::string_view text, Millis timeout) const {
  if (waitText(true, text, timeout)) return true;
  auto deadline = Clock::now() + Millis(2000);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return err_.find(text) != std::string::npos; });
}

// Checking exited_ under mu_ keeps a signal from going to a pid the waiter has already reaped,
// because the waiter sets exited_ under the same lock.
void HubProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!exited_ && pid_ > 0) ::kill(pid_, sig);
}

// After exit the readers are joined, so Stdout and Stderr hold all output once this returns a
// status.
std::optional<int> HubProcess::Wait(Millis timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return exited_; })) return std::nullopt;
  int status = exit_status_;
  lock.unlock();
  // Let the readers collect the last output before callers look at it.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status;
}

bool HubProcess::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_ > 0 && !exited_;
}

// The token command's output is accepted only with exit status 0 and exactly 32 characters once
// trailing line ends are trimmed. The fallback token matches that form: 16 random bytes give 32
// hex characters.
std::string HubProcess::MintToken(const std::string& ttl) const {
  CommandResult r = RunHub({"token", "--data", data_dir_, "--ttl", ttl});
  std::string token = r.out;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (r.status == 0 && token.size() == 32) return token;
  // Without the token command, write a never-expiring token straight into the database, the
  // way the command stores it: only its SHA-256.
  if (sodium_init() < 0) throw Error("libsodium failed to initialise");
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  token = HexOf(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  auto db = meta::DB::Open(data_dir_ + "/tarvex-hub.db");
  db->CreateToken(Sha256Hex(token), 0);
  db->Close();
  return token;
}

// Uses a fresh key and a fresh one-time token, and throws with status and body if the join is
// refused. The returned client then sends the bearer on every request.
HubProcess::Device HubProcess::Enrol(const std::string& name) const {
  KeyPair key = KeyPair::Generate();
  Client client = NewClient();
  JoinResult j = Join(client, MintToken(), key, name);
  if (j.status != 200) throw Error("join failed: " + std::to_string(j.status) + " " + j.body);
  client.SetBearer(j.bearer);
  return Device{std::move(key), j.device_id, j.bearer, std::move(client)};
}

}  // namespace tarvex::testsupport
