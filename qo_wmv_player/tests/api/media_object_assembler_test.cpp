/*
 * Pushes single fragments into a MediaObjectAssembler and checks when a finished object comes
 * back, when bytes stay pending and when they are dropped. Each test starts with a fresh
 * assembler, so state carries over only between pushes within one test. Completion is judged by
 * the bytes covered, not by arrival order or byte count.
 */
#include "api/media_object_assembler.hpp"

#include <gtest/gtest.h>

#include "api/error.hpp"

namespace wmv {
namespace {

AsfPayload fragment(uint32_t number, uint32_t offset, uint32_t size, uint32_t len, uint8_t fill,
                    bool key = false, uint32_t pts = 0) {
  AsfPayload p;
  p.stream_number = 2;
  p.media_object_number = number;
  p.offset_into_object = offset;
  p.object_size = size;
  p.pts_ms = pts;
  p.key_frame = key;
  p.data.assign(len, fill);
  return p;
}

TEST(MediaObjectAssembler, WholeObjectsPassAtOnce) {
  MediaObjectAssembler a;
  auto whole = a.push(fragment(1, 0, 10, 10, 7, true, 40));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, std::vector<uint8_t>(10, 7));
  EXPECT_TRUE(whole->key_frame);
  EXPECT_EQ(whole->pts_ms, 40u);
  EXPECT_TRUE(a.push(fragment(2, 0, 0, 5, 1)));    // size 0 = whole
  EXPECT_FALSE(a.push(fragment(3, 0, 10, 0, 1)));  // empty payload dropped
}

TEST(MediaObjectAssembler, FragmentWithUnknownSizeIsNeverWhole) {
  MediaObjectAssembler a;
  EXPECT_FALSE(a.push(fragment(1, 100, 0, 5, 1)));
  EXPECT_EQ(a.pending_count(), 0u);
}

TEST(MediaObjectAssembler, OutOfOrderFragmentsComplete) {
  MediaObjectAssembler a;
  // The tail comes first and sets the time: the result keeps 100 although the piece at offset 0
  // says 200. The key flag holds although only the second piece has it.
  EXPECT_FALSE(a.push(fragment(9, 1000, 2000, 1000, 2, false, 100)));
  auto obj = a.push(fragment(9, 0, 2000, 1000, 1, true, 200));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->pts_ms, 100u);
  EXPECT_TRUE(obj->key_frame);
  ASSERT_EQ(obj->data.size(), 2000u);
  EXPECT_EQ(obj->data[999], 1);
  EXPECT_EQ(obj->data[1000], 2);
  EXPECT_EQ(a.pending_count(), 0u);
}

TEST(MediaObjectAssembler, DuplicatesAndOutOfRangeKeepPending) {
  MediaObjectAssembler a;
  EXPECT_FALSE(a.push(fragment(4, 0, 2000, 1000, 1)));
  // Two times 1000 bytes equals the declared 2000, yet only [0,1000) is covered. The next push
  // starts at the object's end, and neither disturbs what is held.
  EXPECT_FALSE(a.push(fragment(4, 0, 2000, 1000, 1)));
  EXPECT_FALSE(a.push(fragment(4, 2000, 2000, 10, 1)));
  EXPECT_EQ(a.pending_count(), 1u);
  EXPECT_TRUE(a.push(fragment(4, 500, 2000, 1500, 3)));  // overlap merges
}

TEST(MediaObjectAssembler, PendingObjectsAreBounded) {
  MediaObjectAssembler a;
  // Each object gets 10 of its 100 bytes, so none completes and old ones must give way.
  for (uint32_t i = 0; i < 1000; ++i) a.push(fragment(i, 0, 100, 10, 1));
  EXPECT_LE(a.pending_count(), MediaObjectAssembler::kMaxPendingObjects);
  // The newest partial object is still there and completes.
  EXPECT_TRUE(a.push(fragment(999, 10, 100, 90, 1)));
  // Huge declared sizes allocate nothing.
  EXPECT_FALSE(a.push(fragment(5000, 0, 0xFFFFFFFFu, 10, 1)));
}

}  // namespace
}  // namespace wmv
