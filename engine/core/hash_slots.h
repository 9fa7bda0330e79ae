// Open-addressing tables of item numbers: each slot holds an item's index
// plus one (0 is free), the table's size is a power of two, and a taken slot
// sends an item on to the next one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvdb {

// Puts item `index` into the first free slot from its `hash`; answers the slot.
inline size_t PlaceInSlots(std::vector<uint32_t>& slots, size_t hash, uint32_t index) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = index + 1;
  return i;
}

// Makes `slots` a table of `size` slots holding items 0 .. count - 1, each
// placed by `hash_of(i)`; `placed(i, slot)` learns where each went.
template <class HashOf, class Placed>
void RebuildSlots(std::vector<uint32_t>& slots, size_t size, size_t count, HashOf hash_of, Placed placed) {
  slots.assign(size, 0u);
  for (size_t i = 0; i < count; ++i) placed(i, PlaceInSlots(slots, hash_of(i), uint32_t(i)));
}

template <class HashOf>
void RebuildSlots(std::vector<uint32_t>& slots, size_t size, size_t count, HashOf hash_of) {
  RebuildSlots(slots, size, count, hash_of, [](size_t, size_t) {});
}

}  // namespace kvdb
