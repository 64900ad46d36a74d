#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "internal/base/text.h"
#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"

namespace tarvex::blobstore {

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;
constexpr const char* kDetachedDir = ".detached";

// The OS error in the usual "<op> <path>: <reason>" form, with the reason in lower case as
// other tools print it ("permission denied").
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] += 'a' - 'A';
  return r;
}

Error osError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason(err);
  return Error(msg);
}

bool keyAccepted(const std::string& key) {
  return !(key.empty() || key == "." || key.find("..") != std::string::npos ||
           key.find('/') != std::string::npos || key.find('\\') != std::string::npos);
}

// Refuses keys that could name a path outside the key's shard directory.
void safeKey(const std::string& key) {
  if (!keyAccepted(key)) throw Error("blobstore: unsafe blob key " + Quote(key));
}

// rename(2) that never replaces an existing file: EEXIST instead. Falls back to link and unlink
// where the file system does not offer the flag.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Creates dir and its missing parents with mode 0755.
void mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw osError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw osError("mkdir", dir, errno);
}

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  uint64_t v = rng();
  return Hex(&v, sizeof v);
}

// Creates a fresh ".tmp-" file in dir, exclusively, mode 0600. Returns its fd and sets *path.
int createTemp(const std::string& dir, std::string* path) {
  for (int attempt = 0;; ++attempt) {
    std::string p = dir + "/.tmp-" + randomSuffix();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = std::move(p);
      return fd;
    }
    if (errno != EEXIST || attempt >= 100) throw osError("open", p, errno);
  }
}

void writeAll(int fd, const std::string& path, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw osError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Best effort: makes a rename inside dir durable.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Flushes, closes and renames a finished temporary file into place. On failure the temporary
// file is removed and the error thrown; fd is closed on every way out.
void finish(int fd, const std::string& tmp, const std::string& dst, const std::string& dir) {
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw osError("sync", tmp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw osError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error("rename " + tmp + " " + dst + ": " + reason(err));
  }
  syncDir(dir);
}

class DiskWriter : public BlobWriter {
 public:
  DiskWriter(Disk* disk, std::string key, std::string dir, int fd, std::string tmp)
      : disk_(disk), key_(std::move(key)), dir_(std::move(dir)), fd_(fd), tmp_(std::move(tmp)) {
    buf_.reserve(kWriteBuffer);
  }

  ~DiskWriter() override { abandon(); }

  void Write(const char* data, size_t n) override {
    if (fd_ < 0) throw Error("blobstore: write to a finished blob writer");
    hasher_.Update(data, n);
    size_ += n;
    try {
      if (buf_.size() + n <= kWriteBuffer) {
        buf_.append(data, n);
        if (buf_.size() == kWriteBuffer) flush();
        return;
      }
      flush();
      if (n >= kWriteBuffer) {
        writeAll(fd_, tmp_, data, n);  // large pieces go straight to the file, uncopied
      } else {
        buf_.append(data, n);
      }
    } catch (...) {
      abandon();
      throw;
    }
  }

  uint64_t Size() const override { return size_; }
  std::string Hash() const override { return hasher_.HexDigest(); }

  bool Commit() override {
    if (fd_ < 0) throw Error("blobstore: commit of a finished blob writer");
    try {
      flush();
      if (hasher_.HexDigest() != key_) {
        abandon();
        return false;
      }
      if (disk_->Touch(key_)) {
        abandon();  // the first stored copy wins, refreshed as a new one would be
        return true;
      }
    } catch (...) {
      abandon();
      throw;
    }
    int fd = fd_;
    fd_ = -1;  // finish closes it and removes the temporary file on failure
    finish(fd, tmp_, disk_->PathOf(key_), dir_);
    return true;
  }

 private:
  void flush() {
    if (buf_.empty()) return;
    writeAll(fd_, tmp_, buf_.data(), buf_.size());
    buf_.clear();
  }

  void abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
  }

  Disk* disk_;
  std::string key_;
  std::string dir_;
  int fd_;
  std::string tmp_;
  std::string buf_;
  chunk::Hasher hasher_;
  uint64_t size_ = 0;
};

void walkDir(const std::string& dir, const std::function<void(const std::string&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw osError("open", dir, errno);
  struct Ent {
    std::string name;
    bool is_dir;
  };
  std::vector<Ent> ents;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) throw osError("readdirent", dir, err);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    ents.push_back({std::move(name), is_dir});
  }
  std::sort(ents.begin(), ents.end(), [](const Ent& a, const Ent& b) { return a.name < b.name; });
  for (const auto& e : ents) {
    if (e.is_dir) {
      walkDir(dir + "/" + e.name, visit);
    } else if (e.name[0] != '.' && keyAccepted(e.name)) {
      visit(e.name);
    }
  }
}

std::string shardOf(const std::string& root, const std::string& key) {
  return key.size() >= 2 ? root + "/" + key.substr(0, 2) : root + "/_short";
}

}  // namespace

BlobReader::~BlobReader() { closeQuietly(fd_); }

size_t BlobReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw osError("read", path_.empty() ? "blob" : path_, errno);
  }
}

std::unique_ptr<Disk> Disk::NewDisk(const std::string& root) {
  if (root.empty()) throw Error("blobstore: empty root");
  mkdirAll(root);
  return std::unique_ptr<Disk>(new Disk(root));
}

std::string Disk::PathOf(const std::string& key) const { return shardOf(root_, key) + "/" + key; }

bool Disk::Has(const std::string& key) {
  safeKey(key);
  std::string p = PathOf(key);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw osError("stat", p, errno);
}

std::string Disk::Get(const std::string& key) {
  safeKey(key);
  std::string p = PathOf(key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw BlobNotFound();
    throw osError("open", p, errno);
  }
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw osError("read", p, err);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

void Disk::Put(const std::string& key, std::string_view data) {
  safeKey(key);
  // The first stored copy wins. Refreshing its time in the same step that finds it keeps a
  // concurrent garbage-collection sweep from taking it away as old right after.
  if (Touch(key)) return;
  std::string dir = shardOf(root_, key);
  mkdirAll(dir);
  std::string tmp;
  int fd = createTemp(dir, &tmp);
  try {
    writeAll(fd, tmp, data.data(), data.size());
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  finish(fd, tmp, PathOf(key), dir);
}

void Disk::Delete(const std::string& key) {
  safeKey(key);
  std::string p = PathOf(key);
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) throw BlobNotFound();
    throw osError("remove", p, errno);
  }
}

bool Disk::Touch(const std::string& key) {
  safeKey(key);
  std::string p = PathOf(key);
  if (::utimensat(AT_FDCWD, p.c_str(), nullptr, 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw osError("chtimes", p, errno);
}

std::optional<int64_t> Disk::ModTime(const std::string& key) {
  safeKey(key);
  std::string p = PathOf(key);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return static_cast<int64_t>(st.st_mtim.tv_sec);
  if (errno == ENOENT) return std::nullopt;
  throw osError("stat", p, errno);
}

std::string Disk::detachedDir() const { return root_ + "/" + kDetachedDir; }

Store::Detached Disk::Detach(const std::string& key, int64_t young_since, std::string* handle) {
  safeKey(key);
  std::string dir = detachedDir();
  mkdirAll(dir);
  // The hidden name carries the key and the time it was hidden, so that leftovers of an
  // interrupted sweep can be put back; the dot keeps it out of Walk.
  std::string name = "." + key + "~" + std::to_string(NowUnix()) + "-" + randomSuffix();
  std::string hidden = dir + "/" + name;
  std::string p = PathOf(key);
  if (moveNoReplace(p, hidden) != 0) {
    if (errno == ENOENT) return Detached::kMissing;
    throw Error("rename " + p + " " + hidden + ": " + reason(errno));
  }
  // Checked after the move: a Touch that came before it shows here, and one that comes after it
  // finds no blob, so nobody is told "present" about a blob that is then discarded.
  struct stat st;
  if (::stat(hidden.c_str(), &st) != 0) throw osError("stat", hidden, errno);
  if (st.st_mtim.tv_sec >= young_since) {
    Reattach(name);
    return Detached::kYoung;
  }
  *handle = std::move(name);
  return Detached::kMoved;
}

void Disk::Discard(const std::string& handle) {
  std::string hidden = detachedDir() + "/" + checkedHandle(handle).first;
  if (::unlink(hidden.c_str()) != 0 && errno != ENOENT) throw osError("remove", hidden, errno);
}

void Disk::Reattach(const std::string& handle) {
  auto [name, key] = checkedHandle(handle);
  std::string hidden = detachedDir() + "/" + name;
  mkdirAll(shardOf(root_, key));
  std::string p = PathOf(key);
  if (moveNoReplace(hidden, p) == 0) {
    syncDir(shardOf(root_, key));
    return;
  }
  if (errno == ENOENT) return;
  if (errno != EEXIST) throw Error("rename " + hidden + " " + p + ": " + reason(errno));
  // A copy was stored meanwhile: same content under a content address, and it is the newer one.
  if (::unlink(hidden.c_str()) != 0 && errno != ENOENT) throw osError("remove", hidden, errno);
}

int64_t Disk::ReattachAbandoned(int64_t min_age) {
  std::string dir = detachedDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    throw osError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  int64_t now = NowUnix();
  int64_t n = 0;
  for (const auto& name : names) {
    auto tilde = name.rfind('~');
    if (tilde == std::string::npos) continue;
    int64_t hidden_at = std::strtoll(name.c_str() + tilde + 1, nullptr, 10);
    if (now - hidden_at < min_age) continue;
    try {
      checkedHandle(name);
    } catch (const Error&) {
      continue;  // not a name Detach writes
    }
    Reattach(name);
    ++n;
  }
  return n;
}

std::pair<std::string, std::string> Disk::checkedHandle(const std::string& handle) {
  auto tilde = handle.rfind('~');
  if (handle.size() < 2 || handle[0] != '.' || tilde == std::string::npos || tilde < 2 ||
      handle.find('/') != std::string::npos) {
    throw Error("blobstore: bad detached blob handle " + Quote(handle));
  }
  std::string key = handle.substr(1, tilde - 1);
  safeKey(key);
  return {handle, key};
}

std::unique_ptr<BlobReader> Disk::OpenRead(const std::string& key) {
  safeKey(key);
  std::string p = PathOf(key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw BlobNotFound();
    throw osError("open", p, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw osError("stat", p, err);
  }
  return std::make_unique<BlobReader>(fd, static_cast<uint64_t>(st.st_size), p);
}

std::unique_ptr<BlobWriter> Disk::OpenWrite(const std::string& key) {
  safeKey(key);
  std::string dir = shardOf(root_, key);
  mkdirAll(dir);
  std::string tmp;
  int fd = createTemp(dir, &tmp);
  return std::make_unique<DiskWriter>(this, key, dir, fd, std::move(tmp));
}

void Disk::Walk(const std::function<void(const std::string& key)>& visit) { walkDir(root_, visit); }

}  // namespace tarvex::blobstore
