// The blob store: every blob (chunk or manifest) is one file named by its key, in a directory
// tree sharded by the key's first two characters ("_short" for one-character keys). A blob file
// appears whole or not at all: writes go to a ".tmp-" file in the shard directory, are flushed,
// and renamed into place.
//
// Thread safety: Disk has no lock and no state besides its root; any number of threads may use
// it, and other processes may work on the same tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace tarvex::blobstore {

// Returned (thrown) by Get, Delete and OpenRead for a missing blob; recognised by type.
class BlobNotFound : public Error {
 public:
  BlobNotFound() : Error("blobstore: blob not found") {}
};

// A stored blob opened for streaming. Owns its file descriptor.
class BlobReader {
 public:
  BlobReader(int fd, uint64_t size, std::string path = {})
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  size_t Read(char* buf, size_t n);  // 0 at end; throws on read errors

 private:
  int fd_;
  uint64_t size_;
  std::string path_;  // for error messages
};

// A blob being written: data goes to a temporary file and is hashed as it arrives. Commit()
// makes it visible under its key only when the content hash equals the key; otherwise, or when
// the writer is destroyed without Commit, the temporary file is removed.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual void Write(const char* data, size_t n) = 0;
  virtual uint64_t Size() const = 0;
  // The content hash of everything written so far.
  virtual std::string Hash() const = 0;
  // Returns false (and stores nothing) when Hash() differs from the key; throws on disk errors.
  virtual bool Commit() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual void Delete(const std::string& key) = 0;
  virtual std::string Get(const std::string& key) = 0;
  virtual bool Has(const std::string& key) = 0;
  virtual void Put(const std::string& key, std::string_view data) = 0;
  // Streaming forms: OpenRead throws BlobNotFound for a missing blob.
  virtual std::unique_ptr<BlobReader> OpenRead(const std::string& key) = 0;
  virtual std::unique_ptr<BlobWriter> OpenWrite(const std::string& key) = 0;
  // Sets the blob file's modification time to now; nothing happens when the blob is missing.
  // Garbage collection leaves recently modified blobs alone, so the API touches every blob it
  // tells a device is present, or receives again, to keep it until the device's push names it.
  virtual void Touch(const std::string& key) = 0;
};

class Disk : public Store {
 public:
  // Creates root (mode 0755) when missing. Throws "blobstore: empty root" for an empty root.
  static std::unique_ptr<Disk> NewDisk(const std::string& root);

  void Delete(const std::string& key) override;
  std::string Get(const std::string& key) override;
  bool Has(const std::string& key) override;
  void Put(const std::string& key, std::string_view data) override;

  std::unique_ptr<BlobReader> OpenRead(const std::string& key) override;
  std::unique_ptr<BlobWriter> OpenWrite(const std::string& key) override;
  void Touch(const std::string& key) override;

  // Visits every blob file in lexical order (shard, then name), skipping names that begin with
  // "." and names safeKey refuses. Stops at and rethrows the first error.
  void Walk(const std::function<void(const std::string& key)>& visit);

  const std::string& root() const { return root_; }
  std::string PathOf(const std::string& key) const;

 private:
  explicit Disk(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace tarvex::blobstore
