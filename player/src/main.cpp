// velk's entry point.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

int main(int argc, char** argv) {
  CLI::App app{"velk: a player for JXT-engine visual-novel games", "velk"};
  app.set_version_flag("--version", "velk " VELK_VERSION);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
