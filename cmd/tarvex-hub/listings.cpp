// device ls and share ls: what a hub holds, as an aligned table or as JSON.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "internal/base/text.h"
#include "internal/hub/meta/db.h"
#include "pkg/proto/json.h"

namespace tarvex::cmd {
namespace {

// Options shared by one `ls` subcommand. Each group makes its own instance and the callback
// captures it through a shared_ptr, so it outlives AddDevice and AddShare.
struct Opts {
  std::string data;
  bool json = false;
  std::vector<std::string> args;
};

// The first n characters (code points) of s.
std::string cut(std::string_view s, size_t n) {
  // Walks s one code point at a time, moving i by the byte length DecodeRune reports, and returns
  // the byte prefix. For example, "héllo" with n = 2 takes 'h' (1 byte) and 'é' (2 bytes), so i =
  // 3 and "hé" comes back. A string shorter than n comes back whole.
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    size_t len;
    DecodeRune(s.substr(i), &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string when(int64_t unix_seconds) {
  // Zero or a negative time is shown as "never" rather than formatted as a date.
  return unix_seconds <= 0 ? "never" : FormatRFC3339(unix_seconds);
}

// Registers `ls` under the group and binds --data, --json and stray positional arguments into o.
// The command is returned so the caller can attach its own callback.
CLI::App* addLs(CLI::App& group, const std::shared_ptr<Opts>& o, const std::string& help) {
  auto* cmd = group.add_subcommand("ls", help);
  AddDataFlag(*cmd, o->data);
  cmd->add_flag("--json", o->json, "output as JSON");
  AddArgs(*cmd, o->args, "");
  return cmd;
}

std::string sharesText(const std::vector<meta::ShareStat>& shares) {
  std::ostringstream out;
  for (const meta::ShareStat& s : shares) {
    // Text columns have fixed widths; the head id is cut to 12 characters, while the JSON form
    // keeps it whole.
    out << PadRight(s.name, 30) << ' ' << PadRight(cut(s.head, 12), 12) << ' '
        << PadRight(s.acl_mode, 8) << " snaps=" << PadRight(std::to_string(s.snapshots), 4)
        << " members=" << PadRight(std::to_string(s.members), 3) << ' ' << when(s.updated_at)
        << '\n';
  }
  return out.str();
}

std::string sharesJson(const std::vector<meta::ShareStat>& shares) {
  proto::JsonWriter w(2);
  w.BeginArray();
  for (const meta::ShareStat& s : shares) {
    w.BeginObject();
    w.Key("name");
    w.String(s.name);
    w.Key("head");
    w.String(s.head);
    w.Key("acl_mode");
    w.String(s.acl_mode);
    w.Key("snapshots");
    w.Int(s.snapshots);
    w.Key("members");
    w.Int(s.members);
    w.Key("updated_at");
    w.Int(s.updated_at);
    w.EndObject();
  }
  w.EndArray();
  // The trailing newline makes the output end with a line break, as the text form does.
  return w.Take() + "\n";
}

std::string devicesText(const std::vector<meta::DeviceRow>& devices) {
  std::ostringstream out;
  for (const meta::DeviceRow& d : devices) {
    // A device id is cut to 12 characters like a share head, and revoked devices get a marker
    // after the last-seen time.
    out << PadRight(cut(d.id, 12), 12) << ' ' << PadRight(d.name, 20) << ' '
        << PadRight(d.principal, 20) << ' ' << when(d.last_seen) << (d.revoked ? " [revoked]" : "")
        << '\n';
  }
  return out.str();
}

std::string devicesJson(const std::vector<meta::DeviceRow>& devices) {
  proto::JsonWriter w(2);
  w.BeginArray();
  for (const meta::DeviceRow& d : devices) {
    w.BeginObject();
    w.Key("id");
    w.String(d.id);
    w.Key("name");
    w.String(d.name);
    w.Key("principal");
    w.String(d.principal);
    w.Key("last_seen");
    w.Int(d.last_seen);
    w.Key("revoked");
    w.Bool(d.revoked);
    w.EndObject();
  }
  w.EndArray();
  return w.Take() + "\n";
}

}  // namespace

void AddDevice(CLI::App& root) {
  auto* group = root.add_subcommand("device", "🖥️  manage devices");
  // The group takes no subcommand or at most one. With none, main prints help.
  group->require_subcommand(0, 1);
  auto o = std::make_shared<Opts>();
  // The database is opened only when `ls` actually runs, not when the command is registered.
  addLs(*group, o, "list enrolled devices")->callback([o] {
    auto db = openDB(o->data);
    std::vector<meta::DeviceRow> devices = db->Devices();
    WriteStdout(o->json ? devicesJson(devices) : devicesText(devices));
  });
}

void AddShare(CLI::App& root) {
  auto* group = root.add_subcommand("share", "🗂️  inspect shares");
  group->require_subcommand(0, 1);
  auto o = std::make_shared<Opts>();
  addLs(*group, o, "list shares")->callback([o] {
    auto db = openDB(o->data);
    std::vector<meta::ShareStat> shares = db->ShareStats();
    WriteStdout(o->json ? sharesJson(shares) : sharesText(shares));
  });
}

}  // namespace tarvex::cmd
