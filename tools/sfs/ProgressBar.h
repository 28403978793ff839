#pragma once
// A one-line progress bar on standard error: bytes done of the total, rate
// and the current name. It draws only when standard error is a terminal.

#include <cstdint>
#include <string>

namespace sfs::cli {

class TProgressBar {
 public:
  // Enabled false (or a descriptor that is not a terminal) keeps it silent.
  explicit TProgressBar(bool Enabled, int Fd = 2);
  // Clears the line.
  ~TProgressBar();
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  void SetTotal(int64_t Bytes) { FTotal = Bytes; }
  // Redraws at most ten times a second.
  void Update(int64_t Done, const std::string& Name);
  // Removes the bar so that a message line can follow; the next Update draws again.
  void Clear();

  bool Active() const { return FActive; }

  // One bar line of at most Width columns (pure; Update draws this).
  static std::string Render(int64_t Done, int64_t Total, double BytesPerSecond, const std::string& Name,
                            int Width);

 private:
  int FFd;
  bool FActive;
  bool FShown = false;
  int64_t FTotal = 0;
  int64_t FStart = 0;      // microseconds
  int64_t FLastDraw = -1;  // microseconds
};

}  // namespace sfs::cli
