#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// Random generators: the base generator TRandom and the byte-wise LFSR
// generator that draws the page key of an encrypted container. Their output
// is only as unpredictable as their seed: key material is seeded from the
// operating system's random source (see FillRandomKey).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/Protection.h"
#include "platform/Stream.h"

namespace sfs {

class ERandom : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr const char* kRandomInvalidData = "Invalid Random Data detected.";
inline constexpr const char* kRandomProtected = "Random Data are protected.";

// Mixed into every seeding; an arbitrary fixed value of this system.
inline constexpr int32_t kRandomBaseSeed = 0x3A5C96E1;

// Markers after a saved state: plain, or passed through the chained object.
inline constexpr uint16_t kStateMarkerPlain = 0x0100;
inline constexpr uint16_t kStateMarkerProtected = 0x0101;
inline constexpr int32_t kStateLineWidth = 64;

class TRandom : public TProtection {
 public:
  // Sets the register size, then (when Bits > 0) seeds from the clock if
  // SeedFromClock, otherwise from the bytes of SeedText.
  explicit TRandom(std::string_view SeedText = {}, int32_t Bits = 0, bool SeedFromClock = false,
                   TProtection* Chained = nullptr);
  ~TRandom() override;

  // Restart from the seed text for every action (caWipe: from the clock), so
  // enciphering and deciphering apply the same stream.
  void StartAction(TCodeAction Action) override;
  void FinishAction(TCodeAction Action) override;
  // XORs the data with generator output (caAccumulate: only draws it).
  void ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action) override;
  std::string_view ClassName() const override { return "TRandom"; }

  virtual void SetRegisterSize(int32_t Bits);
  // The state as Base64 text, with a check and a marker.
  virtual std::string SaveState();
  // Raises ERandom kRandomInvalidData for text that is not a state of this
  // class (bad marker, check, size or fields) and kRandomProtected for a
  // protected state without a chained object to unprotect it.
  virtual void LoadState(const std::string& Text);
  // Size > 0: seed from Data; Size < 0: from the clock; 0: from the base seed.
  virtual void Seed(const void* Data, int32_t Size);
  virtual void Fill(void* Buffer, int32_t Count);
  // Four output bytes as a number, reduced to -Range..Range (see the .cpp).
  virtual int32_t NextInt(int32_t Range);
  // Label, length as four hexadecimal digits, CR LF, state text in lines of 64.
  virtual void SaveToStream(TStream& Stream);
  // Returns false, having read only the label, when the stream holds another
  // class's state. Raises ERandom for a damaged state, "Stream read error"
  // for a short one.
  virtual bool LoadFromStream(TStream& Stream);

  int32_t RegisterBits() const noexcept { return FRegisterBits; }
  int32_t OutputCount() const noexcept { return FOutputCount; }
  int32_t Value() const noexcept { return FValue; }

 protected:
  struct TDeferSetup {};
  // For derived classes, whose constructor runs Setup once their own parts exist.
  TRandom(TDeferSetup, std::string_view SeedText, TProtection* Chained);
  void Setup(int32_t Bits, bool SeedFromClock);
  void SeedFromText() { Seed(FSeedText.data(), static_cast<int32_t>(FSeedText.size())); }
  std::string StateLabel() const;
  // Wraps the state fields (Body) into the saved byte form and back.
  std::string SealState(std::string Body);
  std::string UnsealState(const std::string& Text);

  int32_t FValue = 0;
  std::string FSeedText;
  int32_t FOutputCount = 0;
  int32_t FRegisterBits = -1;
  int32_t FBaseSeed = kRandomBaseSeed;
  bool FStateReset = false;  // the derived destructor already reset the state
};

struct TLfsrSize {
  uint16_t Bits;
  uint8_t Tap;
};
inline constexpr int32_t kLfsrSizeCount = 34;
extern const std::array<TLfsrSize, kLfsrSizeCount> LfsrSizeTable;

class TRandom_LFSR : public TRandom {
 public:
  explicit TRandom_LFSR(std::string_view SeedText = {}, int32_t Bits = 0, bool SeedFromClock = false,
                        TProtection* Chained = nullptr);
  ~TRandom_LFSR() override;

  std::string_view ClassName() const override { return "TRandom_LFSR"; }
  // Bits < 1 means 128. Takes the largest row of LfsrSizeTable not above
  // Bits (the 128-bit row when Bits is below them all) and resets the register.
  void SetRegisterSize(int32_t Bits) override;
  std::string SaveState() override;
  void LoadState(const std::string& Text) override;
  void Seed(const void* Data, int32_t Size) override;
  // Count stepped bytes, written from the buffer's last byte to its first.
  void Fill(void* Buffer, int32_t Count) override;

  int32_t Position() const noexcept { return FPosition; }
  int32_t LastIndex() const noexcept { return FLastIndex; }

 private:
  uint8_t StepGeneral();
  uint8_t Step128();
  void UseRow(const TLfsrSize& Row);

  int32_t FPosition = 0;
  int32_t FLastIndex = 0;
  std::array<uint16_t, 256> FFeedbackTable{};
  std::array<uint8_t, 256> FRegister{};
  uint8_t (TRandom_LFSR::*FStepRoutine)() = &TRandom_LFSR::StepGeneral;
};

}  // namespace sfs
