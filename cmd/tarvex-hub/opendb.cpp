#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmd/tarvex-hub/commands.h"
#include "internal/base/error.h"
#include "internal/hub/meta/db.h"

namespace tarvex::cmd {
namespace {

Error mkdirError(const std::string& path, int err) {
  return Error("mkdir " + path + ": " + std::strerror(err));
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents with the given mode; an existing directory is fine.
void mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) throw mkdirError(path, ENOENT);
  if (isDir(path)) return;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(trimmed.substr(0, slash), mode);
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it meanwhile; anything else but a directory is a fault.
    if (err == EEXIST && isDir(trimmed)) return;
    if (err == EEXIST) err = ENOTDIR;
    throw mkdirError(trimmed, err);
  }
}

}  // namespace

std::unique_ptr<meta::DB> openDB(const std::string& data_dir) {
  mkdirAll(data_dir, 0755);
  std::string path = data_dir;
  if (path.back() != '/') path += '/';
  return meta::DB::Open(path + "tarvex-hub.db");
}

}  // namespace tarvex::cmd
