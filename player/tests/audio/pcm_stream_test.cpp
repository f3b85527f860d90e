// PcmStream: the live WAV stream between a decoding thread and the engine.
#include "velk_audio/pcm_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "velk_audio/shared_audio_source.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

// Cuts the buffer to what one read gave, so a test sees a short read by the size. A failed read is
// recorded as a test failure and comes back empty, just as the end of the stream does.
std::vector<std::uint8_t> read_n(PcmStreamReader& r, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto got = r.read(buf);
  EXPECT_TRUE(got);
  buf.resize(got ? *got : 0);
  return buf;
}

TEST(PcmStream, HeaderDescribesAStreamOfUnknownLength) {
  auto h = PcmStream::wav_header(48000, 2);
  std::uint32_t u32 = 0;
  std::uint16_t u16 = 0;
  // The fields are copied straight into integers, which takes a little-endian host, as WAV numbers
  // are little-endian. Both length fields, at 4 and at 40, hold the largest 32-bit value because
  // the length is not known when the header is sent.
  EXPECT_EQ(std::memcmp(h.data(), "RIFF", 4), 0);
  std::memcpy(&u32, h.data() + 4, 4);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(h.data() + 8, "WAVEfmt ", 8), 0);
  // Bytes per second: 48000 frames * 2 channels * 2 bytes = 192000. The frame size at 32 is 2 * 2
  // = 4 and the bits per sample at 34 are 16.
  std::memcpy(&u32, h.data() + 28, 4);
  EXPECT_EQ(u32, 192000u);
  std::memcpy(&u16, h.data() + 32, 2);
  EXPECT_EQ(u16, 4u);
  std::memcpy(&u16, h.data() + 34, 2);
  EXPECT_EQ(u16, 16u);
  EXPECT_EQ(std::memcmp(h.data() + 36, "data", 4), 0);
  std::memcpy(&u32, h.data() + 40, 4);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
}

TEST(PcmStream, HeaderComesFirstInPiecesThenTheQueuedBytesWithoutWaiting) {
  auto [reader, writer] = PcmStream::create(44100, 1);
  auto header = PcmStream::wav_header(44100, 1);
  // Stops inside the 44-byte header, so the next read has to go on at byte 10.
  auto first = read_n(reader, 10);
  EXPECT_EQ(first, std::vector<std::uint8_t>(header.begin(), header.begin() + 10));
  std::vector<std::int16_t> samples(10, 0x0102);
  ASSERT_TRUE(writer.push_samples(samples));
  // Asks for more than there is: 34 header bytes and 10 samples of 2 bytes. The writer is still
  // open, so a read that waited for a full buffer would hang here.
  auto rest = read_n(reader, 100);
  ASSERT_EQ(rest.size(), 34u + 20u);
  // 0x0102 goes out low byte first.
  EXPECT_EQ(rest[34], 0x02);
  EXPECT_EQ(rest[35], 0x01);
  // The position counts the header too: 10 + 54 = 64.
  EXPECT_EQ(reader.stream_position(), 64u);
}

TEST(PcmStream, EndedStreamDrainsThenReadsZeroAndRefusesPushes) {
  auto [reader, writer] = PcmStream::create(48000, 2);
  std::vector<std::int16_t> samples(500, 7);
  ASSERT_TRUE(writer.push_samples(samples));
  writer.end();
  EXPECT_FALSE(writer.push_samples(samples));
  // What was queued before the end is still delivered: the header and 500 * 2 bytes. The refused
  // push added nothing.
  EXPECT_EQ(read_n(reader, 2000).size(), 44u + 1000u);
  EXPECT_EQ(read_n(reader, 2000).size(), 0u);
}

TEST(PcmStream, SeekAnswersOnlyWhereItIs) {
  auto [reader, writer] = PcmStream::create(48000, 2);
  // Allowed because the reader still stands at 0, so nothing has to move.
  EXPECT_EQ(*reader.seek(SeekFrom::start(0)), 0u);
  std::vector<std::int16_t> samples(50, 1);
  ASSERT_TRUE(writer.push_samples(samples));
  // 44 header bytes and 50 * 2 sample bytes bring the reader to 144.
  read_n(reader, 144);
  EXPECT_EQ(*reader.seek(SeekFrom::current(0)), 144u);
  // The start was a valid target above and is refused now, as the reader has left it.
  for (SeekFrom target : {SeekFrom::start(0), SeekFrom::end(0), SeekFrom::current(4)}) {
    auto r = reader.seek(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "a live PCM stream cannot seek");
    EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  }
}

TEST(PcmStream, WriterStopsAtOneMebibyteUntilTheReaderTakesSome) {
  auto [reader, writer] = PcmStream::create(48000, 2);
  std::atomic<bool> pushed{false};
  std::atomic<bool> result{false};
  std::thread t([&, w = std::move(writer)]() mutable {
    // 600000 samples are 1200000 bytes, 151424 more than the limit of 1048576, so this single push
    // has to wait for a read partway through.
    std::vector<std::int16_t> samples(600000, 3);
    result = w.push_samples(samples);
    pushed = true;
  });
  // The writer blocks with exactly 1 MiB queued: one read takes the header
  // and that MiB, nothing more.
  std::vector<std::uint8_t> buf(2 * PcmStream::kLimit);
  ASSERT_EQ(*reader.read(std::span(buf).first(44)), 44u);
  // Time for the writer to fill the queue; the exact count read below depends on it being full.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed.load());
  auto r = reader.read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, PcmStream::kLimit);
  // Joined only after the read: the remaining 151424 bytes need the room it made. The push then
  // reports success for the whole block.
  t.join();
  EXPECT_TRUE(result.load());
}

// A stream with a larger limit grows its queue as the writer runs ahead:
// over a generated run of pushes and reads of every size (across the ring's
// end, past its size, a queue wrapped when it grows), the reader gets every
// byte in order, as a plain queue of bytes would give them, and the writer
// never waits below the limit.
TEST(PcmStream, ALargerLimitQueuesEverySampleInOrder) {
  for (const std::uint64_t limit : {PcmStream::kLimit, 3 * PcmStream::kLimit, 9 * PcmStream::kLimit}) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", seed " << seed);
      auto [reader, writer] = PcmStream::create(44100, 2, limit);
      // The header is taken first, so that `expected` holds sample bytes only.
      ASSERT_EQ(read_n(reader, 44).size(), 44u);
      std::mt19937 rng(seed);
      std::deque<std::uint8_t> expected;
      std::uint16_t next = 0;
      std::vector<std::int16_t> samples;
      std::vector<std::uint8_t> buf;
      const std::size_t sizes[] = {1,
                                   333,
                                   4096,
                                   PcmStream::kLimit / 2 - 1,
                                   PcmStream::kLimit / 2 + 7,
                                   static_cast<std::size_t>(limit / 2)};
      for (int op = 0; op < 60; ++op) {
        // Rounds to an even count of at least 2, since a push takes whole samples: 1 becomes 2,
        // 333 becomes 334, 4096 becomes 4098. Half the limit becomes 2 bytes more than half, so
        // two such pushes do not fit together.
        const std::size_t bytes = sizes[rng() % std::size(sizes)] / 2 * 2 + 2;
        // One thread both writes and reads here, so a push over the limit would wait forever. When
        // the bytes do not fit, the step reads instead.
        if (rng() % 2 == 0 && expected.size() + bytes <= limit) {
          samples.resize(bytes / 2);
          for (auto& v : samples) {
            v = static_cast<std::int16_t>(next++);
            expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v)));
            expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
          }
          ASSERT_TRUE(writer.push_samples(samples));  // below the limit: never waits
        } else if (!expected.empty()) {
          // Asks for no more than is queued, so the read must fill the whole buffer, also where
          // the bytes wrap round the ring's end.
          buf.resize(std::min(bytes, expected.size()));
          auto got = reader.read(buf);
          ASSERT_TRUE(got);
          ASSERT_EQ(*got, buf.size());
          ASSERT_TRUE(std::equal(buf.begin(), buf.end(), expected.begin())) << "op " << op;
          expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(buf.size()));
        }
      }
      // The end has to come before the drain: without it the last read would wait for more samples
      // instead of giving 0.
      writer.end();
      // One byte of spare room keeps the span from becoming empty, so a read of 0 means the end,
      // and a byte too many would show in the total.
      buf.resize(expected.size() + 1);
      std::size_t total = 0;
      while (true) {
        auto got = reader.read(std::span(buf).subspan(total));
        ASSERT_TRUE(got);
        if (*got == 0) break;
        total += *got;
      }
      ASSERT_EQ(total, expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
    }
  }
}

// The writer of a stream with a larger limit waits once exactly the limit is
// queued.
TEST(PcmStream, AWriterStopsAtItsLargerLimit) {
  const std::uint64_t limit = 3 * PcmStream::kLimit;
  auto [reader, writer] = PcmStream::create(48000, 2, limit);
  std::atomic<bool> pushed{false};
  std::thread t([&, w = std::move(writer)]() mutable {
    // The limit in bytes is limit / 2 samples; the 1000 more leave 2000 bytes waiting for room.
    std::vector<std::int16_t> samples(limit / 2 + 1000, 3);
    EXPECT_TRUE(w.push_samples(samples));
    pushed = true;
  });
  // Room for twice the limit, so the count read is set by the queue and not by the buffer.
  std::vector<std::uint8_t> buf(2 * limit);
  ASSERT_EQ(*reader.read(std::span(buf).first(44)), 44u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed.load());
  auto r = reader.read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, limit);
  t.join();
}

TEST(PcmStream, FinishWakesAWaitingWriterAndAWaitingReader) {
  auto [reader, writer] = PcmStream::create(48000, 2);
  PcmStreamReader closer = reader;  // the movie player's clone
  // With the header gone and nothing pushed, the next read has to wait. The writer lives on in
  // this scope, so only the finish can end that wait.
  read_n(reader, 44);
  // Stays at -1 until the read returns, which tells a finished stream's 0 from no answer.
  std::atomic<int> read_result{-1};
  std::thread r([&] {
    std::vector<std::uint8_t> buf(16);
    read_result = static_cast<int>(*reader.read(buf));
  });
  std::this_thread::sleep_for(20ms);
  closer.finish();
  r.join();
  EXPECT_EQ(read_result.load(), 0);

  auto [reader2, writer2] = PcmStream::create(48000, 2);
  std::atomic<int> push_result{-1};
  std::thread w([&, wr = std::move(writer2)]() mutable {
    // More than the 1 MiB limit with nobody reading, so the push cannot complete; after the finish
    // it reports failure.
    std::vector<std::int16_t> samples(600000, 1);
    push_result = wr.push_samples(samples) ? 1 : 0;
  });
  std::this_thread::sleep_for(20ms);
  reader2.finish();
  w.join();
  EXPECT_EQ(push_result.load(), 0);
}

TEST(PcmStream, DroppingTheReaderClosesAndDroppingTheWriterEnds) {
  auto [reader, writer] = PcmStream::create(48000, 2);
  { PcmStreamReader dropped = reader; }
  std::vector<std::int16_t> samples(4, 1);
  // Destroying one copy closes the stream for the writer although `reader` itself still lives. A
  // copy of a reader must therefore be kept as long as the stream is in use.
  EXPECT_FALSE(writer.push_samples(samples));

  auto [reader2, writer2] = PcmStream::create(48000, 2);
  {
    PcmStreamWriter dropped = std::move(writer2);
    ASSERT_TRUE(dropped.push_samples(samples));
  }
  // Destroying the writer acts like end(): the header and 4 samples of 2 bytes can still be read,
  // then comes 0.
  EXPECT_EQ(read_n(reader2, 100).size(), 44u + 8u);
  EXPECT_EQ(read_n(reader2, 100).size(), 0u);
}

// A writer thread and a reader thread move 10 MB in chunks of random sizes;
// every byte arrives once and in order.
TEST(PcmStream, TenMegabytesCrossBetweenTwoThreadsIntact) {
  constexpr std::size_t kSamples = 5'000'000;
  auto [reader, writer] = PcmStream::create(48000, 2);
  auto source = SharedAudioSource::make(std::make_unique<PcmStreamReader>(std::move(reader)));
  // The thread's function owns the writer, which is destroyed when the thread is done. That ends
  // the stream and lets the reading loop below finish, as end() is not called.
  std::thread producer([w = std::move(writer)]() mutable {
    std::mt19937 rng(1);
    std::vector<std::int16_t> chunk;
    std::size_t next = 0;
    while (next < kSamples) {
      std::size_t n = std::min<std::size_t>(kSamples - next, 1 + rng() % 300000);
      chunk.resize(n);
      // Each value follows from the sample's place, modulo 65536: sample 9 gives 71271 - 65536 =
      // 5735. As 7919 is odd, no value repeats within 65536 samples, so lost or swapped samples
      // show up.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::int16_t>((next + i) * 7919u);
      ASSERT_TRUE(w.push_samples(chunk));
      next += n;
    }
  });
  std::vector<std::uint8_t> all;
  all.reserve(kSamples * 2 + 44);
  std::mt19937 rng(2);
  std::vector<std::uint8_t> buf(200000);
  while (true) {
    // At least 1 byte is asked for, because a read into an empty span could not be told from the
    // end.
    auto r = source->read(std::span(buf).first(1 + rng() % buf.size()));
    ASSERT_TRUE(r);
    if (*r == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  producer.join();
  ASSERT_EQ(all.size(), 44 + kSamples * 2);
  for (std::size_t i = 0; i < kSamples; ++i) {
    auto expected = static_cast<std::uint16_t>(static_cast<std::int16_t>(i * 7919u));
    // Reads of odd sizes can split a sample, so the samples are put together, low byte first, only
    // once everything has arrived.
    std::uint16_t got = static_cast<std::uint16_t>(all[44 + 2 * i] | (all[45 + 2 * i] << 8));
    ASSERT_EQ(got, expected) << "sample " << i;
  }
}

}  // namespace
}  // namespace velk
