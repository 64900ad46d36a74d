// The blob store: every blob (chunk or manifest) is one file named by its key, in a directory
// tree sharded by the key's first two characters ("_short" for one-character keys). A blob file
// appears whole or not at all: writes go to a ".tmp-" file in the shard directory, are flushed,
// and renamed into place. Blobs that garbage collection has taken away but not yet discarded wait
// under hidden names in the ".detached" directory.
//
// Thread safety: Disk has no lock and no state besides its root; any number of threads may use
// it, and other processes may work on the same tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // When the blob is already stored, that copy stays (its modification time refreshed) and the
  // new one is dropped.
  virtual bool Commit() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual void Delete(const std::string& key) = 0;
  virtual std::string Get(const std::string& key) = 0;
  virtual bool Has(const std::string& key) = 0;
  // Stores data under key. An existing blob is kept as it is (the first copy wins); only its
  // modification time is refreshed, as by Touch.
  virtual void Put(const std::string& key, std::string_view data) = 0;
  // Streaming forms: OpenRead throws BlobNotFound for a missing blob.
  virtual std::unique_ptr<BlobReader> OpenRead(const std::string& key) = 0;
  virtual std::unique_ptr<BlobWriter> OpenWrite(const std::string& key) = 0;
  // Sets the blob file's modification time to now and reports whether the blob exists (nothing
  // happens when it is missing). Garbage collection leaves recently modified blobs alone, so the
  // API touches every blob it tells a device is present, or receives again, to keep it until the
  // device's push names it. Touch is one atomic step against Detach: a blob it found present is
  // either spared as young or was already hidden, never removed unseen in between, so "present"
  // may be answered from Touch's result alone.
  virtual bool Touch(const std::string& key) = 0;

  // Garbage collection takes a blob away in two steps around the database transaction that
  // drops its last record. Detach, inside the transaction, moves the file to a hidden name unless
  // it was modified at or after young_since (Unix seconds); from then on no reader, writer or
  // presence check sees it. After the commit Discard removes the hidden file; when the
  // transaction fails Reattach puts it back (never over a copy stored meanwhile). The handle
  // names the hidden file between the steps.
  enum class Detached { kMoved, kYoung, kMissing };
  virtual Detached Detach(const std::string& key, int64_t young_since, std::string* handle) = 0;
  virtual void Discard(const std::string& handle) = 0;
  virtual void Reattach(const std::string& handle) = 0;
  // Puts back hidden files that an interrupted sweep left behind at least min_age seconds ago
  // (younger ones may belong to a sweep still running). Returns how many were put back.
  virtual int64_t ReattachAbandoned(int64_t min_age) = 0;
  // The blob file's modification time in Unix seconds; nullopt when the blob is missing.
  virtual std::optional<int64_t> ModTime(const std::string& key) = 0;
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
  bool Touch(const std::string& key) override;
  Detached Detach(const std::string& key, int64_t young_since, std::string* handle) override;
  void Discard(const std::string& handle) override;
  void Reattach(const std::string& handle) override;
  int64_t ReattachAbandoned(int64_t min_age) override;
  std::optional<int64_t> ModTime(const std::string& key) override;

  // Visits every blob file in lexical order (shard, then name), skipping names that begin with
  // "." and names safeKey refuses. Stops at and rethrows the first error.
  void Walk(const std::function<void(const std::string& key)>& visit);

  const std::string& root() const { return root_; }
  std::string PathOf(const std::string& key) const;

 private:
  explicit Disk(std::string root) : root_(std::move(root)) {}
  std::string detachedDir() const;
  // The handle's file name and key; throws for a handle Detach never writes.
  static std::pair<std::string, std::string> checkedHandle(const std::string& handle);
  std::string root_;
};

}  // namespace tarvex::blobstore
