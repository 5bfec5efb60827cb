// vorlu-diagd: a diagnostics server that simulates a printer's tests through the real library.
#include "catalog.h"
#include "engine.h"
#include "logwriter.h"

#include "../common/cli.h"
#include "../common/toolsupport.h"

#include <CLI/CLI.hpp>
#include <narvo/connector.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace {

using toolsupport::kUsage;

// Log lines that may wait for a slow reader of standard output; more are dropped and counted.
constexpr std::size_t kLogBacklog = 1 << 20;
constexpr std::chrono::seconds kLogLinger{2};

// Serves `catalog` until SIGINT or SIGTERM; the exit status.
int Serve(diagd::Catalog catalog) {
  // Every thread started from here on, the runtime's too, inherits the blocked signals; this
  // thread alone takes them, with sigwait.
  sigset_t stopSignals = toolsupport::BlockStopSignals();
  // The log goes out from a thread of its own: a reader that stops reading holds up no call.
  auto log = std::make_shared<diagd::LogWriter>(
      STDOUT_FILENO, kLogBacklog, [](const std::string& line) {
        return toolsupport::ClockTime() + " " + toolsupport::OneLine(line);
      });
  auto print = [log](const std::string& line) { log->Line(line); };

  const std::string socket = toolsupport::ServerSocket();
  std::shared_ptr<diagd::Engine> engine = diagd::Engine::Make(std::move(catalog), print);
  engine->Serve();
  // The runtime tells whether the registration serves: a second server of the name, a socket
  // directory it does not trust or a socket it cannot make all leave it not serving.
  namespace narvo = zelk::proglibs::narvo;
  if (!narvo::IsServing(toolsupport::kServerName)) {
    std::cerr << "vorlu-diagd: cannot serve on " << socket << ": "
              << toolsupport::OneLine(narvo::LastRefusal(toolsupport::kServerName)) << "\n";
    log->Finish(kLogLinger);
    return 1;
  }
  print("serving " + std::to_string(engine->GetCatalog().Tests().size()) + " tests on " + socket);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  print(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  engine->Shutdown();
  // Let the clients hear how their tests ended before their connections close.
  engine->Drain(std::chrono::milliseconds(1000));
  engine->Withdraw();
  print("stopped");
  log->Finish(kLogLinger);
  return 0;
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

  try {
    return Serve(std::move(catalog));
  } catch (const std::exception& error) {
    // A thread or memory that could not be had, as the server started, say.
    std::cerr << "vorlu-diagd: cannot serve: " << toolsupport::OneLine(error.what()) << "\n";
    return 1;
  }
}
