// tarvex-hub: the hub server and its administration commands.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace {

using tarvex::cmd::kVersion;

// Shows each command's arguments in its usage line the way the command names them
// ("<device> <share>"), where the parser would show its placeholder for the collected list.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    // An empty argument description leaves a trailing blank before the line end.
    while (usage.size() >= 2 && usage[usage.size() - 2] == ' ') usage.erase(usage.size() - 2, 1);
    return usage;
  }
  std::string make_option_usage(const CLI::Option* opt) const override {
    if (opt->get_positional() && opt->get_group().empty()) return opt->get_description();
    return CLI::Formatter::make_option_usage(opt);
  }
};

bool isGroup(const CLI::App* app) {
  return !app->get_subcommands([](const CLI::App*) { return true; }).empty();
}

// The innermost command the parser selected (the root when none was).
CLI::App* selected(CLI::App& root) {
  CLI::App* app = &root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

std::string commandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Rewords the parser's complaint about arguments nobody took: an unknown command under a group,
// or an unknown flag.
std::string extrasMessage(CLI::App& root, const CLI::ExtrasError& e) {
  for (CLI::App* app = selected(root); app != nullptr; app = app->get_parent()) {
    std::vector<std::string> left = app->remaining();
    if (left.empty()) continue;
    const std::string& first = left.front();
    if (first.size() > 1 && first[0] == '-') {
      return "unknown flag " + tarvex::Quote(first) + " for " + tarvex::Quote(commandPath(app));
    }
    if (isGroup(app)) {
      return "unknown command " + tarvex::Quote(first) + " for " + tarvex::Quote(commandPath(app));
    }
    break;
  }
  return e.what();
}

void addVersion(CLI::App& root) {
  auto* cmd = root.add_subcommand("version", "print version");
  auto args = std::make_shared<std::vector<std::string>>();
  tarvex::cmd::AddArgs(*cmd, *args, "");
  cmd->callback([args] { tarvex::cmd::WriteStdout(std::string("tarvex-hub ") + kVersion + "\n"); });
}

// help [command...]: the help of the named command, or of the root.
void addHelp(CLI::App& root) {
  auto* cmd = root.add_subcommand("help", "help about any command");
  auto topic = std::make_shared<std::vector<std::string>>();
  tarvex::cmd::AddArgs(*cmd, *topic, "[command...]");
  cmd->callback([&root, topic] {
    CLI::App* app = &root;
    for (const std::string& name : *topic) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->check_name(name)) next = sub;
      }
      if (next == nullptr) {
        throw tarvex::Error("unknown help topic " + tarvex::Quote(name) + " for " +
                            tarvex::Quote(commandPath(app)));
      }
      app = next;
    }
    // Straight to the formatter: App::help would follow the parsed "help" command itself.
    std::cout << app->get_formatter()->make_help(app, commandPath(app), CLI::AppFormatMode::Normal);
  });
}

int run(int argc, char** argv) {
  CLI::App root("🛰️  tarvex hub server", "tarvex-hub");
  root.formatter(std::make_shared<Formatter>());
  root.require_subcommand(0, 1);
  // Values of a flag given twice: the last one counts.
  root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Subcommands in the order the help lists them; help comes last.
  addVersion(root);
  tarvex::cmd::AddServe(root);
  tarvex::cmd::AddToken(root);
  tarvex::cmd::AddReadonly(root);
  tarvex::cmd::AddRevoke(root);
  tarvex::cmd::AddMember(root);
  tarvex::cmd::AddPrincipal(root);
  tarvex::cmd::AddGC(root);
  tarvex::cmd::AddBackup(root);
  tarvex::cmd::AddDevice(root);
  tarvex::cmd::AddFsck(root);
  tarvex::cmd::AddShare(root);
  addHelp(root);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help();
    return 0;
  } catch (const CLI::ExtrasError& e) {
    std::cerr << "error: " << extrasMessage(root, e) << "\n";
    return 1;
  }
  // A group, or the root, called without a command shows what it offers.
  CLI::App* app = selected(root);
  if (isGroup(app)) std::cout << root.help();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
