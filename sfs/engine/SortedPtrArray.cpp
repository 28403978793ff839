/*
 * Finds and places keys in a sorted key list through the shared binary search, and words the
 * errors for a failed removal.
 */
#include "sfs/engine/SortedPtrArray.h"

#include <string>

#include "platform/Exception.h"

namespace sfs {

namespace {

int32_t SearchKeys(std::span<const int32_t> Keys, int32_t Key) {
  return SearchSorted(static_cast<int32_t>(Keys.size()), [&](int32_t I) {
    const int32_t K = Keys[static_cast<size_t>(I)];
    return K < Key ? -1 : (K > Key ? 1 : 0);
  });
}

}  // namespace

int32_t SortedKeyIndex(std::span<const int32_t> Keys, int32_t Key) {
  const int32_t Pos = SearchKeys(Keys, Key);
  if (static_cast<size_t>(Pos) < Keys.size() && Keys[static_cast<size_t>(Pos)] == Key) return Pos;
  return -1;
}

int32_t SortedKeyInsertPos(std::span<const int32_t> Keys, int32_t Key) {
  if (Keys.empty()) return 0;
  // A lone equal key is passed: adding 5 to [5] gives 1, where the search would give 0.
  if (Keys.size() == 1) return Key >= Keys[0] ? 1 : 0;
  return SearchKeys(Keys, Key);
}

void RaiseDeleteFailure(int32_t Key, int32_t ItemCount) {
  // An empty array raises here, so the second text is reached only with elements present.
  if (ItemCount == 0) RaiseText(kSortedPtrArrayEmpty);
  RaiseText(std::string(kSortedPtrArrayNotFound) + std::to_string(Key) + ", itemCount = " + std::to_string(ItemCount) +
            "!");
}

}  // namespace sfs
