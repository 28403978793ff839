#pragma once
// Reading ahead across the files of a folder. A program that copies a tree
// (tar, cp -r, rsync) reads each folder's files one after the other, in the
// order the listing gave them, and waits for every file in turn. A read of
// the folder's first file, or one further on than the last, starts fetching
// the next files on a thread of their own so they are ready before they are
// asked for. The file that ends what was fetched is read as usual, and its
// read fetches the next stretch.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sfs::cli {

class TFolderReadAhead {
 public:
  struct TFile {
    int32_t Index = -1;     // record number
    int64_t Size = 0;       // stored bytes: what fetching it costs
    bool IsFolder = false;  // takes a place in the order, never fetched
  };
  struct TLimits {
    size_t Files = 128;              // fetched ahead of the last read, at most
    int64_t Bytes = 16 << 20;        // fetched at once, at most
    int64_t LargestFile = 1 << 20;   // larger files are left to the kernel's own read-ahead
    size_t Folders = 64;             // listings remembered
  };
  // Fetch runs on the read-ahead thread, one file at a time.
  using TFetch = std::function<void(int32_t Index)>;

  TFolderReadAhead(TFetch Fetch, TLimits Limits);
  ~TFolderReadAhead();
  TFolderReadAhead(const TFolderReadAhead&) = delete;
  TFolderReadAhead& operator=(const TFolderReadAhead&) = delete;

  // Files: the folder's entries in the order a listing gave them.
  void Listed(int32_t Folder, std::vector<TFile> Files);
  // A reader asked for the start of the file at Position of Folder's listing.
  void Read(int32_t Folder, size_t Position);

  // No fetch starts after this. A fetch under way runs on: it may wait for
  // a reply only the caller's thread gives, so that thread keeps serving
  // until Stopped().
  void RequestStop();
  bool Stopped();
  // Waits until every fetch asked for so far is done.
  void Drain();

 private:
  struct TPlan {
    std::vector<TFile> Files;
    size_t FirstFile = SIZE_MAX;  // position of the first entry that is no folder
    size_t LastRead = SIZE_MAX;   // position of the last read that came
    size_t Queued = 0;           // positions below are fetched or queued
    uint64_t Stamp = 0;          // when listed: the oldest is forgotten first
  };

  void Work();

  const TFetch FFetch;
  const TLimits FLimits;
  std::mutex FLock;
  std::condition_variable FWake;  // work for the thread
  std::condition_variable FDone;  // the thread went idle
  std::unordered_map<int32_t, TPlan> FPlans;
  std::deque<int32_t> FQueue;
  uint64_t FClock = 0;
  bool FStop = false;
  bool FBusy = false;
  std::thread FThread;
};

}  // namespace sfs::cli
