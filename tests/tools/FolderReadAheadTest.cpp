// Reading ahead across a folder's files: what a read starts fetching, in
// which order, and that stopping leaves nothing running.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/sfs/FolderReadAhead.h"

namespace sfs::cli {
namespace {

using TFile = TFolderReadAhead::TFile;

// Records what was fetched; a closed gate holds the fetch thread in its first fetch.
class TRecorder {
 public:
  void Fetch(int32_t Index) {
    std::unique_lock Lock(FLock);
    ++FEntered;
    FChanged.notify_all();
    FChanged.wait(Lock, [this] { return FOpen; });
    FFetched.push_back(Index);
  }
  void Close() {
    std::lock_guard Lock(FLock);
    FOpen = false;
  }
  void Open() {
    std::lock_guard Lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void WaitEntered(int Count) {
    std::unique_lock Lock(FLock);
    FChanged.wait(Lock, [&] { return FEntered >= Count; });
  }
  std::vector<int32_t> Take() {
    std::lock_guard Lock(FLock);
    return std::exchange(FFetched, {});
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = true;
  int FEntered = 0;  // fetches begun
  std::vector<int32_t> FFetched;
};

// Folder 1: a folder at place 0, then files 10..19 at places 1..10 (file 13
// too large to fetch).
std::vector<TFile> Listing() {
  std::vector<TFile> Files = {{100, 0, true}};
  for (int32_t I = 10; I < 20; ++I) Files.push_back({I, I == 13 ? 5000 : 100, false});
  return Files;
}

TFolderReadAhead::TLimits Limits() {
  TFolderReadAhead::TLimits L;
  L.Files = 4;
  L.Bytes = 1000;
  L.LargestFile = 1000;
  L.Folders = 2;
  return L;
}

TEST(FolderReadAheadTest, ReadsInListingOrderFetchTheNextStretch) {
  TRecorder Got;
  TFolderReadAhead Ahead([&](int32_t I) { Got.Fetch(I); }, Limits());
  Ahead.Listed(1, Listing());
  // Position: in the listing above (0 is the folder).
  const struct {
    size_t Position;
    std::vector<int32_t> Fetched;
  } kSteps[] = {
      {2, {}},            // not the first file, nothing read before: no order seen
      {1, {}},            // backwards
      {2, {12, 14, 15}},  // onwards: the next four places, the large file left out
      {3, {16}},          // onwards again: four places ahead once more
      {8, {18, 19}},      // the file after the stretch, read by request
      {10, {}},           // the end
  };
  for (const auto& Step : kSteps) {
    SCOPED_TRACE(Step.Position);
    Ahead.Read(1, Step.Position);
    Ahead.Drain();
    EXPECT_EQ(Got.Take(), Step.Fetched);
  }
  // A folder never listed, a place past the end: nothing.
  Ahead.Read(2, 1);
  Ahead.Read(1, 11);
  Ahead.Drain();
  EXPECT_TRUE(Got.Take().empty());
}

TEST(FolderReadAheadTest, TheFirstFileStartsItAndTheOldestListingIsForgotten) {
  TRecorder Got;
  TFolderReadAhead Ahead([&](int32_t I) { Got.Fetch(I); }, Limits());
  Ahead.Listed(1, Listing());
  Ahead.Listed(2, {{20, 10, false}, {21, 10, false}});
  Ahead.Listed(3, {{30, 10, false}, {31, 10, false}});  // two kept: folder 1 goes
  Ahead.Read(1, 1);
  Ahead.Read(2, 0);
  Ahead.Drain();
  EXPECT_EQ(Got.Take(), (std::vector<int32_t>{21}));
  // Listing again starts over.
  Ahead.Listed(1, Listing());
  Ahead.Read(1, 1);
  Ahead.Drain();
  EXPECT_EQ(Got.Take(), (std::vector<int32_t>{11, 12, 14}));
}

TEST(FolderReadAheadTest, AFileAskedForBeforeItsTurnAndStoppingFetchNoMore) {
  TRecorder Got;
  TFolderReadAhead Ahead([&](int32_t I) { Got.Fetch(I); }, Limits());
  Ahead.Listed(1, Listing());
  Got.Close();
  Ahead.Read(1, 1);  // queues 11, 12, 14; the thread waits inside 11
  Got.WaitEntered(1);
  Ahead.Read(1, 3);  // 12 came by request: not fetched again; 15 and 16 queued
  Got.Open();
  Ahead.Drain();
  EXPECT_EQ(Got.Take(), (std::vector<int32_t>{11, 14, 15, 16}));

  // Stopping while a fetch is under way: it runs to its end, nothing after it.
  Got.Close();
  Ahead.Read(1, 8);  // queues 18 and 19; the thread waits inside 18
  Got.WaitEntered(5);
  Ahead.RequestStop();
  EXPECT_FALSE(Ahead.Stopped());
  Got.Open();
  while (!Ahead.Stopped()) std::this_thread::yield();
  Ahead.Read(1, 9);
  EXPECT_EQ(Got.Take(), (std::vector<int32_t>{18}));
}

}  // namespace
}  // namespace sfs::cli
