#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// Wiping of key material. The fills here are not removed by the optimiser even
// when the memory is released right afterwards.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace sfs {

// Sets Size bytes at Data to Value (no effect for a null Data or Size 0).
void SecureFill(void* Data, uint8_t Value, size_t Size) noexcept;

// Sets Size bytes at Data to zero.
inline void SecureWipe(void* Data, size_t Size) noexcept { SecureFill(Data, 0, Size); }

// The three-pass overwrite used for texts that held secrets: 0xAA, 0x55, 0x00.
void SecureScrub(void* Data, size_t Size) noexcept;

// Zeroes the whole capacity of S (the inline buffer too) and empties it.
void WipeString(std::string& S) noexcept;

// Allocator that zeroes every block before handing it back, so a container
// that grows leaves no copies of its old contents behind.
template <typename T>
struct TWipingAllocator {
  using value_type = T;
  TWipingAllocator() = default;
  template <typename U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
  T* allocate(size_t N) {
    if (N > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(N * sizeof(T)));
  }
  void deallocate(T* P, size_t N) noexcept {
    SecureWipe(P, N * sizeof(T));
    ::operator delete(P);
  }
  template <typename U>
  bool operator==(const TWipingAllocator<U>&) const noexcept { return true; }
};

// A byte buffer for key material: zeroed before its memory is released.
using TSecureBytes = std::vector<uint8_t, TWipingAllocator<uint8_t>>;

// A string for secret texts: zeroed before its memory is released, the
// short-string buffer inside the object included.
class TSecureString {
 public:
  TSecureString() = default;
  explicit TSecureString(size_t Size, char Fill = '\0') : FText(Size, Fill) {}
  TSecureString(const char* Data, size_t Size) : FText(Data, Size) {}
  TSecureString(const TSecureString&) = default;
  TSecureString& operator=(const TSecureString&) = default;
  ~TSecureString() { SecureWipe(FText.data(), FText.capacity()); }

  char* data() noexcept { return FText.data(); }
  const char* data() const noexcept { return FText.data(); }
  size_t size() const noexcept { return FText.size(); }
  bool empty() const noexcept { return FText.empty(); }
  char& operator[](size_t I) noexcept { return FText[I]; }
  char operator[](size_t I) const noexcept { return FText[I]; }
  // A plain copy for interfaces that take std::string; the caller wipes it.
  std::string ToString() const { return std::string(FText.data(), FText.size()); }

 private:
  std::basic_string<char, std::char_traits<char>, TWipingAllocator<char>> FText;
};

}  // namespace sfs
