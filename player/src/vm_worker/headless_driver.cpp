/*
 * Opens a game directory on the real VM worker without a window and steps it by blocking commands.
 * Opening moves the parser and threads into the worker, so from then on the driver reaches the
 * script through the sender and shares the World under its lock. Destruction ends the worker and
 * waits for it.
 */
#include "vm_worker/headless_driver.hpp"

#include <algorithm>
#include <vector>

#include "host_api/native_fs.hpp"
#include "script/globals.hpp"

namespace velk {

namespace {

// `ext` must be lower case with its dot, since only the file's extension is lowered: "GAME.HCB"
// matches ".hcb". A directory that cannot be opened gives an empty list.
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& dir,
                                                        std::string_view ext) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string e = entry.path().extension().string();
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (entry.is_regular_file(ec) && e == ext) out.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the caller's choice repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::filesystem::path> find_script_file(const std::filesystem::path& game_dir) {
  // Extension outranks name: with a.hcb and z.bch the result is z.bch.
  for (std::string_view ext : {".bch", ".hcb"}) {
    auto found = files_with_extension(game_dir, ext);
    if (!found.empty()) return found.front();
  }
  return fail(ErrorKind::NotFound, "No hcb/bch file found in the game directory: {}", game_dir.string());
}

Result<std::unique_ptr<HeadlessVm>> HeadlessVm::open(const std::filesystem::path& game_dir,
                                                     HeadlessOptions options) {
  std::filesystem::path script = VELK_TRY(find_script_file(game_dir));
  Parser parser = VELK_TRY(Parser::open(script, options.nls));

  auto world = std::make_unique<World>();
  world->nls = parser.nls();
  auto fs = std::make_shared<NativeFs>(game_dir);
  world->vfs = VELK_TRY(Vfs::load_packs(fs, parser.nls()));
  world->save_manager.storage = fs;

  // The global counts and the entry point must be read before the parser is moved into the worker
  // below.
  Globals::instance().init(parser.non_volatile_global_count(), parser.volatile_global_count());
  ThreadManager threads;
  threads.start_thread(0, parser.entry_point());

  SharedWorld shared(std::move(world));
  VmWorker worker = VELK_TRY(spawn_vm_worker(shared, std::move(parser), std::move(threads)));
  return std::unique_ptr<HeadlessVm>(new HeadlessVm(std::move(shared), std::move(worker), options));
}

HeadlessVm::~HeadlessVm() {
  // Copied first, because the reset destroys the VmWorker that holds it.
  std::shared_future<void> finished = worker_->finished;
  worker_.reset();  // drops the sender: the worker finishes its queue and ends
  finished.wait();
}

bool HeadlessVm::tick(std::uint64_t ms) {
  if (options_.tick_timers) {
    // The write lock ends with this call. Holding it while waiting for the reply would deadlock,
    // as the worker needs it for the step.
    world_.with_write([&](World& w) { w.timer_manager.tick(ms); });
  }
  return worker_->sender.tick_with_reply(ms).has_value();
}

bool HeadlessVm::dissolve_done() { return worker_->sender.dissolve_done_with_reply(); }

}  // namespace velk
