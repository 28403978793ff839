/*
 * Keeps one status line up to date on a terminal. Update limits how often it draws, works out the
 * average rate since construction and writes the text Render composes; Clear erases the line so
 * that other output can take its place. Without a positive total the bar stays at 0%.
 */
#include "tools/sfs/ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/sfs/Format.h"
#include "tools/sfs/Io.h"

namespace sfs::cli {

namespace {

constexpr int64_t kRedrawMicros = 100000;
constexpr int kDefaultWidth = 80;
constexpr int kBarCells = 20;

// The steady clock does not jump when the system time is set, so the redraw interval and the rate
// stay right.
int64_t MonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int TerminalWidth(int Fd) {
  winsize Ws{};
  if (::ioctl(Fd, TIOCGWINSZ, &Ws) == 0 && Ws.ws_col > 0) return Ws.ws_col;
  return kDefaultWidth;
}

// Keeps the end of a long name: the file name matters more than its folders.
std::string FitName(const std::string& Name, int Room) {
  if (Room <= 0) return {};
  if (static_cast<int>(Name.size()) <= Room) return Name;
  if (Room <= 3) return Name.substr(Name.size() - static_cast<size_t>(Room));
  // The dots count towards Room: with 10, "docs/readme.txt" becomes "...dme.txt".
  return "..." + Name.substr(Name.size() - static_cast<size_t>(Room - 3));
}

}  // namespace

TProgressBar::TProgressBar(bool Enabled, int Fd)
    : FFd(Fd), FActive(Enabled && ::isatty(Fd) == 1), FStart(MonotonicMicros()) {}

TProgressBar::~TProgressBar() { Clear(); }

std::string TProgressBar::Render(int64_t Done, int64_t Total, double BytesPerSecond, const std::string& Name,
                                 int Width) {
  Done = std::max<int64_t>(Done, 0);
  // The cap keeps Filled within kBarCells; more would make the count of dots negative, and huge
  // once cast to size_t.
  if (Total > 0) Done = std::min(Done, Total);
  const double Fraction = Total > 0 ? static_cast<double>(Done) / static_cast<double>(Total) : 0.0;
  // Rounds down: 50 of 200 gives 5 of the 20 cells and 25%.
  const int Filled = static_cast<int>(Fraction * kBarCells);
  std::string Line = "[";
  Line.append(static_cast<size_t>(Filled), '#');
  Line.append(static_cast<size_t>(kBarCells - Filled), '.');
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "] %3d%% ", static_cast<int>(Fraction * 100.0));
  Line += Buf;
  Line += HumanSize(Done);
  if (Total > 0) Line += " / " + HumanSize(Total);
  if (BytesPerSecond > 0) Line += "  " + HumanSize(static_cast<int64_t>(BytesPerSecond)) + "/s";
  // The last column stays free so that the cursor does not wrap, as the carriage return of the
  // next draw could not get back to this line.
  if (static_cast<int>(Line.size()) >= Width) return Line.substr(0, static_cast<size_t>(std::max(Width - 1, 0)));
  const int Room = Width - 1 - static_cast<int>(Line.size()) - 2;
  if (!Name.empty() && Room > 0) Line += "  " + FitName(Name, Room);
  return Line;
}

void TProgressBar::Update(int64_t Done, const std::string& Name) {
  if (!FActive) return;
  const int64_t Now = MonotonicMicros();
  if (FLastDraw >= 0 && Now - FLastDraw < kRedrawMicros) return;
  FLastDraw = Now;
  const double Seconds = static_cast<double>(Now - FStart) / 1e6;
  // No rate for the first 0.2 seconds, when so short a span would give erratic figures.
  const double Rate = Seconds > 0.2 ? static_cast<double>(Done) / Seconds : 0.0;
  // Erasing to the end of the line removes what a longer earlier text would leave behind.
  WriteAll(FFd, "\r\x1b[K" + Render(Done, FTotal, Rate, Name, TerminalWidth(FFd)));
  FShown = true;
}

void TProgressBar::Clear() {
  if (!FShown) return;
  WriteAll(FFd, "\r\x1b[K");
  FShown = false;
  FLastDraw = -1;
}

}  // namespace sfs::cli
