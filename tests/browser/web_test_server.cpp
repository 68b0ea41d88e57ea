// The agent's local web server alone, on 127.0.0.1, for the browser tests and the
// benchmark:
//
//   web_test_server [--port N] [--config PATH] [--mode-file PATH] [--until stdin|killed]
//
// Prints "listening on PORT" once bound. The connection mode follows the mode file
// ("online" or anything else for autonomous), read every 100 ms. By default it runs
// until its standard input closes, so it never outlives the process that started it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "log/log.hpp"
#include "parts/cc/cc_global.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "web_server/web_server.hpp"

namespace {
using namespace quillon;

Task<void> follow_mode_file(std::string path, parts::cc::ModeCell mode) {
  for (;;) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    const auto wanted = text == "online" ? parts::cc::ConnectionMode::Online : parts::cc::ConnectionMode::Autonomous;
    if (co_await mode->get() != wanted) co_await mode->set(wanted);
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
  }
}
}  // namespace

int main(int argc, char** argv) {
  web_server::WebServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  std::string mode_file;
  bool until_killed = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (key == "--config") {
      options.config_path = value;
    } else if (key == "--mode-file") {
      mode_file = value;
    } else if (key == "--until") {
      until_killed = value == "killed";
    } else {
      std::cerr << "unknown option " << key << "\n";
      return 2;
    }
  }

  log::install();
  runtime::Runtime rt;
  auto mode = parts::cc::make_mode_cell();
  web_server::WebServer server(mode, options);
  auto port = server.bind(rt.executor());
  if (!port) {
    std::cerr << "cannot listen: " << port.error() << "\n";
    return 1;
  }
  runtime::spawn(rt.executor(), server.start(), "quillon::web_server");
  if (!mode_file.empty()) runtime::spawn(rt.executor(), follow_mode_file(mode_file, mode));
  std::printf("listening on %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);

  if (until_killed) {
    for (;;) ::pause();
  }
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::_Exit(0);
}
