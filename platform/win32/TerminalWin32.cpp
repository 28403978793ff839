// Password prompts on the Windows console: the prompt in UTF-16, the line read
// with echo off and handed on in UTF-8, as a Linux terminal gives it.
#include <windows.h>

#include <string>

#include "platform/Terminal.h"

namespace sfs {

namespace {

constexpr size_t kLineReserve = 256;

// Zeroes the whole buffer of S; SecureZeroMemory keeps the stores although S
// is released right afterwards.
template <class TString>
void Wipe(TString& S) {
  SecureZeroMemory(S.data(), S.capacity() * sizeof(S[0]));
}

std::wstring Widen(const std::string& Text) {
  const int N = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Wide(static_cast<size_t>(N > 0 ? N : 0), L'\0');
  if (N > 0) MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Wide.data(), N);
  return Wide;
}

void WriteAll(HANDLE Out, const std::wstring& Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    DWORD N = 0;
    if (!WriteConsoleW(Out, Text.data() + Done, static_cast<DWORD>(Text.size() - Done), &N, nullptr) || N == 0) return;
    Done += N;
  }
}

class TConsole {
 public:
  TConsole()
      : FIn(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr)),
        FOut(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr)) {}
  ~TConsole() {
    if (FIn != INVALID_HANDLE_VALUE) CloseHandle(FIn);
    if (FOut != INVALID_HANDLE_VALUE) CloseHandle(FOut);
  }
  TConsole(const TConsole&) = delete;
  TConsole& operator=(const TConsole&) = delete;
  bool Open() const { return FIn != INVALID_HANDLE_VALUE && FOut != INVALID_HANDLE_VALUE; }
  HANDLE In() const { return FIn; }
  HANDLE Out() const { return FOut; }

 private:
  HANDLE FIn, FOut;
};

}  // namespace

bool ReadPasswordFromTerminal(const std::string& Caption, const std::string& Prompt, std::string& Password) {
  TConsole Console;
  DWORD Old = 0;
  if (!Console.Open() || !GetConsoleMode(Console.In(), &Old)) return false;
  SetConsoleMode(Console.In(), (Old | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT});
  WriteAll(Console.Out(), Widen(Caption + "\n" + Prompt));
  std::wstring Line;
  // Room up front: a growing buffer would leave copies of the typed text behind.
  Line.reserve(kLineReserve);
  bool Ended = false;
  for (;;) {
    wchar_t C;
    DWORD N = 0;
    if (!ReadConsoleW(Console.In(), &C, 1, &N, nullptr) || N == 0) {
      Ended = true;
      break;
    }
    // A console line ends in CR LF: both must leave the input, or the next read starts with the LF.
    if (C == L'\r') continue;
    if (C == L'\n') break;
    Line += C;
  }
  SetConsoleMode(Console.In(), Old);
  WriteAll(Console.Out(), L"\n");
  if (Ended && Line.empty()) return false;
  std::string Narrow;
  const int Size = WideCharToMultiByte(CP_UTF8, 0, Line.data(), static_cast<int>(Line.size()), nullptr, 0, nullptr,
                                       nullptr);
  Narrow.reserve(static_cast<size_t>(Size > 0 ? Size : 0) + kLineReserve);
  Narrow.resize(static_cast<size_t>(Size > 0 ? Size : 0));
  if (Size > 0)
    WideCharToMultiByte(CP_UTF8, 0, Line.data(), static_cast<int>(Line.size()), Narrow.data(), Size, nullptr, nullptr);
  Wipe(Line);
  // Wipe the old text before it is replaced: it may be a password.
  Wipe(Password);
  Password.swap(Narrow);
  Wipe(Narrow);
  return true;
}

}  // namespace sfs
