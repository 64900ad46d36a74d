// Routines shared by the API handlers: reading a JSON request body, writing JSON answers and
// error records, and the bearer-token helpers. Internal to internal/hub.
//
// Thread safety: every function is safe from any thread; a Request and its ResponseWriter belong
// to the one handler that serves them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"
#include "pkg/proto/records.h"

namespace tarvex::hub {

// Largest JSON request body the API reads.
inline constexpr uint64_t kMaxJSONBody = 8 << 20;

// Writes `json` (one encoded record) as the answer: Content-Type application/json, the status,
// the text and a line feed.
void writeRawJSON(http::ResponseWriter& w, int status, std::string_view json);

template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  writeRawJSON(w, status, proto::Encode(value));
}

// Answers an Error record carrying `message`.
void writeErr(http::ResponseWriter& w, int status, std::string_view message);

// Reads the whole request body under the JSON size limit into `body`. On failure it answers
// (413 for an oversized body, 400 for a broken one) and returns false.
bool readJSONBody(http::Request& r, http::ResponseWriter& w, std::string& body);

// Reads the request body as one JSON record. On failure it answers 413 or 400 with the reason
// and returns false; the handler then returns at once.
template <class T>
bool decode(http::Request& r, http::ResponseWriter& w, T& target) {
  std::string body;
  if (!readJSONBody(r, w, body)) return false;
  try {
    proto::Decode(body, target);
  } catch (const std::exception& e) {
    writeErr(w, 400, e.what());
    return false;
  }
  return true;
}

// SHA-256 of a bearer token as 64 lowercase hex characters: the only form in which bearers are
// stored or looked up.
std::string hashBearer(std::string_view bearer);
// A fresh bearer (or invitation) token: 32 random bytes as 64 lowercase hex characters.
std::string randomBearer();

}  // namespace tarvex::hub
