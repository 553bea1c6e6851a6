/*
 * Exercises the in-memory store through the StateStore interface, then the integer helpers and
 * parallel writers on top of it.
 */
#include "vav/store/mem/mem.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vav::store::mem {
namespace {

TEST(MemStoreTest, ReadWriteDeleteAndPrivateCopies) {
  auto s = New({}, "mem:anything");
  ASSERT_TRUE(s);
  StateStore& st = **s;
  EXPECT_EQ(st.String(), "mem.Store");
  EXPECT_EQ(st.ReadState(StateKey("k")).error(), ErrStateMissing);
  std::string v = "value";
  ASSERT_EQ(st.WriteState(StateKey("k"), v), nullptr);
  v[0] = 'X';
  EXPECT_EQ(*st.ReadState(StateKey("k")), "value") << "the store kept the caller's buffer";
  // Empty bytes and std::nullopt differ: the first leaves an entry that reads back, the second
  // removes it.
  ASSERT_EQ(st.WriteState(StateKey("e"), ""), nullptr);
  EXPECT_EQ(*st.ReadState(StateKey("e")), "") << "an empty value is present";
  ASSERT_EQ(st.WriteState(StateKey("k"), std::nullopt), nullptr);
  EXPECT_EQ(st.ReadState(StateKey("k")).error(), ErrStateMissing);
  EXPECT_EQ(dynamic_cast<ExportableStore*>(&st), nullptr);
}

TEST(MemStoreTest, IntHelpersAndConcurrentWriters) {
  Store st;
  ASSERT_EQ(PutStoreInt(st, StateKey("_debug_x_until"), -42), nullptr);
  EXPECT_EQ(*st.ReadState(StateKey("_debug_x_until")), "-42");
  EXPECT_EQ(*ReadStoreInt(st, StateKey("_debug_x_until")), -42);
  ASSERT_EQ(st.WriteState(StateKey("bad"), "12x"), nullptr);
  EXPECT_EQ(ReadStoreInt(st, StateKey("bad")).error().String(),
            "strconv.ParseInt: parsing \"12x\": invalid syntax");
  // ReadStoreInt passes the store's own error on, so comparing it with ErrStateMissing still
  // works.
  EXPECT_EQ(ReadStoreInt(st, StateKey("none")).error(), ErrStateMissing);

  // Each thread writes 0 to 199 under its own key, so every key must end at 199 however the
  // threads interleave. What they share is the store's map and its lock.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&st, i] {
      for (int j = 0; j < 200; j++) (void)PutStoreInt(st, StateKey("k" + std::to_string(i)), j);
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 4; i++) EXPECT_EQ(*ReadStoreInt(st, StateKey("k" + std::to_string(i))), 199);
}

}  // namespace
}  // namespace vav::store::mem
