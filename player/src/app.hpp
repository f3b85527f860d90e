// App: the application object. The start-up form (App::create, filled by main
// and with_vfs) holds the configuration, the script, its threads and the World;
// run() builds the windows and the VM worker and runs the frame loop on SDL's
// event queue until the window closes or the script's armed exit completes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_config.hpp"
#include "script/nls.hpp"
#include "script/parser.hpp"
#include "subsystem/orvik_scene.hpp"
#include "subsystem/resources/thread_manager.hpp"
#include "subsystem/world.hpp"
#include "utils/error.hpp"

namespace velk {

class App {
 public:
  // App::new: logging, the configuration line, the World.
  static App create(AppConfig config);
  // Opens the pack file system on the base directory.
  static Result<App> with_vfs(App app, Nls nls);

  // Builds, runs the frame loop and drops the running form. Returns the exit
  // status: 0 when the loop ended normally, 1 when it failed (the error is
  // printed as "Error: {:?}"), 101 when the windows could not be built.
  int run();

  AppConfig config;
  std::string title;
  std::optional<Parser> parser;  // the loaded script (none until main stores it)
  ThreadManager thread_manager;
  std::unique_ptr<World> world;
  std::shared_ptr<Scene> scene;
  std::uint32_t virtual_width = 0;
  std::uint32_t virtual_height = 0;
  // The save writer of the World, reachable while a stuck script step holds it.
  std::shared_ptr<const SaveFileWriter> save_writer;

 private:
  App() = default;
};

}  // namespace velk
