// tarvex-hub: the hub server and its administration commands.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "cmd/tarvex-hub/commands.h"
#include "internal/base/error.h"

int main(int argc, char** argv) {
  CLI::App root("🛰️  tarvex hub server", "tarvex-hub");
  root.require_subcommand(0, 1);
  root.fallthrough(false);

  auto* version = root.add_subcommand("version", "print version");
  version->allow_extras();
  version->callback([] { std::cout << "tarvex-hub " << tarvex::cmd::kVersion << "\n"; });

  try {
    root.parse(argc, argv);
    if (argc == 1) std::cout << root.help();
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
