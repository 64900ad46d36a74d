// readonly, member set|rm|list and principal: editing who may do what on a share.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/hub/meta/db.h"

namespace tarvex::cmd {
namespace {

// The shared_ptr is copied into the callback lambda, so the option storage outlives the
// registration function. flag is bound to --reshare or --rw, depending on the command.
struct Opts {
  std::string data;
  bool flag = false;  // --rw, --reshare
  std::string name;   // --name
  std::vector<std::string> args;
};

void addMemberSet(CLI::App& member) {
  auto o = std::make_shared<Opts>();
  auto* cmd = member.add_subcommand(
      "set", "grant/update a principal's role on a share (flips the share to explicit ACLs)");
  AddDataFlag(*cmd, o->data);
  cmd->add_flag("--reshare", o->flag, "allow this member to delegate (the +s bit)");
  AddArgs(*cmd, o->args, "<share> <principal> <viewer|editor|admin|owner>");
  cmd->callback([o] {
    // The arguments are share, principal and role. An unknown role name makes ParseRole return
    // nothing, and the command fails before the database is opened.
    CheckArgs(o->args, 3);
    const std::string& share = o->args[0];
    const std::string& principal = o->args[1];
    const std::string& role = o->args[2];
    std::optional<int> level = meta::ParseRole(role);
    if (!level) throw Error("unknown role " + Quote(role) + " (want viewer|editor|admin|owner)");
    auto db = openDB(o->data);
    // o->flag is the --reshare value, passed as the member's delegation bit.
    db->SetMember(share, principal, *level, o->flag);
    WriteStdout(principal + " is now " + role + " on " + share +
                " (share now uses explicit ACLs)\n");
  });
}

void addMemberRm(CLI::App& member) {
  auto o = std::make_shared<Opts>();
  auto* cmd = member.add_subcommand("rm", "revoke a principal's role on a share");
  AddDataFlag(*cmd, o->data);
  AddArgs(*cmd, o->args, "<share> <principal>");
  cmd->callback([o] {
    CheckArgs(o->args, 2);
    const std::string& share = o->args[0];
    const std::string& principal = o->args[1];
    auto db = openDB(o->data);
    // The arguments are share and principal, in that order.
    db->RemoveMember(share, principal);
    WriteStdout("removed " + principal + " from " + share + "\n");
  });
}

void addMemberList(CLI::App& member) {
  auto o = std::make_shared<Opts>();
  auto* cmd = member.add_subcommand("list", "list a share's role grants");
  AddDataFlag(*cmd, o->data);
  AddArgs(*cmd, o->args, "<share>");
  cmd->callback([o] {
    CheckArgs(o->args, 1);
    const std::string& share = o->args[0];
    auto db = openDB(o->data);
    std::vector<meta::Member> members = db->Members(share);
    // An empty member list is printed as the legacy-share message and is not treated as an error.
    if (members.empty()) {
      WriteStdout(share + " is a legacy share (every device is an implicit owner)\n");
      return;
    }
    std::ostringstream out;
    for (const meta::Member& m : members) {
      // Each row has the principal padded by PadRight to width 20, then the role name, then " +s"
      // when the member may reshare.
      out << PadRight(m.principal, 20) << ' ' << meta::RoleName(m.role)
          << (m.can_reshare ? " +s" : "") << '\n';
    }
    WriteStdout(out.str());
  });
}

}  // namespace

void AddReadonly(CLI::App& root) {
  auto o = std::make_shared<Opts>();
  auto* cmd =
      root.add_subcommand("readonly", "🔒 make a device read-only on a share (--rw to restore)");
  AddDataFlag(*cmd, o->data);
  cmd->add_flag("--rw", o->flag, "restore read-write instead");
  AddArgs(*cmd, o->args, "<device> <share>");
  cmd->callback([o] {
    CheckArgs(o->args, 2);
    const std::string& device = o->args[0];
    const std::string& share = o->args[1];
    auto db = openDB(o->data);
    // Without --rw, flag is false, so SetWritable receives false and the device becomes read-only.
    // With --rw it receives true.
    db->SetWritable(device, share, o->flag);
    WriteStdout("device " + device + " is now " + (o->flag ? "read-write" : "read-only") + " on " +
                share + "\n");
  });
}

void AddMember(CLI::App& root) {
  auto* member = root.add_subcommand("member", "👥 manage per-share roles (M8a)");
  // member runs with no subcommand or with at most one of set, rm and list.
  member->require_subcommand(0, 1);
  addMemberSet(*member);
  addMemberRm(*member);
  addMemberList(*member);
}

void AddPrincipal(CLI::App& root) {
  auto o = std::make_shared<Opts>();
  auto* cmd = root.add_subcommand(
      "principal", "🪪 assign a device to a principal (creates the principal if new)");
  AddDataFlag(*cmd, o->data);
  cmd->add_option("--name", o->name, "human name for the principal (defaults to its id)");
  AddArgs(*cmd, o->args, "<device> <principal>");
  cmd->callback([o] {
    CheckArgs(o->args, 2);
    const std::string& device = o->args[0];
    const std::string& principal = o->args[1];
    auto db = openDB(o->data);
    // Without --name, the principal's id doubles as its name. EnsurePrincipal runs before
    // SetDevicePrincipal, so the principal exists before the device is pointed at it.
    db->EnsurePrincipal(principal, o->name.empty() ? principal : o->name, NowUnix());
    db->SetDevicePrincipal(device, principal);
    WriteStdout("device " + device + " now belongs to principal " + principal + "\n");
  });
}

}  // namespace tarvex::cmd
