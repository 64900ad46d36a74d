// GET /metrics: database gauges and traffic counters in the Prometheus text format.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/hub/meta/db.h"
#include "internal/hub/server.h"

namespace tarvex::hub {

namespace {

struct Gauge {
  std::string_view name;
  std::string_view help;
  std::string_view table;  // fixed here; never taken from the request
};

constexpr Gauge kGauges[] = {
    {"tarvex_devices", "Number of enrolled devices.", "devices"},
    {"tarvex_shares", "Number of shares.", "shares"},
    {"tarvex_snapshots", "Number of snapshots.", "snapshots"},
    {"tarvex_chunks", "Number of distinct chunks.", "chunks"},
};

void appendMetric(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type, int64_t value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Compares in time that depends only on the lengths, not on where the texts differ.
bool sameToken(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  if (expected.empty()) return true;
  return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

void Server::handleMetrics(http::Request& r, http::ResponseWriter& w) {
  if (!metrics_token_.empty()) {
    std::string presented = r.Query("token");
    if (presented.empty()) {
      std::optional<std::string_view> header = r.Header().Get("Authorization");
      if (header && header->size() >= 7 && header->substr(0, 7) == "Bearer ") {
        presented = std::string(header->substr(7));
      }
    }
    if (!sameToken(presented, metrics_token_)) {
      http::PlainError(w, 401, "unauthorized");
      return;
    }
  }
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  // Each gauge goes out as soon as it is counted; a count that fails after the first has been
  // sent can only append its error text to the answer already under way.
  for (const Gauge& g : kGauges) {
    int64_t n = 0;
    try {
      n = db_->Count(g.table);
    } catch (const std::exception& e) {
      http::PlainError(w, 500, e.what());
      return;
    }
    std::string lines;
    appendMetric(lines, g.name, g.help, "gauge", n);
    w.Write(lines);
  }
  std::string lines;
  appendMetric(lines, "tarvex_blob_bytes_in_total",
               "Total bytes received in blob uploads (stored, post-decompress).", "counter",
               bytes_in_.load());
  appendMetric(lines, "tarvex_blob_bytes_out_total",
               "Total bytes served in blob downloads (pre-compress).", "counter",
               bytes_out_.load());
  appendMetric(lines, "tarvex_pushes_total", "Total push commits accepted.", "counter",
               pushes_.load());
  appendMetric(lines, "tarvex_conflicts_total", "Total pushes rejected as stale-parent conflicts.",
               "counter", conflicts_.load());
  w.Write(lines);
}

}  // namespace tarvex::hub
