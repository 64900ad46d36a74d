// token and revoke: who may enrol, and cutting an enrolled device off.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "internal/hub/meta/db.h"
#include "internal/identity/identity.h"

namespace tarvex::cmd {
namespace {

// Unix seconds (floored) of now + ttl. Seconds and nanoseconds are added apart so that no valid
// duration overflows.
int64_t expiryAfter(Duration ttl) {
  using namespace std::chrono;
  auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t sec = now / kSecond + ttl.count() / kSecond;
  int64_t nsec = now % kSecond + ttl.count() % kSecond;
  if (nsec < 0) --sec;
  if (nsec >= kSecond) ++sec;
  // The store reads 0 as "never expires"; a token that expired at the epoch must stay expired.
  if (sec == 0) sec = -1;
  return sec;
}

}  // namespace

void AddToken(CLI::App& root) {
  struct Opts {
    std::string data;
    std::string ttl = "1h";
    std::vector<std::string> args;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = root.add_subcommand("token", "🎟️  mint a one-time join token");
  AddDataFlag(*cmd, o->data);
  cmd->add_option("--ttl", o->ttl, "token validity window")
      ->type_name("DURATION")
      ->capture_default_str();
  AddArgs(*cmd, o->args, "");
  cmd->callback([o] {
    Duration ttl = ParseDurationFlag("--ttl", o->ttl);
    auto db = openDB(o->data);
    std::string token = identity::RandHex(16);
    db->CreateToken(identity::HashToken(token), expiryAfter(ttl));
    WriteStdout(token + "\n");
  });
}

void AddRevoke(CLI::App& root) {
  struct Opts {
    std::string data;
    std::vector<std::string> args;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = root.add_subcommand("revoke", "❌ revoke a device (its bearer dies immediately)");
  AddDataFlag(*cmd, o->data);
  AddArgs(*cmd, o->args, "<device>");
  cmd->callback([o] {
    CheckArgs(o->args, 1);
    const std::string& device = o->args[0];
    auto db = openDB(o->data);
    db->Revoke(device);
    WriteStdout("revoked " + device + "\n");
  });
}

}  // namespace tarvex::cmd
