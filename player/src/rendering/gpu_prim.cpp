/*
 * Turns the scene into quads and draw commands, then decides how little must be redrawn.
 * prepare_frame walks the main tree, adds the dissolve mask quad and then the custom root's tree,
 * with this object serving the walk as its texture host, and uploads the vertices only if they
 * differ from the last frame's. draw_range later replays a range of those commands, so it must
 * follow prepare_frame and, when a command samples the previous frame, capture_prev_frame.
 * vertex_serial_ and texture_epoch_ stand in for buffer and texture contents: matches_drawn,
 * stable_prefix and kept_prefix compare them with what mark_drawn and keep_prefix recorded.
 */
#include "rendering/gpu_prim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace.hpp"
#include "utils/logger.hpp"

namespace velk::rendering {

namespace {

constexpr std::uint32_t kInitialVertexCapacity = 6144;

[[noreturn]] void broken_invariant(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

CpuImage white_pixel() {
  CpuImage image;
  image.width = 1;
  image.height = 1;
  image.pixels = {255, 255, 255, 255};
  return image;
}

// Both ends of the id range count. The answer is applied only when a texture is created; a rewrite
// of its pixels in ensure_graph_texture leaves the filter as it was.
bool uses_nearest(std::uint16_t id, const GraphBuff& graph) {
  return (id >= kTextGraphFirst && id <= kTextGraphLast) || graph.kind == kGraphFileMask1;
}

}  // namespace

GpuPrimRenderer::GpuPrimRenderer(std::shared_ptr<const render::GpuContext> gpu, std::uint32_t virtual_width,
                                 std::uint32_t virtual_height)
    : gpu_(std::move(gpu)),
      virtual_width_(virtual_width),
      virtual_height_(virtual_height),
      collector_(virtual_width, virtual_height) {
  // Stored linear: the sample is 1 either way, without an sRGB decode per fragment.
  white_texture_ =
      render::GpuTexture::create(*gpu_, white_pixel(), "white_1x1", render::TextureFormat::Rgba8Unorm, false);
  // Allocated without data: uploaded_vertices_ starts empty too, so the first frame with any
  // vertex differs from it and is written. 6144 vertices hold 1024 quads of six.
  vertex_buffer_ = render::GpuBuffer::vertices(
      render::VertexLayout::Sprite, std::size_t{kInitialVertexCapacity} * sizeof(SpriteVertex), nullptr);
  vertex_capacity_ = kInitialVertexCapacity;
  hud_tiles_.reserve(256);
  scratch_ids_.reserve(256);
}

// [SECTION] frame steps

void GpuPrimRenderer::set_dissolve_snapshot(const MotionManager& scene, std::vector<std::uint8_t> pixels,
                                            std::uint32_t width, std::uint32_t height) {
  // The product is taken in size_t from its first factor, so large sizes do not wrap at 32 bits. A
  // 1280 x 720 snapshot needs 3,686,400 bytes; with fewer, the snapshot stored before stays in
  // place.
  if (pixels.size() < std::size_t{width} * height * 4) return;
  CpuImage snapshot;
  snapshot.width = width;
  snapshot.height = height;
  snapshot.pixels = std::move(pixels);
  mask_dissolve_.set_snapshot(std::move(snapshot), scene.dissolve.serial);
}

// Copies the scene's snow into member arrays, because the returned spans point at them; they hold
// good until the next call. args[0] is the instance's index and the other slots come from params
// at the same index. A stopped instance gets fresh args but keeps its former flake spans, so
// `running` has to be read first.
std::span<const SnowDrawSource> GpuPrimRenderer::snow_from(const MotionManager& scene) {
  for (std::size_t id = 0; id < snow_sources_.size(); ++id) {
    const SnowInstance& from = scene.snow[id];
    SnowDrawSource& to = snow_sources_[id];
    to.running = from.running != 0;
    to.args[0] = static_cast<std::int32_t>(id);
    for (std::size_t i = 1; i < to.args.size(); ++i) to.args[i] = from.params.at(i);
    if (!to.running) continue;
    // Bounds every index below by the 1024 slots of the member arrays: a count of -5 gives 0
    // flakes, 3000 gives 1024.
    const std::size_t n =
        static_cast<std::size_t>(std::clamp<std::int32_t>(from.params.flake_count, 0, 1024));
    for (std::size_t k = 0; k < n; ++k) {
      const velk::SnowFlake& f = from.flakes[k];
      snow_flakes_[id][k] = SnowFlake{f.x, f.y, f.period, f.var};
      // Saturates instead of wrapping: an order entry of 65536 would otherwise become 0 and name a
      // real flake, while 0xFFFF lies above every flake index.
      snow_order_[id][k] = static_cast<std::uint16_t>(std::min<std::uint64_t>(from.order[k], 0xFFFF));
    }
    to.flakes = std::span<const SnowFlake>(snow_flakes_[id].data(), n);
    to.order = std::span<const std::uint16_t>(snow_order_[id].data(), n);
  }
  return snow_sources_;
}

// The order of steps matters: stale textures go before the walk asks for them, the mask quad comes
// between the two trees, and the upload comes last, when the vertex list is complete.
void GpuPrimRenderer::prepare_frame(const MotionManager& scene, const SceneExtras& extras) {
  frame_ += 1;
  collector_.clear_needs_prev_frame();
  // The last frame's vertices are what the buffer holds: keep them to compare.
  std::swap(uploaded_vertices_, quads_.vertices());
  // After the swap quads_ holds the vertices of the frame before last, which must go before the
  // walk appends. The last drawn commands are not lost here, as mark_drawn took a copy of them.
  quads_.clear();

  const char* test_mode = std::getenv("JXT_TEST");
  hud_tiles_enabled_ = test_mode != nullptr && std::strcmp(test_mode, "1") == 0;
  hud_tiles_max_ = 0;
  if (hud_tiles_enabled_) {
    const char* text = std::getenv("VELK_HUD_PRIM_TILES_MAX");
    std::uint64_t value = env_number_value(text ? std::optional<std::string>(text) : std::nullopt, 128);
    // A limit of 0 is raised to 1, so an enabled list has room for at least one tile.
    hud_tiles_max_ = value == 0 ? 1 : static_cast<std::size_t>(value);
  }
  hud_tiles_.clear();

  // Must precede the walk: texture_for_graph looks only at the cache, and would still answer yes
  // for a graph the scene has unloaded.
  drop_stale_textures(scene.graphs);

  // A non-empty override replaces both of the scene's instances, and the copy in snow_from is then
  // skipped.
  const std::span<const SnowDrawSource> snow = extras.snow.empty() ? snow_from(scene) : extras.snow;
  PrimScene view{&scene.prims, &scene.colors, scene.graphs, snow,
                 V3dCamera{scene.v3d.x, scene.v3d.y, scene.v3d.z}};
  collector_.begin_pass();
  // The walk can call ensure_graph_texture through *this, so texture_epoch_ may rise while
  // commands are being collected.
  collector_.collect_tree(view, 0, *this, quads_);

  update_mask_texture(scene);
  // Taken after the mask quad, which therefore belongs to the first part. With 40 tree commands
  // and one for the mask, split_ is 41 and the custom root's commands start at index 41.
  split_ = quads_.draw_cmds().size();

  auto custom_root = static_cast<std::int16_t>(scene.prims.custom_root());
  // Root 0 is the main tree, already collected above; walking it again would draw it twice.
  if (custom_root != 0) {
    collector_.begin_pass();
    collector_.collect_tree(view, custom_root, *this, quads_);
  }
  upload_vertices();
}

void GpuPrimRenderer::drop_stale_textures(std::span<const GraphBuff> graphs) {
  for (auto it = textures_.begin(); it != textures_.end();) {
    bool stale = it->first >= graphs.size();
    if (!stale) {
      const GraphBuff& g = graphs[it->first];
      // An evicted graph has no CPU image but is still loaded, and its texture is then what
      // graph_size and the draws rely on, so it stays. A missing image without eviction means the
      // texture no longer stands for anything.
      stale = g.loaded == 0 || (!g.image.has_value() && g.evicted == 0);
    }
    if (stale) texture_epoch_ += 1;
    it = stale ? textures_.erase(it) : std::next(it);
  }
}

// Keeps the mask texture in step with the dissolve's revision and adds its quad. That quad has the
// same vertices on each step of a dissolve, so the rise of texture_epoch_ is what tells
// matches_drawn that the picture changed.
void GpuPrimRenderer::update_mask_texture(const MotionManager& scene) {
  mask_dissolve_.update(scene);
  const auto& image = mask_dissolve_.image();
  if (!image.has_value()) {
    if (mask_texture_ != nullptr) texture_epoch_ += 1;
    mask_texture_.reset();
    return;
  }
  if (mask_texture_ == nullptr || mask_revision_ != mask_dissolve_.revision()) {
    texture_epoch_ += 1;
    // Rewriting the existing texture is tried first; a new one is made only if there is none or
    // the write is refused.
    if (mask_texture_ == nullptr || !mask_texture_->write_pixels(*gpu_, *image)) {
      mask_texture_ = render::GpuTexture::create(*gpu_, *image, "dissolve_mask",
                                                 render::TextureFormat::Rgba8UnormSrgb, false);
    }
    mask_revision_ = mask_dissolve_.revision();
  }
  // Without a texture no mask command is emitted, which keeps the check in sampled_for from
  // aborting. The null test above makes the next frame try the creation again.
  if (mask_texture_ == nullptr) return;
  quads_.push_quad(Affine2{}, static_cast<float>(virtual_width_), static_cast<float>(virtual_height_),
                   TexRect{}, {1.0f, 1.0f, 1.0f, 1.0f}, QuadSource::DissolveMask, 0, 0);
}

void GpuPrimRenderer::upload_vertices() {
  const std::vector<SpriteVertex>& vertices = quads_.vertices();
  const std::size_t count = vertices.size();
  // (An empty list has no data to compare: memcmp must not see its null pointer.)
  bool rewrite = count != uploaded_vertices_.size() ||
                 (count != 0 &&
                  std::memcmp(vertices.data(), uploaded_vertices_.data(), count * sizeof(SpriteVertex)) != 0);
  if (count > vertex_capacity_) {
    // The larger buffer starts without contents, so it has to be written whatever the comparison
    // said.
    rewrite = true;
    std::uint64_t capacity = vertex_capacity_ == 0 ? 1 : vertex_capacity_;
    // Doubles until the list fits: 20000 vertices take 6144 through 12288 to 24576.
    while (capacity < count) {
      capacity *= 2;
      // From here another doubling would no longer fit the 32-bit vertex_capacity_, so the largest
      // 32-bit value is taken and the loop ends.
      if (capacity >= (std::uint64_t{1} << 31)) {
        capacity = 0xFFFFFFFFu;
        break;
      }
    }
    vertex_buffer_ =
        render::GpuBuffer::vertices(render::VertexLayout::Sprite, capacity * sizeof(SpriteVertex), nullptr);
    vertex_capacity_ = static_cast<std::uint32_t>(capacity);
    quads_.vertices().reserve(capacity);
  }
  // An unchanged scene uploads nothing.
  if (!rewrite) return;
  // data() is read afresh because the reserve above may have moved the storage. A scene that has
  // just become empty also arrives here, with zero bytes, and the serial still rises so that the
  // old picture is not kept.
  vertex_buffer_.orphan_and_write(quads_.vertices().data(), count * sizeof(SpriteVertex));
  vertex_serial_ += 1;
}

// Compares counters rather than contents, so a scene that changes and then changes back is drawn
// again. The drawn frame need not be the last one: as long as nothing rises in between, its
// picture still matches.
bool GpuPrimRenderer::matches_drawn() const {
  return drawn_.valid && !collector_.needs_prev_frame() && drawn_.vertex_serial == vertex_serial_ &&
         drawn_.texture_epoch == texture_epoch_ && drawn_.split == split_ &&
         drawn_.cmds == quads_.draw_cmds();
}

// Call after this frame's prepare_frame and before the next, while the counters and commands still
// describe what was drawn. The commands are copied because the next prepare_frame clears them.
void GpuPrimRenderer::mark_drawn() {
  drawn_.vertex_serial = vertex_serial_;
  drawn_.texture_epoch = texture_epoch_;
  drawn_.frame = frame_;
  drawn_.split = split_;
  drawn_.cmds.assign(quads_.draw_cmds().begin(), quads_.draw_cmds().end());
  drawn_.valid = true;
}

// What those two sources sample is not tracked by texture_written_by, so no prefix may reach them.
// Commands Graph, White, PrevFrame, Graph with split_ at 4 give 2.
std::size_t GpuPrimRenderer::prefix_limit() const {
  const auto& cmds = quads_.draw_cmds();
  const std::size_t end = std::min(split_, cmds.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (cmds[i].source == QuadSource::PrevFrame || cmds[i].source == QuadSource::DissolveMask) return i;
  }
  return end;
}

// Looks at the one texture the command uses, so an upload for another graph does not spoil a
// prefix. A texture written at epoch 7 is good for a picture of epoch 9; rewritten at 10, it is
// not. The white texture is made once in the constructor, so it qualifies at any epoch.
bool GpuPrimRenderer::texture_written_by(const DrawCmd& cmd, std::uint64_t epoch) const {
  if (cmd.source == QuadSource::White) return true;
  if (cmd.source != QuadSource::Graph) return false;
  auto it = textures_.find(cmd.graph_id);
  return it != textures_.end() && it->second.texture != nullptr && it->second.epoch <= epoch;
}

namespace {

// How many leading vertices of `a` and `b` are equal, up to `limit`.
std::size_t equal_vertices(std::span<const SpriteVertex> a, std::span<const SpriteVertex> b,
                           std::size_t limit) {
  limit = std::min({limit, a.size(), b.size()});
  // Whole blocks are compared first, then single vertices find the exact end. If vertex 100 is the
  // first to differ, one block passes, the second fails, and the last loop counts from 64 to 100.
  constexpr std::size_t kBlock = 64;
  std::size_t n = 0;
  while (n + kBlock <= limit && std::memcmp(a.data() + n, b.data() + n, kBlock * sizeof(SpriteVertex)) == 0) {
    n += kBlock;
  }
  while (n < limit && std::memcmp(a.data() + n, b.data() + n, sizeof(SpriteVertex)) == 0) ++n;
  return n;
}

// The pixel area of the quads of `vertices` (six vertices each).
double quad_area(std::span<const SpriteVertex> vertices) {
  double area = 0;
  for (std::size_t q = 0; q + 6 <= vertices.size(); q += 6) {
    // 1: left top, 0: left bottom, 5: right top.
    const SpriteVertex &lt = vertices[q + 1], &lb = vertices[q], &rt = vertices[q + 5];
    // The cross product of the top and left edges is the area even of a rotated quad: edges (10,
    // 0) and (0, 4) give 40. The absolute value keeps mirrored quads from subtracting.
    const double ax = rt.x - lt.x, ay = rt.y - lt.y, bx = lb.x - lt.x, by = lb.y - lt.y;
    area += std::fabs(ax * by - ay * bx);
  }
  return area;
}

}  // namespace

std::size_t GpuPrimRenderer::stable_prefix(std::size_t from) const {
  // uploaded_vertices_ reaches back one frame only, so the picture on hand must be from exactly
  // that frame.
  if (!drawn_.valid || drawn_.frame + 1 != frame_) return 0;
  const auto& cmds = quads_.draw_cmds();
  const std::size_t limit = std::min(prefix_limit(), drawn_.cmds.size());
  // Commands are matched first, then the run is cut back to those whose vertices are equal
  // throughout. With ends at 60, 120 and 180 and 130 equal vertices, two commands remain.
  std::size_t n = 0;
  while (n < limit && cmds[n] == drawn_.cmds[n] && texture_written_by(cmds[n], drawn_.texture_epoch)) ++n;
  // The last frame's vertices are those the buffer held before this frame's.
  const std::size_t same =
      equal_vertices(quads_.vertices(), uploaded_vertices_, n == 0 ? 0 : cmds[n - 1].end_vertex);
  while (n > 0 && cmds[n - 1].end_vertex > same) --n;
  if (n <= from) return 0;
  // After a cover the kept picture takes the place of the cover's copy or draw.
  if (from > 0) return n;
  const std::span<const SpriteVertex> drawn(quads_.vertices().data() + cmds[from].first_vertex,
                                            cmds[n - 1].end_vertex - cmds[from].first_vertex);
  // The measure is pixels drawn, not screen covered: on a 1280 x 720 screen the threshold is
  // 921,600, which four 640 x 360 quads reach even when stacked on one spot.
  const double screen = static_cast<double>(virtual_width_) * static_cast<double>(virtual_height_);
  return quad_area(drawn) >= screen ? n : 0;
}

// Takes its own copies, since quads_ is swapped and cleared each frame while this record may be
// compared many frames later. Vertices are kept from index 0, so the vertex ranges in the commands
// still fit. An n of 0 empties the record, and kept_prefix then answers 0.
void GpuPrimRenderer::keep_prefix(std::size_t n) {
  const auto& cmds = quads_.draw_cmds();
  n = std::min(n, cmds.size());
  prefix_.cmds.assign(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(n));
  const std::size_t vertex_end = n == 0 ? 0 : cmds[n - 1].end_vertex;
  prefix_.vertices.assign(quads_.vertices().begin(),
                          quads_.vertices().begin() + static_cast<std::ptrdiff_t>(vertex_end));
  prefix_.texture_epoch = texture_epoch_;
}

// All or nothing: one changed command, texture or vertex makes the kept picture useless, as it
// cannot be cut shorter. Unlike stable_prefix, it does not need the last frame to have been drawn.
std::size_t GpuPrimRenderer::kept_prefix() const {
  const std::size_t n = prefix_.cmds.size();
  if (n == 0 || n > prefix_limit()) return 0;
  const auto& cmds = quads_.draw_cmds();
  for (std::size_t i = 0; i < n; ++i) {
    if (!(cmds[i] == prefix_.cmds[i]) || !texture_written_by(cmds[i], prefix_.texture_epoch)) return 0;
  }
  const std::size_t vertex_end = prefix_.vertices.size();
  // equal_vertices stops at the shorter list, so a frame with fewer vertices than were kept fails
  // here too.
  if (equal_vertices(quads_.vertices(), prefix_.vertices, vertex_end) != vertex_end) return 0;
  return n;
}

// Needs the flag that prepare_frame's walk leaves in the collector, and must run before this frame
// is drawn over the target. The copy is released as soon as no sprite asks for it, and remade when
// the logical or the texture size changes.
void GpuPrimRenderer::capture_prev_frame(const render::RenderTarget& virtual_target) {
  if (!collector_.needs_prev_frame()) {
    prev_frame_.reset();
    return;
  }
  if (prev_frame_ == nullptr || prev_frame_->logical_width() != virtual_target.logical_width() ||
      prev_frame_->logical_height() != virtual_target.logical_height() ||
      prev_frame_->texture_width() != virtual_target.texture_width() ||
      prev_frame_->texture_height() != virtual_target.texture_height()) {
    prev_frame_ = render::RenderTarget::create(
        *gpu_, virtual_target.logical_width(), virtual_target.logical_height(),
        virtual_target.texture_width(), virtual_target.texture_height(), "velk prev frame");
  }
  if (prev_frame_ == nullptr) broken_invariant("prev frame allocated");
  prev_frame_->copy_from(virtual_target);
}

// Resolves a command's texture at draw time. A missing one aborts, because by then the walk should
// have emitted only commands whose texture exists.
GpuPrimRenderer::Sampled GpuPrimRenderer::sampled_for(const DrawCmd& cmd) const {
  const render::GpuTexture* texture = white_texture_.get();
  switch (cmd.source) {
    case QuadSource::Graph: {
      auto it = textures_.find(cmd.graph_id);
      if (it == textures_.end() || it->second.texture == nullptr) {
        broken_invariant("graph texture must be uploaded before use");
      }
      texture = it->second.texture.get();
      break;
    }
    case QuadSource::White:
      break;
    case QuadSource::DissolveMask:
      if (mask_texture_ == nullptr) broken_invariant("mask texture uploaded");
      texture = mask_texture_.get();
      break;
    case QuadSource::PrevFrame:
      if (prev_frame_ == nullptr) broken_invariant("prev frame captured");
      return {prev_frame_->bind_group(), prev_frame_->texture_width(), prev_frame_->texture_height(), false};
  }
  // The mask is reported as not opaque whatever its texture says, so its draw keeps blending.
  return {texture->bind_group(), texture->stored_width(), texture->stored_height(),
          cmd.source != QuadSource::DissolveMask && texture->opaque()};
}

namespace {

// Whether every quad of `vertices` (six vertices each, as QuadList lays them
// out) lies unrotated on whole pixels with each pixel's centre on a texel's
// centre of a tw x th texture, the target's pixels being the projection's
// units. Linear filtering there gives the one texel under the centre, which is
// what nearest filtering reads, at a fraction of the cost on a software
// rasterizer (llvmpipe filters an sRGB texture in floating point; its linear
// filter may also mix in 1/256 of a neighbour through the rounding of the
// interpolated coordinate, which the nearest read does not).
bool on_texel_centres(std::span<const SpriteVertex> vertices, std::uint32_t tw, std::uint32_t th) {
  // Far below the distance from a texel's centre to its edge, far above the
  // rounding of a texture coordinate of a side up to 16384.
  constexpr float kSlack = 1.0f / 256.0f;
  auto whole = [](float value) { return std::floor(value) == value; };
  auto near_whole = [](float value) { return std::fabs(value - std::round(value)) < kSlack; };
  const float fw = static_cast<float>(tw), fh = static_cast<float>(th);
  for (std::size_t q = 0; q + 6 <= vertices.size(); q += 6) {
    // 0: left bottom, 1: left top, 2: right bottom, 5: right top.
    const SpriteVertex& lb = vertices[q];
    const SpriteVertex& lt = vertices[q + 1];
    const SpriteVertex& rb = vertices[q + 2];
    const SpriteVertex& rt = vertices[q + 5];
    if (lb.x != lt.x || rb.x != rt.x || lt.y != rt.y || lb.y != rb.y) return false;
    if (lb.u != lt.u || rb.u != rt.u || lt.v != rt.v || lb.v != rb.v) return false;
    if (!whole(lt.x) || !whole(rt.x) || !whole(lt.y) || !whole(lb.y)) return false;
    // Corner coordinates in texels. On a texture 256 wide, u from 0.25 to 0.375 is 64 to 96: whole
    // at the left and 32 texels long, so it fits a quad 32 pixels wide, and pixel centres fall on
    // 64.5, 65.5 and so on.
    const float u0 = lt.u * fw, u1 = rt.u * fw, v0 = lt.v * fh, v1 = lb.v * fh;
    if (!near_whole(u0) || !near_whole(v0)) return false;
    // Equal signed lengths rule out scaling and mirroring: 64 texels on 32 pixels differ by 32,
    // and a flipped quad gives -32 against 32. With the left and top edges already whole, the
    // other two need no test of their own.
    if (std::fabs((u1 - u0) - (rt.x - lt.x)) >= kSlack || std::fabs((v1 - v0) - (lb.y - lt.y)) >= kSlack) {
      return false;
    }
  }
  return true;
}

// Whether every vertex of `run` leaves the texel's alpha as it is.
bool vertices_opaque(std::span<const SpriteVertex> run) {
  return std::all_of(run.begin(), run.end(), [](const SpriteVertex& v) { return v.a == 1.0f; });
}

// Whether `next` can join the draw of `run`: the same texture and blend, and
// its vertices follow on.
bool continues_run(const DrawCmd& run, const DrawCmd& next) {
  // Only zero against non-zero blend matters, so blends 1 and 2 may share a draw. The vertex
  // ranges must touch because a draw takes a single range.
  return next.source == run.source && (next.source != QuadSource::Graph || next.graph_id == run.graph_id) &&
         (next.blend != 0) == (run.blend != 0) && next.first_vertex == run.end_vertex;
}

}  // namespace

void GpuPrimRenderer::draw_range(const render::RenderPass& pass, const render::SpritePipeline& pipeline,
                                 const render::Mat4& projection, std::size_t begin, std::size_t end) const {
  const auto& cmds = quads_.draw_cmds();
  end = std::min(end, cmds.size());
  // Returns before the pipeline is begun, so an empty range issues nothing.
  if (begin >= end) return;
  // Consecutive commands with the same texture and blend are one draw: the
  // triangles are still drawn and blended in command order.
  render::SpriteDraws draws = pipeline.begin(pass, vertex_buffer_, projection);
  // The projection maps the virtual size onto the pass: its pixels are the
  // vertices' units when the target has the virtual size.
  const bool pixel_units = pass.width == virtual_width_ && pass.height == virtual_height_;
  const std::vector<SpriteVertex>& vertices = quads_.vertices();
  for (std::size_t i = begin; i < end;) {
    const DrawCmd& first = cmds[i];
    std::size_t last = i;
    while (last + 1 < end && continues_run(cmds[last], cmds[last + 1])) ++last;
    Sampled sampled = sampled_for(first);
    render::BindGroup& group = sampled.group;
    // One run shares one texture, so the first command's sample serves it all, but the filter and
    // opacity tests must hold for every vertex in it.
    const std::span<const SpriteVertex> run(vertices.data() + first.first_vertex,
                                            cmds[last].end_vertex - first.first_vertex);
    if (first.source == QuadSource::White) {
      // Every filter reads the one white texel.
      group.nearest = true;
    } else if (!group.nearest && pixel_units) {
      group.nearest = on_texel_centres(run, sampled.width, sampled.height);
    }
    // A texture whose every alpha is 255 under vertex alphas of 1 gives its
    // fragments' own values: blending can be left off.
    draws.draw(group, first.blend, first.first_vertex, cmds[last].end_vertex,
               first.blend == 0 && sampled.opaque && vertices_opaque(run));
    i = last + 1;
  }
  draws.end();
}

// Searches backwards, so the first match is the last cover in the range.
std::optional<GpuPrimRenderer::Cover> GpuPrimRenderer::find_cover(std::size_t begin, std::size_t end) const {
  const auto& cmds = quads_.draw_cmds();
  const std::vector<SpriteVertex>& vertices = quads_.vertices();
  end = std::min(end, cmds.size());
  const float w = static_cast<float>(virtual_width_), h = static_cast<float>(virtual_height_);
  for (std::size_t i = end; i > begin; --i) {
    const DrawCmd& cmd = cmds[i - 1];
    // Skipping PrevFrame and DissolveMask here also keeps sampled_for from aborting when their
    // textures are not ready. Commands with several quads are passed over, even if those quads
    // would cover the pass together.
    if (cmd.source == QuadSource::PrevFrame || cmd.source == QuadSource::DissolveMask || cmd.blend != 0 ||
        cmd.end_vertex != cmd.first_vertex + 6) {
      continue;
    }
    const std::span<const SpriteVertex> quad(vertices.data() + cmd.first_vertex, 6);
    // 0: left bottom, 1: left top, 2: right bottom, 5: right top; an
    // unrotated quad over the whole pass.
    const SpriteVertex &lb = quad[0], &lt = quad[1], &rb = quad[2], &rt = quad[5];
    if (lb.x != lt.x || rb.x != rt.x || lt.y != rt.y || lb.y != rb.y) continue;
    // Vertices 3 and 4 must repeat corners 2 and 1; otherwise the two triangles would not fill the
    // rectangle between them.
    if (quad[3].x != rb.x || quad[3].y != rb.y || quad[4].x != lt.x || quad[4].y != lt.y) continue;
    // Written as a negated test so that a NaN coordinate fails it. The quad may reach past the
    // pass, such as from (-10, -5) to (1300, 730) on 1280 x 720; the copy below asks for an exact
    // fit instead.
    if (!(lt.x <= 0.0f && rt.x >= w && lt.y <= 0.0f && lb.y >= h)) continue;
    if (!vertices_opaque(quad)) continue;
    const Sampled sampled = sampled_for(cmd);
    if (!sampled.opaque) continue;
    Cover cover{i - 1};
    // Texel for texel with the texture's own bytes: the quad is exactly the pass.
    const std::uint32_t tw = sampled.width, th = sampled.height;
    const bool white = std::all_of(quad.begin(), quad.end(), [](const SpriteVertex& v) {
      return v.r == 1.0f && v.g == 1.0f && v.b == 1.0f;
    });
    if (gpu_->has_copy_image() && cmd.source == QuadSource::Graph && white && lt.x == 0.0f && lt.y == 0.0f &&
        rt.x == w && lb.y == h && on_texel_centres(quad, tw, th)) {
      const long x = std::lround(lt.u * static_cast<float>(tw));
      const long y = std::lround(lt.v * static_cast<float>(th));
      // The copied rectangle must lie inside the texture, as a copy has no wrapping or clamping to
      // fall back on. At x = 800 a 1280-wide pass would end at 2080 on a 2048-wide texture, so the
      // cover is returned for drawing only. The sums are 64-bit so they cannot wrap.
      if (x >= 0 && y >= 0 && x + std::int64_t{virtual_width_} <= std::int64_t{tw} &&
          y + std::int64_t{virtual_height_} <= std::int64_t{th}) {
        cover.texture = sampled.group.texture;
        cover.x = static_cast<std::uint32_t>(x);
        cover.y = static_cast<std::uint32_t>(y);
        cover.copy = true;
      }
    }
    return cover;
  }
  return std::nullopt;
}

// [SECTION] texture cache

void GpuPrimRenderer::release_graph_textures(std::span<const std::uint16_t> graph_ids) {
  // erase returns 0 or 1, so the epoch rises only for ids that really had a texture.
  for (std::uint16_t id : graph_ids) texture_epoch_ += textures_.erase(id);
}

bool GpuPrimRenderer::texture_is_current(std::uint16_t id, std::uint64_t generation) const {
  auto it = textures_.find(id);
  return it != textures_.end() && it->second.generation == generation;
}

// Called for graphs in use, and does work only when the generation has moved on. Without a CPU
// image it returns at once, leaving an evicted graph's texture as it is.
void GpuPrimRenderer::ensure_graph_texture(std::uint16_t graph_id, const GraphBuff& graph) {
  if (!graph.image.has_value()) return;
  // The opacity finding counts only if it was made for this very generation; one left from earlier
  // pixels could turn blending off wrongly.
  const bool known_opaque = graph.opaque_generation == graph.generation;
  auto it = textures_.find(graph_id);
  if (it != textures_.end()) {
    if (it->second.generation == graph.generation) return;
    // Only graphs of kind kGraphBuffer are rewritten in place. Other kinds, and a refused write,
    // go on to a new texture.
    if (graph.kind == kGraphBuffer && it->second.texture != nullptr &&
        it->second.texture->write_pixels(*gpu_, *graph.image, known_opaque)) {
      it->second.generation = graph.generation;
      texture_epoch_ += 1;
      it->second.epoch = texture_epoch_;
      return;
    }
  }
  // Raised before the entry is stored, so the new texture's epoch is above that of any picture
  // recorded earlier and texture_written_by rejects those.
  texture_epoch_ += 1;
  auto texture = render::GpuTexture::create(*gpu_, *graph.image, fmt::format("graph_{}", graph_id),
                                            render::TextureFormat::Rgba8UnormSrgb,
                                            uses_nearest(graph_id, graph), known_opaque);
  if (texture == nullptr) {
    // Drops the older texture as well, so the map never keeps an entry that failed to update and
    // texture_for_graph answers no.
    textures_.erase(graph_id);
    return;
  }
  textures_[graph_id] = CachedTexture{std::move(texture), graph.generation, texture_epoch_};
}

std::optional<GpuPrimRenderer::GraphTextureRef> GpuPrimRenderer::graph_texture(std::uint16_t id) const {
  auto it = textures_.find(id);
  if (it == textures_.end() || it->second.texture == nullptr) return std::nullopt;
  return GraphTextureRef{it->second.texture.get(), it->second.generation};
}

bool GpuPrimRenderer::texture_for_graph(std::uint16_t graph_id) const {
  auto it = textures_.find(graph_id);
  return it != textures_.end() && it->second.texture != nullptr;
}

// The CPU image decides when there is one; an evicted graph takes its size from the texture made
// before. Otherwise the size is 0 x 0.
std::pair<std::uint32_t, std::uint32_t> GpuPrimRenderer::graph_size(std::uint16_t graph_id,
                                                                    const GraphBuff& graph) const {
  if (graph.image.has_value()) return {graph.image->width, graph.image->height};
  if (graph.evicted != 0) {
    auto it = textures_.find(graph_id);
    if (it != textures_.end() && it->second.texture != nullptr) {
      return {it->second.texture->width(), it->second.texture->height()};
    }
  }
  return {0, 0};
}

// [SECTION] HUD tiles

void GpuPrimRenderer::note_hud_tile(std::uint16_t prim_id, std::uint16_t graph_id, HudPrimKind kind,
                                    const GraphBuff& graph) {
  if (!hud_tiles_enabled_ || hud_tiles_.size() >= hud_tiles_max_) return;
  // The first note for a primitive wins; later ones for the same prim_id are ignored and take no
  // room from the limit.
  for (const HudPrimTile& tile : hud_tiles_) {
    if (tile.prim_id == prim_id) return;
  }
  hud_tiles_.push_back(HudPrimTile{graph.generation, prim_id, graph_id, graph.width, graph.height,
                                   graph.tone_r, graph.tone_g, graph.tone_b, kind, graph.loaded,
                                   graph.image.has_value()});
}

// Works on the tiles noted in the last prepare_frame, which clears the list at its start. Several
// tiles may show one graph, so the ids are made unique first and each texture is brought up to
// date once.
void GpuPrimRenderer::hud_prim_tiles(std::span<const GraphBuff> graphs) {
  if (!hud_tiles_enabled_) return;
  scratch_ids_.clear();
  for (const HudPrimTile& tile : hud_tiles_) {
    if (std::find(scratch_ids_.begin(), scratch_ids_.end(), tile.graph_id) == scratch_ids_.end()) {
      scratch_ids_.push_back(tile.graph_id);
    }
  }
  for (std::uint16_t id : scratch_ids_) {
    if (id < graphs.size() && graphs[id].image.has_value()) ensure_graph_texture(id, graphs[id]);
  }
  // The HUD samples these textures from its own (shared) context next.
  glFlush();
}

}  // namespace velk::rendering
