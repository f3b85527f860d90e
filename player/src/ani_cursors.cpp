/*
 * Finds loose cursor files, decodes them into frames and puts the frame that is due on the SDL
 * pointer. Loading is a chain: the directory search yields sorted paths, each path yields a slot
 * number and a cursor, and the table keys the cursors by slot. From then on the World is the
 * shared state, holding the table, the current id and the script's pending requests. SDL video has
 * to be up before loading, which makes the native cursors, and the start cursor is chosen after
 * it, since the choice looks slots up in the table.
 */
#include "ani_cursors.hpp"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>

#include "base_path.hpp"
#include "utils/ani.hpp"
#include "utils/letterbox.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

constexpr const char* kTarget = "velk::app";

// Owns the SDL cursor handle: the last shared_ptr to let go frees it.
struct SdlCursor final : NativeCursor {
  explicit SdlCursor(SDL_Cursor* c) : cursor(c) {}
  ~SdlCursor() override { SDL_FreeCursor(cursor); }
  SDL_Cursor* cursor;
};

// The slot number of a cursor file's stem ("cursor12" -> 12), or nothing.
std::optional<std::uint32_t> cursor_slot(const std::filesystem::path& path) {
  // The whole stem must be letters or underscores followed by digits, so "cursor-1" and "cursor1b"
  // have no slot. Leading zeros are dropped: "cursor007" is slot 7.
  static const std::regex kStem("^([a-zA-Z_]+)(\\d+)$");
  std::string stem = path.stem().string();
  std::smatch match;
  if (!std::regex_match(stem, match, kStem)) return std::nullopt;
  std::uint64_t slot = 0;
  for (char c : match[2].str()) {
    slot = slot * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so the 64-bit sum cannot wrap however long the number is;
    // "cursor4294967296" is one past the limit and gets no slot.
    if (slot > 0xFFFFFFFFull) return std::nullopt;
  }
  return std::uint32_t(slot);
}

// One cursor file: its frames as images and native cursors, or nothing (logged).
std::shared_ptr<AniCursor> load_cursor_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VELK_ERROR(kTarget, "Failed to open cursor : {}", path.string());
    return nullptr;
  }
  std::vector<std::uint8_t> bytes;
  in.seekg(0, std::ios::end);
  // A failed tellg gives -1, which counts as 0 here instead of turning into a huge unsigned size.
  auto size = std::uint64_t(std::max<std::streamoff>(in.tellg(), 0));
  if (size > kMaxAniFileBytes) {
    VELK_WARN(kTarget, "skipping cursor file {}: {} bytes is too large", path.string(), size);
    return nullptr;
  }
  bytes.resize(size);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  auto parsed = parse_ani(bytes);
  if (!parsed) {
    // Malformed files are skipped; say why so an author can find the fault.
    VELK_WARN(kTarget, "skipping malformed cursor file {}: {}", path.string(), parsed.error().describe());
    return nullptr;
  }
  if (parsed->frames.empty()) {
    VELK_WARN(kTarget, "skipping cursor file {}: it has no frames", path.string());
    return nullptr;
  }
  auto cursor = std::make_shared<AniCursor>();
  cursor->header = parsed->header;
  // One frame that cannot be decoded drops the whole cursor, so a partial animation never reaches
  // the table.
  for (const auto& frame : parsed->frames) {
    auto image = AniCursor::build_frames(frame);
    if (!image) {
      VELK_ERROR(kTarget, "{}", image.error().display());
      VELK_ERROR(kTarget, "Failed to load icon : {}", path.string());
      return nullptr;
    }
    // The surface borrows the pixels of image->rgba without copying them, so it is freed before
    // the image is moved away. The pitch is 4 bytes a pixel: 128 for a width of 32.
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormatFrom(image->rgba.data(), int(image->width), int(image->height), 32,
                                           int(image->width * 4), SDL_PIXELFORMAT_RGBA32);
    SDL_Cursor* native =
        surface ? SDL_CreateColorCursor(surface, image->hotspot_x, image->hotspot_y) : nullptr;
    if (surface) SDL_FreeSurface(surface);
    // Video drivers without cursor support (offscreen) return null: the
    // frame stays, only nothing is shown for it.
    cursor->native.push_back(native ? std::make_shared<SdlCursor>(native) : nullptr);
    cursor->images.push_back(std::move(*image));
  }
  return cursor;
}

}  // namespace

// A root that cannot be resolved or listed is passed over, so one bad folder does not end the
// search.
std::vector<std::filesystem::path> find_loose_ani_cursors(const EnvSwitches& env) {
  std::vector<std::filesystem::path> roots;
  if (!env.hcb_root.empty()) roots.emplace_back(env.hcb_root);
  roots.push_back(app_base_path());
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) roots.push_back(cwd);
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) roots.push_back(exe.parent_path());

  std::set<std::string> seen_roots, seen_paths;
  std::vector<std::filesystem::path> searched, found;
  for (const auto& root : roots) {
    if (!seen_roots.insert(root.string()).second) continue;
    // Noted before the listing is tried, so the warning below also names roots that could not be
    // opened.
    searched.push_back(root);
    std::error_code list_ec;
    std::filesystem::directory_iterator it(root.empty() ? std::filesystem::path(".") : root, list_ec);
    if (list_ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(list_ec)) {
      if (list_ec) break;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      std::string name = it->path().filename().string();
      // The lower-case copy serves the name test only; the path keeps the spelling on disk, which
      // a case-sensitive file system needs.
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      if (!lower.starts_with("cursor") || !lower.ends_with(".ani")) continue;
      std::filesystem::path path = root / name;
      // Differently spelled roots can still give the same path: "/game" and "/game/" both lead to
      // "/game/cursor1.ani".
      if (seen_paths.insert(path.string()).second) found.push_back(path);
    }
  }
  // Directory order is unspecified; sorting makes the result repeatable and settles which file
  // wins a slot in load_ani_cursor_table.
  std::sort(found.begin(), found.end());
  if (!found.empty()) {
    VELK_INFO("velk::utils::file", "found {} loose ANI cursor file(s)", found.size());
    for (const auto& path : found) VELK_INFO("velk::utils::file", "found ANI cursor: {}", path.string());
  } else {
    std::string joined;
    for (const auto& root : searched) joined += (joined.empty() ? "" : ", ") + root.string();
    VELK_WARN("velk::utils::file", "no loose ANI cursor files found; searched roots: {}", joined);
  }
  return found;
}

AniCursorTable load_ani_cursor_table(const EnvSwitches& env) {
  AniCursorTable table;
  for (const auto& path : find_loose_ani_cursors(env)) {
    const std::optional<std::uint32_t> slot = cursor_slot(path);
    if (!slot) continue;
    std::shared_ptr<AniCursor> cursor = load_cursor_file(path);
    if (!cursor) continue;
    VELK_INFO(kTarget, "loaded ANI cursor slot {} from {}", *slot, path.string());
    cursor->restart(AniCursor::Clock::now());
    // When two files share a slot, the later path replaces the earlier: in one folder
    // "cursor01.ani" sorts before "cursor1.ani", so the latter stays in slot 1.
    table[*slot] = std::move(cursor);
  }
  VELK_INFO(kTarget, "ANI cursor table size: {}", table.size());
  return table;
}

// Id 0 counts as no restored cursor. The caller holds the World's write lock, and must clear old
// requests before this call, not after, or the arrow request made here is lost.
void choose_start_cursor(World& world) {
  std::uint32_t id = world.current_cursor_id;
  if (id != 0 && world.ani_cursors.count(id)) {
    // a restored cursor stays as it is
  } else if (auto it = world.ani_cursors.find(1); it != world.ani_cursors.end()) {
    world.current_cursor_id = 1;
    // Restarted again so that the animation begins when it is first shown, not when its file was
    // loaded.
    it->second->restart(AniCursor::Clock::now());
  } else {
    world.current_cursor_id = 0;
    world.cursor_icon_request = 0;
  }
}

// Copies what it needs under the lock and makes the SDL calls without it. The shared_ptr copy
// keeps the native cursor alive meanwhile.
void apply_cursor(SharedWorld& shared, SDL_Window* window, std::uint32_t virtual_width,
                  std::uint32_t virtual_height) {
  std::shared_ptr<NativeCursor> frame;
  bool has_entry = false;
  std::uint8_t icon_request, visible_request;
  CursorWarpRequest warp;
  {
    auto world = shared.write();
    auto it = world->ani_cursors.find(world->current_cursor_id);
    if (it != world->ani_cursors.end()) {
      has_entry = true;
      frame = it->second->native[it->second->current_frame(AniCursor::Clock::now())];
    }
    icon_request = world->cursor_icon_request;
    visible_request = world->cursor_visible_request;
    warp = world->cursor_warp_request;
  }
  // Without a window the requests stay pending for a later call.
  if (window == nullptr) return;
  if (has_entry) {
    // A loaded cursor takes precedence over an arrow request. If its frame has no native cursor,
    // SDL keeps the one it had.
    if (auto* sdl = static_cast<SdlCursor*>(frame.get())) SDL_SetCursor(sdl->cursor);
  } else if (icon_request == 0) {
    // Made on the first arrow request and reused by later calls.
    static SDL_Cursor* arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    if (arrow) SDL_SetCursor(arrow);
  }
  // 1 shows the pointer and 0 hides it; other values leave it as it is.
  if (visible_request == 0 || visible_request == 1)
    SDL_ShowCursor(visible_request == 1 ? SDL_ENABLE : SDL_DISABLE);
  if (warp.pending) {
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    const auto W = std::uint32_t(std::max(pw, 0)), H = std::uint32_t(std::max(ph, 0));
    const Letterbox box = Letterbox::fit(W, H, virtual_width, virtual_height);
    // Targets outside the virtual screen land on its edge pixels. Adding 0.5 aims at a pixel's
    // middle, so rounding after scaling does not slip to its neighbour's side.
    double x = std::clamp<double>(warp.x, 0, box.vw - 1), y = std::clamp<double>(warp.y, 0, box.vh - 1);
    double px = box.window_x(x + 0.5), py = box.window_y(y + 0.5);
    // SDL warps in window coordinates; convert from physical pixels.
    int lw = 0, lh = 0;
    SDL_GetWindowSize(window, &lw, &lh);
    // With a window 800 units wide and 1600 pixels across, the ratio is 0.5 and pixel 400 becomes
    // unit 200. A zero pixel width would divide by zero, hence the 1.0.
    double ratio = W > 0 ? double(lw) / double(W) : 1.0;
    SDL_WarpMouseInWindow(window, int(std::lround(px * ratio)), int(std::lround(py * ratio)));
  }
  // Each request acts once; a warp left pending would pull the pointer back on every frame.
  auto world = shared.write();
  world->cursor_warp_request.pending = 0;
  world->cursor_visible_request = World::kCursorNoVisibleRequest;
  world->cursor_icon_request = World::kCursorNoIconRequest;
}

}  // namespace velk
