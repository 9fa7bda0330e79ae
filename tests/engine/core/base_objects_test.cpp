// Engine base objects: safe-object validity and handle ids, the thread
// timer's run rules, and the records bitmap against a plain model.
#include "engine/core/base_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// ---------------------------------------------------------------- TSafeObject

class Cursorish : public TSafeObject {};
// A second class with nothing of its own, so that a typed lookup has a live object of the wrong
// class to turn down.
class Otherish : public TSafeObject {};

TEST(SafeObjectTest, ValidWhileAliveOnly) {
  EXPECT_FALSE(TSafeObject::IsValid(nullptr));
  // Placement storage keeps the memory readable after destruction, as a freed
  // handle's memory may still be.
  alignas(Cursorish) unsigned char storage[sizeof(Cursorish)];
  // Built in local storage by placement new, so the destructor is called by hand below and no
  // memory is freed.
  auto* object = new (storage) Cursorish();
  EXPECT_TRUE(TSafeObject::IsValid(object));
  uint32_t handle = object->Handle();
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(TSafeObject::FromHandle(handle), object);
  object->~Cursorish();
  // Calling into a destroyed object is undefined, so the memory is examined
  // as bytes: the signature's length byte is cleared, no live marker is left.
  std::string bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  // The live marker is a length byte of 10 followed by the signature text. Clearing that one byte
  // is enough to break it, so the search is for the two together and not for the text alone.
  std::string marker = std::string(1, char(10)) + kEngineSignatureText;
  EXPECT_EQ(bytes.find(marker), std::string::npos);
  EXPECT_EQ(TSafeObject::FromHandle(handle), nullptr) << "a freed handle finds nothing";
}

TEST(SafeObjectTest, HandlesAreDistinctAndTyped) {
  Cursorish a;
  Otherish b;
  EXPECT_NE(a.Handle(), b.Handle());
  EXPECT_EQ(TSafeObject::FromHandleAs<Cursorish>(a.Handle()), &a);
  EXPECT_EQ(TSafeObject::FromHandleAs<Cursorish>(b.Handle()), nullptr) << "wrong class";
  // Neither 0 nor an id far above those handed out here may find an object.
  EXPECT_EQ(TSafeObject::FromHandle(0), nullptr);
  EXPECT_EQ(TSafeObject::FromHandle(0xFFFFFFF0u), nullptr);
}

TEST(HandleTableTest, IdsCountUpAndAreNotReusedWhileLive) {
  THandleTable<int> table;
  int x = 1, y = 2;
  uint32_t a = table.Add(&x), b = table.Add(&y);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(table.Find(a), &x);
  // The first Remove reports true and the second false, so a caller can tell whether the id was
  // still live.
  EXPECT_TRUE(table.Remove(a));
  EXPECT_FALSE(table.Remove(a));
  EXPECT_EQ(table.Find(a), nullptr);
  // Id 1 is free by now, yet the next id is 3. An old id kept somewhere thus cannot start to mean
  // a new object.
  EXPECT_EQ(table.Add(&x), 3u);
  // Two entries are live: y under 2 and x under 3.
  EXPECT_EQ(table.Count(), 2u);
}

// Thousands of objects coming and going in random order (as BLOB buffers
// do): every live id finds its object, every removed one nothing, and ids
// keep counting up.
TEST(HandleTableTest, ManyAddsAndRemovesKeepEveryLiveIdFound) {
  THandleTable<int> table;
  std::vector<int> objects(4000);
  std::map<uint32_t, int*> live;
  std::vector<uint32_t> removed;
  // A fixed seed gives the same order of steps on each run.
  std::mt19937 rng(11);
  uint32_t last = 0;
  for (int step = 0; step < 40000; ++step) {
    // About two steps in three add, so the table keeps growing while entries go: some 26,700 adds
    // and 13,300 removes leave around 13,300 live ids.
    if (live.empty() || rng() % 3 != 0) {
      // There are far more adds than objects, so one object is often held under several ids;
      // removing one of them must not affect the others.
      int* object = &objects[rng() % objects.size()];
      const uint32_t id = table.Add(object);
      ASSERT_EQ(id, last + 1);
      last = id;
      live[id] = object;
    } else {
      auto it = std::next(live.begin(), long(rng() % live.size()));
      ASSERT_TRUE(table.Remove(it->first));
      removed.push_back(it->first);
      live.erase(it);
    }
  }
  EXPECT_EQ(table.Count(), live.size());
  for (const auto& [id, object] : live) ASSERT_EQ(table.Find(id), object) << id;
  // Removed ids are tried after all the adds, when the places they used may long have been taken
  // by other entries.
  for (uint32_t id : removed) {
    ASSERT_EQ(table.Find(id), nullptr) << id;
    ASSERT_FALSE(table.Remove(id)) << id;
  }
  for (const auto& [id, object] : live) ASSERT_TRUE(table.Remove(id));
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Find(1), nullptr);
}

// ---------------------------------------------------------------- TThreadTimer

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  // Checks every 2 ms and returns as soon as the condition holds, so a generous limit costs time
  // just when a test fails. The last check after the loop catches a condition that came true
  // during the final sleep.
  for (int waited = 0; waited < ms; waited += 2) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(ThreadTimerTest, RunsOnlyWithIntervalEnabledAndHandler) {
  TThreadTimer timer;
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_FALSE(timer.Enabled());
  std::atomic<int> ticks{0};
  TThreadTimer* sender = nullptr;
  std::thread::id thread_id;
  timer.SetInterval(5);
  // Interval and Enabled are both set here, which leaves the handler as the one missing condition.
  // Setting it below must start the thread without another call.
  timer.SetEnabled(true);
  EXPECT_FALSE(timer.Running()) << "no handler, no thread";
  timer.SetOnTimer([&](TThreadTimer* s) {
    sender = s;
    thread_id = std::this_thread::get_id();
    ++ticks;
  });
  EXPECT_TRUE(timer.Running());
  ASSERT_TRUE(WaitFor([&] { return ticks >= 3; }));
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
  // sender and thread_id are plain variables written on the timer's thread, so they are read after
  // the timer has been stopped.
  EXPECT_EQ(sender, &timer);
  EXPECT_NE(thread_id, std::this_thread::get_id()) << "the handler runs on the timer's thread";
  timer.SetEnabled(true);
  // The timer is enabled and has its handler again, so the interval of 0 alone is what stops it.
  timer.SetInterval(0);
  EXPECT_FALSE(timer.Running()) << "interval 0 runs no thread";
}

TEST(ThreadTimerTest, StoppedThreadNeverCallsTheHandlerAgain) {
  // The counters are declared outside the block because the handler may still use them while the
  // timer is being destroyed.
  std::atomic<int> ticks{0};
  std::atomic<bool> in_handler{false};
  {
    TThreadTimer timer;
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer*) {
      in_handler = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++ticks;
    });
    timer.SetEnabled(true);
    // Waiting for in_handler makes sure that the destructor meets a handler in the middle of its
    // 30 ms sleep.
    ASSERT_TRUE(WaitFor([&] { return in_handler.load(); }));
    // Stop while the handler runs; then the timer goes away.
  }
  int after = ticks;
  // 50 ms is longer than one run of the handler, so a run left behind or newly started would raise
  // ticks in that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks, after);
}

TEST(ThreadTimerTest, OnlyRealChangesRestartButANewHandlerAlwaysDoes) {
  TThreadTimer timer;
  // Ten seconds is far longer than the test, so Starts changes through the setters and not through
  // ticks.
  timer.SetInterval(10000);
  timer.SetEnabled(true);
  // Enabled with an interval but no handler: no thread has been started, so nothing is counted.
  EXPECT_EQ(timer.Starts(), 0u);
  timer.SetOnTimer([](TThreadTimer*) {});
  EXPECT_EQ(timer.Starts(), 1u);
  timer.SetInterval(10000);
  timer.SetEnabled(true);
  EXPECT_EQ(timer.Starts(), 1u) << "unchanged values keep the running count";
  timer.SetInterval(20000);
  EXPECT_EQ(timer.Starts(), 2u);
  timer.SetOnTimer([](TThreadTimer*) {});
  EXPECT_EQ(timer.Starts(), 3u) << "a handler always restarts";
  timer.SetOnTimer(nullptr);
  EXPECT_FALSE(timer.Running());
  // Taking the handler away stops the thread and does not count as a start.
  EXPECT_EQ(timer.Starts(), 3u);
}

TEST(ThreadTimerTest, HandlerMayDisableItsOwnTimer) {
  TThreadTimer timer;
  std::atomic<int> ticks{0};
  timer.SetInterval(2);
  timer.SetOnTimer([&](TThreadTimer* self) {
    ++ticks;
    // The call comes from the timer's own thread, so stopping must not wait for that thread to
    // end: it would wait for itself.
    self->SetEnabled(false);
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
  // Ten intervals of 2 ms pass, time enough for a second tick to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks, 1);
}

TEST(ThreadTimerTest, HandlerMayDestroyItsOwnTimer) {
  std::atomic<int> ticks{0};
  // On the heap because the handler deletes it; the test must not touch the pointer once a tick
  // has been seen.
  auto* timer = new TThreadTimer();
  timer->SetInterval(2);
  timer->SetOnTimer([&](TThreadTimer* self) {
    // Counted before the delete, because the handler's own captures may go away together with the
    // timer that holds it.
    ++ticks;
    delete self;  // the remote session closing itself from its ping, say
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks, 1);
}

// ---------------------------------------------------------------- TRecordsBitmap

TEST(RecordsBitmapTest, SetAllInvertAndTheBitsAboveSize) {
  TRecordsBitmap b;
  b.SetSize(40);
  // Words have 32 bits, so 40 records need two: the first holds 1 to 32, and the second 33 to 40
  // in its low eight bits, hence 0xFF below.
  EXPECT_EQ(b.WordCount(), 2u);
  b.SetAll();
  EXPECT_EQ(b.Count(), 40u);
  EXPECT_EQ(b.Words()[1], 0xFFu) << "bits 41..64 stay 0";
  b.Invert();
  EXPECT_EQ(b.Count(), 0u);
  EXPECT_EQ(b.Words()[1], 0u);
  b.Invert();
  EXPECT_EQ(b.Count(), 40u);
  b.ClearAll();
  EXPECT_TRUE(b.IsEmpty());
}

TEST(RecordsBitmapTest, RecordNumbersOutsideTheSizeAreIgnored) {
  TRecordsBitmap b;
  b.SetSize(40);
  // The values lie around both edges: 0 and 41 are just outside the size, 64 is the last bit of
  // the second word, 65 would be in a word that does not exist, and the last one does not fit in
  // 32 bits.
  for (int64_t n : {int64_t(-5), int64_t(0), int64_t(41), int64_t(64), int64_t(65), int64_t(1) << 40}) {
    b.Include(n);
    EXPECT_FALSE(b.IsSet(n)) << n;
    b.Exclude(n);
  }
  EXPECT_EQ(b.Count(), 0u);
  // A bitmap that was never given a size has no buffer, so Include has nowhere to write and must
  // simply return.
  TRecordsBitmap empty;
  empty.Include(1);
  EXPECT_FALSE(empty.IsSet(1));
  EXPECT_EQ(empty.BufferSize(), 0u);
}

TEST(RecordsBitmapTest, FindNextAndPrior) {
  TRecordsBitmap b;
  b.SetSize(100);
  b.Include(33);
  b.Include(70);
  uint32_t n = 0;
  EXPECT_TRUE(b.FindNext(n, 1));
  EXPECT_EQ(n, 33u);
  n = 0;
  // The second argument asks for the k-th set record after n: from 0, the first is 33 and the
  // second 70. With 3 there is none, and n must stay as it was.
  EXPECT_TRUE(b.FindNext(n, 2));
  EXPECT_EQ(n, 70u);
  n = 0;
  EXPECT_FALSE(b.FindNext(n, 3));
  EXPECT_EQ(n, 0u);
  // The search starts after n itself, so standing on 33 finds 70 and not 33 again.
  n = 33;
  EXPECT_TRUE(b.FindNext(n));
  EXPECT_EQ(n, 70u);
  n = 100;
  EXPECT_FALSE(b.FindNext(n)) << "n + 1 above Size";
  // Size + 1 is the starting point for a backward search that takes in the last record, 100.
  n = 101;
  EXPECT_TRUE(b.FindPrior(n));
  EXPECT_EQ(n, 70u);
  n = 101;
  EXPECT_TRUE(b.FindPrior(n, 2));
  EXPECT_EQ(n, 33u);
  n = 33;
  EXPECT_FALSE(b.FindPrior(n));
  EXPECT_EQ(n, 33u);
  n = 1;
  EXPECT_FALSE(b.FindPrior(n));
}

TEST(RecordsBitmapTest, ShrinkingClearsAndGrowingShowsClear) {
  TRecordsBitmap b;
  b.SetSize(100);
  for (int n : {3, 10, 60}) b.Include(n);
  // 50 records still need two words, and record 60 has its bit in the second one. Unless that bit
  // is cleared here, it would come back when the size grows to 100 again.
  b.SetSize(50);
  EXPECT_TRUE(b.IsSet(3));
  EXPECT_TRUE(b.IsSet(10));
  EXPECT_EQ(b.Count(), 2u);
  b.SetSize(100);
  EXPECT_FALSE(b.IsSet(60));
  EXPECT_EQ(b.Count(), 2u);
  b.SetSize(0);
  EXPECT_EQ(b.BufferSize(), 0u);
  EXPECT_EQ(b.Count(), 0u);
  // Freeing the buffer directly leaves no records behind to reach into it.
  b.SetSize(70);
  // 70 records take three words of 4 bytes, so a request for 4 bytes is raised to 12.
  b.SetBufferSize(4);
  EXPECT_EQ(b.BufferSize(), 12u) << "never below the words in use";
  // Zero is the exception to that lower limit: it frees the buffer and sets the size to 0 with it,
  // so the calls below find no records.
  b.SetBufferSize(0);
  EXPECT_EQ(b.Size(), 0u);
  b.Include(5);
  EXPECT_FALSE(b.IsSet(5));
  uint32_t n = 0;
  EXPECT_FALSE(b.FindNext(n));
  b.SetAll();
  b.Invert();
  EXPECT_EQ(b.Count(), 0u);
}

TEST(RecordsBitmapTest, CombiningBitmapsOfDifferentSizes) {
  TRecordsBitmap small, large;
  small.SetSize(10);
  large.SetSize(100);
  small.SetAll();
  large.SetAll();
  TRecordsBitmap a = small;
  a.OrWith(large);
  EXPECT_EQ(a.Count(), 10u) << "an OR never sets records above Size";
  TRecordsBitmap c = large;
  c.AndWith(small);
  EXPECT_EQ(c.Count(), 10u) << "records the other does not cover are in no intersection";
  c = large;
  c.AndNotWith(small);
  // Removing records 1 to 10 from 100 leaves 90, the first of which is 11.
  EXPECT_EQ(c.Count(), 90u);
  uint32_t n = 0;
  EXPECT_TRUE(c.FindNext(n));
  EXPECT_EQ(n, 11u);
}

// The bitmap against a plain vector<bool> under random operations.
TEST(RecordsBitmapTest, StressAgainstModel) {
  // The seed goes into the trace, so a failed run names the value that produced it.
  uint64_t seed = kvdb::test::TestSeed();
  SCOPED_TRACE(kvdb::test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  long rounds = kvdb::test::StressSize(20000, 2000);
  uint32_t size = 1 + uint32_t(rng() % 300);
  TRecordsBitmap bits, other;
  // Records count from 1, so the models have one element more than the size and element 0 stays
  // unused.
  std::vector<bool> model(size + 1), other_model(size + 1);
  bits.SetSize(size);
  other.SetSize(size);
  for (long r = 0; r < rounds; ++r) {
    // n runs from 0 to size + 1, so both neighbours outside the valid range come up as well.
    uint32_t n = uint32_t(rng() % (size + 2));
    switch (rng() % 12) {
      case 0:
      case 1:
      case 2:
        bits.Include(n);
        if (n >= 1 && n <= size) model[n] = true;
        break;
      case 3:
        bits.Exclude(n);
        if (n >= 1 && n <= size) model[n] = false;
        break;
      case 4:
        other.Include(n);
        if (n >= 1 && n <= size) other_model[n] = true;
        break;
      case 5:
        bits.AndWith(other);
        for (uint32_t i = 1; i <= size; ++i) model[i] = model[i] && other_model[i];
        break;
      case 6:
        bits.OrWith(other);
        for (uint32_t i = 1; i <= size; ++i) model[i] = model[i] || other_model[i];
        break;
      case 7:
        bits.Invert();
        for (uint32_t i = 1; i <= size; ++i) model[i] = !model[i];
        break;
      case 8: {
        // The search overwrites found, so start keeps the original value for the model's own
        // search and for the check that a failed search leaves n alone.
        uint32_t k = 1 + uint32_t(rng() % 4), start = n, found = n;
        bool ok = bits.FindNext(found, k);
        uint32_t expect = 0, seen = 0;
        for (uint32_t i = start + 1; i <= size; ++i)
          if (model[i] && ++seen == k) {
            expect = i;
            break;
          }
        ASSERT_EQ(ok, expect != 0) << "FindNext from " << start << " k " << k;
        ASSERT_EQ(found, ok ? expect : start);
        break;
      }
      case 9: {
        uint32_t k = 1 + uint32_t(rng() % 4), start = n, found = n;
        bool ok = bits.FindPrior(found, k);
        uint32_t expect = 0, seen = 0;
        // The test compares before the decrement, so from a start of 5 the body sees 4, 3, 2, 1. A
        // start of 0 or 1 skips it altogether, which keeps the unsigned counter from being used
        // after it wraps.
        for (uint32_t i = std::min(start, size + 1); i-- > 1;)
          if (model[i] && ++seen == k) {
            expect = i;
            break;
          }
        ASSERT_EQ(ok, expect != 0) << "FindPrior from " << start << " k " << k;
        ASSERT_EQ(found, ok ? expect : start);
        break;
      }
      case 10: {
        uint32_t new_size = 1 + uint32_t(rng() % 300);
        bits.SetSize(new_size);
        // Both bitmaps change size together, so the combining cases above work on equal sizes;
        // different sizes have their own test.
        other.SetSize(new_size);
        model.resize(new_size + 1);
        other_model.resize(new_size + 1);
        // Shrinking dropped the records above; growing shows them clear.
        for (uint32_t i = size + 1; i <= new_size; ++i) model[i] = other_model[i] = false;
        size = new_size;
        break;
      }
      case 11: {
        // from may be greater than to. The model's loop then does nothing, so such a range must
        // set no records.
        int64_t from = int64_t(rng() % (size + 2)), to = int64_t(rng() % (size + 2));
        bits.IncludeRange(from, to);
        for (int64_t i = std::max<int64_t>(from, 1); i <= std::min<int64_t>(to, size); ++i) model[size_t(i)] = true;
        break;
      }
    }
    // Comparing the count after each round catches a stray or lost bit close to the step that
    // caused it; the single bits are compared once, at the end.
    uint32_t count = 0;
    for (uint32_t i = 1; i <= size; ++i) count += model[i];
    ASSERT_EQ(bits.Count(), count) << "round " << r;
  }
  // Record 0 and size + 1 are asked for too and must read as clear. The range test comes first, so
  // the model is not read outside its elements.
  for (uint32_t i = 0; i <= size + 1; ++i) ASSERT_EQ(bits.IsSet(i), i >= 1 && i <= size && model[i]);
}

}  // namespace
}  // namespace kvdb
