// Blob transfer: POST /v1/have, PUT /v1/blob/{hash}, GET /v1/blob/{hash}. Blobs stream between
// the socket and the store's files in fixed-size buffers, so a transfer costs the same small
// amount of memory whatever the blob's size.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/chunk/chunk.h"
#include "internal/hub/blobstore/store.h"
#include "internal/hub/handlers.h"
#include "internal/hub/server.h"
#include "pkg/proto/records.h"

namespace tarvex::hub {
namespace {

constexpr uint64_t kMaxBlob = 256ull << 20;  // raw upload body, and a blob after decompression
constexpr size_t kBodyBuffer = 1 << 20;
constexpr size_t kInflateBuffer = 256 << 10;

// A read failure of the upload's data; answered 413 with its text.
class ReadFailure : public Error {
 public:
  using Error::Error;
};

// Where the decoded upload goes: the store's temporary file (which hashes what it is given), or
// only a hasher when the path names no valid key, so that such an upload still gets the
// mismatch answer once the body has been read. A store failure while writing is kept for later:
// reading goes on so that read errors, size and hash are answered first.
class UploadSink {
 public:
  UploadSink(blobstore::Store* store, const std::string& key) {
    if (!chunk::ValidHash(key)) {
      hasher_.emplace();
      return;
    }
    try {
      writer_ = store->OpenWrite(key);
    } catch (const std::exception& e) {
      store_error_ = e.what();
    }
    if (!writer_) hasher_.emplace();
  }

  void Write(const char* data, size_t n) {
    size_ += n;
    if (writer_) {
      try {
        writer_->Write(data, n);
      } catch (const std::exception& e) {
        store_error_ = e.what();
        writer_.reset();  // removes the temporary file
        hash_lost_ = true;
      }
    } else if (!hash_lost_) {
      hasher_->Update(data, n);
    }
  }

  uint64_t size() const { return size_; }
  // The content hash, or nullopt when a store failure cut the hashing short.
  std::optional<std::string> Hash() const {
    if (hash_lost_) return std::nullopt;
    return writer_ ? writer_->Hash() : hasher_->HexDigest();
  }
  const std::optional<std::string>& store_error() const { return store_error_; }
  blobstore::BlobWriter* writer() { return writer_.get(); }

 private:
  std::unique_ptr<blobstore::BlobWriter> writer_;
  std::optional<chunk::Hasher> hasher_;
  std::optional<std::string> store_error_;
  bool hash_lost_ = false;
  uint64_t size_ = 0;
};

// The outcome of reading an upload's data.
enum class ReadResult { kOk, kBadGzip, kTooLarge };

// Copies the raw body into the sink. The body limit makes the read throw past kMaxBlob.
void copyPlain(http::Request& r, UploadSink& sink) {
  auto buf = std::make_unique<char[]>(kBodyBuffer);
  for (;;) {
    size_t n = r.ReadBody(buf.get(), kBodyBuffer);
    if (n == 0) return;
    sink.Write(buf.get(), n);
  }
}

// Inflates a gzip body (concatenated members included) into the sink, stopping once more than
// kMaxBlob bytes came out. Faults before the first member's header is complete are kBadGzip;
// later ones throw ReadFailure.
ReadResult copyGzip(http::Request& r, UploadSink& sink) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw Error("gzip: cannot initialise inflate");
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};
  gz_header header;
  std::memset(&header, 0, sizeof header);
  inflateGetHeader(&zs, &header);
  bool first_member = true;
  bool member_done = false;  // at a member boundary: the input may end here

  auto in = std::make_unique<char[]>(kInflateBuffer);
  auto out = std::make_unique<char[]>(kInflateBuffer);
  bool body_ended = false;
  bool output_pending = false;  // the last inflate filled the output: it may hold more
  for (;;) {
    if (zs.avail_in == 0 && !output_pending && !body_ended) {
      size_t n;
      try {
        n = r.ReadBody(in.get(), kInflateBuffer);
      } catch (const std::exception&) {
        if (first_member && header.done != 1) return ReadResult::kBadGzip;
        throw;
      }
      if (n == 0) {
        body_ended = true;
      } else {
        zs.next_in = reinterpret_cast<Bytef*>(in.get());
        zs.avail_in = static_cast<uInt>(n);
      }
    }
    if (zs.avail_in == 0 && !output_pending && body_ended) {
      if (member_done) return ReadResult::kOk;
      if (first_member && header.done != 1) return ReadResult::kBadGzip;
      throw ReadFailure("unexpected EOF");
    }
    if (member_done) {
      // More data after a complete member: it must be another gzip member.
      inflateReset(&zs);
      std::memset(&header, 0, sizeof header);
      inflateGetHeader(&zs, &header);
      member_done = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.get());
    zs.avail_out = static_cast<uInt>(kInflateBuffer);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = kInflateBuffer - zs.avail_out;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      if (first_member && header.done != 1) return ReadResult::kBadGzip;
      if (!first_member && header.done != 1) throw ReadFailure("gzip: invalid header");
      throw ReadFailure(std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "corrupt input"));
    }
    if (produced > 0) {
      uint64_t room = kMaxBlob + 1 - sink.size();
      sink.Write(out.get(), produced < room ? produced : room);
      if (sink.size() > kMaxBlob) return ReadResult::kTooLarge;
    }
    output_pending = rc != Z_STREAM_END && zs.avail_out == 0;
    if (rc == Z_STREAM_END) {
      first_member = false;
      member_done = true;
    }
  }
}

bool isGzipUpload(const http::Request& r) {
  auto enc = r.Header().Get("Content-Encoding");
  return enc && *enc == "gzip";
}

bool acceptsGzip(const http::Request& r) {
  auto enc = r.Header().Get("Accept-Encoding");
  return enc && enc->find("gzip") != std::string_view::npos;
}

// Streams a stored blob through a gzip compressor in large blocks.
void sendGzip(http::ResponseWriter& w, blobstore::BlobReader& reader) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw Error("gzip: cannot initialise deflate");
  }
  struct Guard {
    z_stream* zs;
    ~Guard() { deflateEnd(zs); }
  } guard{&zs};
  auto in = std::make_unique<char[]>(kBodyBuffer);
  auto out = std::make_unique<char[]>(kInflateBuffer);
  for (;;) {
    size_t n = reader.Read(in.get(), kBodyBuffer);
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(in.get());
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.get());
      zs.avail_out = static_cast<uInt>(kInflateBuffer);
      deflate(&zs, flush);
      size_t produced = kInflateBuffer - zs.avail_out;
      if (produced > 0) w.Write(std::string_view(out.get(), produced));
    } while (zs.avail_out == 0);
    if (n == 0) return;
  }
}

}  // namespace

void Server::handleHave(http::Request& r, http::ResponseWriter& w, const std::string&) {
  proto::HaveRequest req;
  if (!decode(r, w, req)) return;
  proto::HaveResponse resp;
  for (const auto& key : req.hashes) {
    if (!chunk::ValidHash(key)) {
      writeErr(w, 400, "invalid hash");
      return;
    }
    try {
      // A device that hears "present" will not upload the blob; refreshing it keeps a sweep's
      // grace period from removing it before the device's push names it.
      if (!store_->Touch(key)) resp.missing.push_back(key);
    } catch (const std::exception& e) {
      writeErr(w, 500, e.what());
      return;
    }
  }
  writeJSON(w, 200, resp);
}

void Server::handleBlob(http::Request& r, http::ResponseWriter& w, const std::string&) {
  const std::string key(r.PathValue("hash"));
  r.SetBodyLimit(kMaxBlob);
  UploadSink sink(store_, key);
  ReadResult result = ReadResult::kOk;
  try {
    if (isGzipUpload(r)) {
      result = copyGzip(r, sink);
    } else {
      copyPlain(r, sink);
    }
  } catch (const std::exception& e) {
    writeErr(w, 413, e.what());
    return;
  }
  if (result == ReadResult::kBadGzip) {
    writeErr(w, 400, "bad gzip body");
    return;
  }
  if (result == ReadResult::kTooLarge) {
    writeErr(w, 413, "decompressed blob too large");
    return;
  }
  std::optional<std::string> hash = sink.Hash();
  if (hash && *hash != key) {
    writeErr(w, 400, "body does not match hash");
    return;
  }
  if (sink.store_error()) {
    writeErr(w, 500, *sink.store_error());
    return;
  }
  try {
    // A copy already stored is refreshed as a new one would be, and kept; only when there is none
    // does the temporary file take its place.
    if (!store_->Touch(key) && !sink.writer()->Commit()) {
      writeErr(w, 400, "body does not match hash");
      return;
    }
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  bytes_in_.fetch_add(static_cast<int64_t>(sink.size()));
  w.WriteHeader(200);
}

void Server::handleGetBlob(http::Request& r, http::ResponseWriter& w, const std::string&) {
  const std::string key(r.PathValue("hash"));
  if (!chunk::ValidHash(key)) {
    writeErr(w, 404, "no such blob");
    return;
  }
  std::unique_ptr<blobstore::BlobReader> reader;
  try {
    reader = store_->OpenRead(key);
  } catch (const blobstore::BlobNotFound&) {
    writeErr(w, 404, "no such blob");
    return;
  } catch (const std::exception& e) {
    writeErr(w, 500, e.what());
    return;
  }
  bytes_out_.fetch_add(static_cast<int64_t>(reader->size()));
  w.Header().Set("Content-Type", "application/octet-stream");
  if (acceptsGzip(r)) {
    w.Header().Set("Content-Encoding", "gzip");
    try {
      sendGzip(w, *reader);
    } catch (const std::exception&) {
      // The answer has begun: the client sees a cut-off body.
    }
    return;
  }
  w.SendFile(reader->fd(), reader->size());
}

}  // namespace tarvex::hub
