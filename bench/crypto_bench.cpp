// Page encryption throughput: 4064-byte page data through the page cipher
// (same key text every page, as the page file manager uses it) and with a
// full key setup per page (hash, expansion, default vector), both directions.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/PageCipher.h"
#include "crypto/PageCipherInternal.h"
#include "crypto/Rijndael.h"

namespace {

// Measures how fast one page buffer is enciphered or deciphered in place, pass after pass.
// PageCipherRun hands the key text to a function chosen as template argument, while
// FreshKeyPerPage builds a cipher object from it in every pass. Both use the same key text,
// starting bytes and page size, so their rates compare directly.
constexpr int32_t kPageDataSize = 4064;

std::string PageKeyText() {
  std::string S;
  for (int I = 0; I < 32; ++I) S += static_cast<char>(0x41 + I);
  // The key text is the 32 bytes 0x41 to 0x60 plus one zero byte, 33 in all. Appending the literal
  // "\0" would add nothing, since it reads as an empty C string.
  return S + std::string(1, '\0');
}

std::vector<uint8_t> Page() {
  std::vector<uint8_t> B(kPageDataSize);
  for (size_t I = 0; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I * 13);
  return B;
}

template <bool (*Fn)(const std::string&, uint8_t*, int32_t)>
void PageCipherRun(benchmark::State& State) {
  const std::string Key = PageKeyText();
  auto Data = Page();
  for (auto _ : State) {
    // Works in place, so each pass transforms the output of the one before; the deciphering runs
    // therefore start from bytes that were never enciphered, which is enough for timing.
    if (!Fn(Key, Data.data(), kPageDataSize)) State.SkipWithError("page cipher failed");
    benchmark::DoNotOptimize(Data.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * kPageDataSize);
}

template <bool Encipher>
void FreshKeyPerPage(benchmark::State& State) {
  const std::string Key = PageKeyText();
  auto Data = Page();
  for (auto _ : State) {
    // Built inside the loop on purpose: the key setup is the cost this benchmark adds to that of
    // the page.
    sfs::TCipher_Rijndael Cipher(Key);
    if (Encipher)
      Cipher.EncryptBuffer(Data.data(), Data.data(), kPageDataSize);
    else
      Cipher.DecryptBuffer(Data.data(), Data.data(), kPageDataSize);
    benchmark::DoNotOptimize(Data.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * kPageDataSize);
}

BENCHMARK(PageCipherRun<sfs::EncipherWithKeyText>)->Name("EncipherPage");
BENCHMARK(PageCipherRun<sfs::DecipherWithKeyText>)->Name("DecipherPage");
BENCHMARK(PageCipherRun<sfs::EncipherWithKeyTextPortable>)->Name("EncipherPagePortable");
BENCHMARK(PageCipherRun<sfs::DecipherWithKeyTextPortable>)->Name("DecipherPagePortable");
BENCHMARK(FreshKeyPerPage<true>)->Name("EncipherPageFreshKeySetup");
BENCHMARK(FreshKeyPerPage<false>)->Name("DecipherPageFreshKeySetup");

}  // namespace

BENCHMARK_MAIN();
