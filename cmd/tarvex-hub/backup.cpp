// backup: a consistent copy of the database, then the blob tree file by file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "internal/base/error.h"
#include "internal/hub/meta/db.h"

namespace tarvex::cmd {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lowercases the first letter of strerror's text, giving messages like "open x: no such file or
  // directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error(std::string(op) + " " + path + ": " + reason);
}

// Creates dir and any missing parents, recursing on the part before the last slash. A leading "/"
// stops the recursion. An existing directory returns at once, and an existing non-directory fails
// with ENOTDIR. EEXIST is accepted if the directory appears between stat and mkdir.
void mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw osError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw osError("mkdir", dir, errno);
}

// Owns one descriptor and closes it on destruction unless Close already did. Copying is deleted,
// so the descriptor is closed only once.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (a write error can surface only here).
  int Close() {
    int rc = ::close(fd_);
    // Setting fd_ to -1 keeps the destructor from closing it a second time.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One 1 MiB buffer is reused for every file. files and bytes count only files whose copy finished.
struct Copier {
  std::vector<char> buf = std::vector<char>(kCopyBuffer);
  int64_t files = 0;
  int64_t bytes = 0;

  void copyFile(const std::string& src, const std::string& dst) {
    FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      // Removed since the directory was listed (a sweep of a running hub, or an upload renamed
      // into place): nothing to copy, and not counted.
      if (errno == ENOENT) return;
      throw osError("open", src, errno);
    }
    // O_TRUNC overwrites a file left by an earlier backup. The permissions 0666 are subject to the
    // umask.
    FD out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) throw osError("open", dst, errno);
    int64_t n = 0;
    for (;;) {
      ssize_t r = ::read(in.get(), buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        throw osError("read", src, errno);
      }
      if (r == 0) break;
      // Loops over short writes, and retries on EINTR without advancing off.
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(r - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw osError("write", dst, errno);
        }
        off += w;
      }
      n += r;
    }
    if (out.Close() != 0) throw osError("close", dst, errno);
    ++files;
    bytes += n;
  }

  // Mirrors the tree under src into dst, depth-first in lexical order.
  void copyTree(const std::string& src, const std::string& dst) {
    mkdirAll(dst, 0700);
    DIR* d = ::opendir(src.c_str());
    if (d == nullptr) throw osError("open", src, errno);
    // The whole listing is read and the directory closed before recursing, so only one DIR handle
    // is open at a time.
    std::vector<std::pair<std::string, bool>> entries;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        if (err != 0) throw osError("readdirent", src, err);
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        // When readdir gives no type, lstat decides. It does not follow links, so a symlink to a
        // directory, or a failed lstat, is copied as a file.
        is_dir = ::lstat((src + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      } else {
        is_dir = e->d_type == DT_DIR;
      }
      entries.emplace_back(std::move(name), is_dir);
    }
    // Pairs sort by name first, so the copy proceeds in lexical name order.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      if (is_dir) {
        copyTree(src + "/" + name, dst + "/" + name);
      } else {
        copyFile(src + "/" + name, dst + "/" + name);
      }
    }
  }
};

void runBackup(const std::string& data, const std::string& dir) {
  mkdirAll(dir, 0700);
  auto db = openDB(data);
  // The database copy is written before the blob tree is walked.
  db->BackupTo(dir + "/tarvex-hub.db");
  Copier c;
  const std::string blobs = data + "/blobs";
  struct stat st;
  // A missing blobs directory is not an error: the backup then holds only the database and reports
  // 0 blobs.
  if (::stat(blobs.c_str(), &st) == 0) {
    c.copyTree(blobs, dir + "/blobs");
  } else if (errno != ENOENT) {
    throw osError("lstat", blobs, errno);
  }
  WriteStdout("✅ backup: db + " + std::to_string(c.files) + " blobs (" + std::to_string(c.bytes) +
              " bytes) → " + dir + "\n");
}

}  // namespace

void AddBackup(CLI::App& root) {
  struct Opts {
    std::string data;
    std::vector<std::string> args;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = root.add_subcommand("backup", "💾 snapshot the DB + blobs to a directory");
  AddDataFlag(*cmd, o->data);
  AddArgs(*cmd, o->args, "<dir>");
  cmd->callback([o] {
    CheckArgs(o->args, 1);
    runBackup(o->data, o->args[0]);
  });
}

}  // namespace tarvex::cmd
