// vorlu-diagd: a diagnostics server that simulates a printer's tests through the real library.
#include "catalog.h"
#include "engine.h"

#include "../common/cli.h"
#include "../common/toolsupport.h"

#include <CLI/CLI.hpp>
#include <narvo/connector.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <pthread.h>

namespace {

using toolsupport::kUsage;

void Print(const std::string& line) {
  const std::string text = toolsupport::ClockTime() + " " + toolsupport::OneLine(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Diagnostics server that simulates a printer's tests. Serves on "
               "$NARVO_SOCKET_DIR/VORLU.sock (see the README for the socket directory), logs "
               "every call and event, and stops on SIGINT or SIGTERM.",
               "vorlu-diagd"};
  std::string catalogFile;
  bool list = false;
  app.add_option("--catalog", catalogFile, "JSON file of simulated tests (default: built in)")
      ->type_name("FILE");
  app.add_flag("--list", list, "print the catalog and exit");
  app.set_version_flag("--version", std::string("vorlu-diagd ") + VORLU_VERSION,
                       "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    toolsupport::Complain("vorlu-diagd", toolsupport::UsageProblem(app, error));
    return kUsage;
  }

  diagd::Catalog catalog;
  try {
    catalog = catalogFile.empty() ? diagd::Catalog::BuiltIn() : diagd::Catalog::Load(catalogFile);
  } catch (const diagd::CatalogError& error) {
    std::cerr << "vorlu-diagd: bad catalog: " << error.what() << "\n";
    return 1;
  }
  if (list) {
    for (const auto& test : catalog.Tests()) std::cout << diagd::Describe(test) << "\n";
    return 0;
  }

  // Every thread started from here on, the runtime's too, inherits the blocked signals; this
  // thread alone takes them, with sigwait.
  sigset_t stopSignals = toolsupport::BlockStopSignals();

  const std::string socket = toolsupport::ServerSocket();
  std::shared_ptr<diagd::Engine> engine = diagd::Engine::Make(std::move(catalog), Print);
  engine->Serve();
  // The runtime tells whether the registration serves: a second server of the name, a socket
  // directory it does not trust or a socket it cannot make all leave it not serving.
  namespace narvo = zelk::proglibs::narvo;
  if (!narvo::IsServing(toolsupport::kServerName)) {
    std::cerr << "vorlu-diagd: cannot serve on " << socket << ": "
              << toolsupport::OneLine(narvo::LastRefusal(toolsupport::kServerName)) << "\n";
    return 1;
  }
  Print("serving " + std::to_string(engine->GetCatalog().Tests().size()) + " tests on " + socket);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  Print(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  engine->Shutdown();
  // Let the clients hear how their tests ended before their connections close.
  engine->Drain(std::chrono::milliseconds(1000));
  engine->Withdraw();
  Print("stopped");
  return 0;
}
