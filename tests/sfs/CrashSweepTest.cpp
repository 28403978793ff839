// Every change is all-or-nothing: an operation is run once to count what it
// does to the disk, then again with the power cut at each sync and a sample
// of writes (every event with SFS_CRASH_SWEEP=full), and every image a restart
// could find must open to the container exactly before or exactly after it,
// sound by the checker. Write errors and a full disk at each point must leave
// it exactly before, with the container object still usable.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Stream.h"
#include "sfs/ContainerCheck.h"
#include "sfs/ContainerCreate.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/engine/Pager.h"
#include "support/CrashEnv.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

bool FullSweep() {
  const char* Mode = std::getenv("SFS_CRASH_SWEEP");
  return Mode != nullptr && std::string(Mode) == "full";
}

struct TTally {
  int64_t Points = 0;
  int64_t Images = 0;
  std::map<std::string, int64_t> Outcomes;  // of the failing device and the damaged journals
};
TTally GTally;

class TTallyPrinter final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (GTally.Points > 0)
      std::printf("[crash sweep] %s: %lld crash points, %lld images checked\n", FullSweep() ? "full" : "sampled",
                  static_cast<long long>(GTally.Points), static_cast<long long>(GTally.Images));
    for (const auto& [What, Count] : GTally.Outcomes)
      std::printf("[crash sweep] %s: %lld\n", What.c_str(), static_cast<long long>(Count));
  }
};
[[maybe_unused]] ::testing::Environment* const GTallyPrinter =
    ::testing::AddGlobalTestEnvironment(new TTallyPrinter);

std::vector<uint8_t> Data(uint32_t Seed, size_t Size, bool Compressible) {
  std::mt19937 Random(Seed);
  std::vector<uint8_t> Out(Size);
  for (size_t I = 0; I < Size; ++I)
    Out[I] = Compressible ? static_cast<uint8_t>("crash sweep text "[(I + Random() % 3) % 17]) : static_cast<uint8_t>(Random());
  return Out;
}

// Every folder and file of a container by path; a file's value is its bytes
// read back through the stream, a folder's is "<dir>". Absent: no container.
struct TState {
  bool Present = true;
  std::map<std::string, std::string> Entries;
  bool operator==(const TState&) const = default;
};

void Walk(TSingleFileSystem& S, const std::string& Folder, TState& State) {
  std::vector<TEntryInfo> Entries;
  if (!S.ListFolder(Folder, Entries)) throw Exception("cannot list " + Folder);
  for (const TEntryInfo& E : Entries) {
    if (E.IsDirectory) {
      State.Entries[E.Path] = "<dir>";
      Walk(S, E.Path, State);
      continue;
    }
    TSFSFileStream F(&S, E.Path, kModeReadOnly, "", "", "", 0);
    std::string Bytes;
    char Buffer[16384];
    for (int32_t N; (N = F.Read(Buffer, sizeof Buffer)) > 0;) Bytes.append(Buffer, static_cast<size_t>(N));
    State.Entries[E.Path] = std::move(Bytes);
  }
}

TState Snapshot(TSingleFileSystem& S) {
  TState State;
  Walk(S, "\\", State);
  return State;
}

std::string Describe(const TState& S) {
  if (!S.Present) return "no container";
  std::string Out;
  for (const auto& [Path, Bytes] : S.Entries) Out += Path + "(" + std::to_string(Bytes.size()) + ") ";
  return Out;
}

TContainerSettings SettingsFor(TEnv& Env, int64_t CacheBytes) {
  TContainerSettings Settings;
  Settings.Env = &Env;
  Settings.CacheBytes = CacheBytes;
  Settings.LockTimeoutMs = 0;
  return Settings;
}

struct TScenario {
  std::string Name;
  std::function<void(TSingleFileSystem&)> Setup;  // the committed state before
  std::function<bool(TSingleFileSystem&)> Op;     // true when it reports success
  int64_t CacheBytes = 8 << 20;
  int64_t MaxPartSize = -1;  // > 0: parts of this size
  bool Create = false;       // the operation runs on a container being created
  bool Fresh = false;        // no container before
  std::string Password = "";  // the container's password before the operation
  bool KeepsContents = false;  // the operation changes the stored bytes, not what reads back
};

class CrashSweepTest : public TTempDirTest {
 protected:
  std::string FOpError;  // why the last RunOp failed

  std::string Path() const { return FTemp.File("c.sfs"); }
  std::string Journal() const { return Path() + kJournalSuffix; }

  // Crash points in 0..Events.size(): before and after every sync and every
  // removal (the journal's removal commits), the ends, and a sample of writes.
  static std::vector<int64_t> CrashPoints(const std::vector<TCrashEvent>& Events) {
    const int64_t N = static_cast<int64_t>(Events.size());
    std::set<int64_t> Points{0, N};
    if (FullSweep()) {
      for (int64_t K = 0; K <= N; ++K) Points.insert(K);
      return {Points.begin(), Points.end()};
    }
    int64_t Writes = 0;
    for (TCrashEvent E : Events) Writes += E == TCrashEvent::Write || E == TCrashEvent::Size ? 1 : 0;
    const int64_t Stride = std::max<int64_t>(1, Writes / 6);
    int64_t Seen = 0;
    for (int64_t K = 0; K < N; ++K) {
      switch (Events[static_cast<size_t>(K)]) {
        case TCrashEvent::Flush:
        case TCrashEvent::FolderSync:
        case TCrashEvent::Remove:
        case TCrashEvent::Create:
          Points.insert(K);
          Points.insert(K + 1);
          break;
        case TCrashEvent::Write:
        case TCrashEvent::Size:
          if (Seen++ % Stride == 0) Points.insert(K);
          break;
      }
    }
    return {Points.begin(), Points.end()};
  }

  static std::vector<uint64_t> Seeds(int64_t K) {
    std::vector<uint64_t> Out{0, 1};
    const int Random = FullSweep() ? 6 : 1;
    for (int J = 0; J < Random; ++J) Out.push_back(2 + static_cast<uint64_t>(K) * 7 + static_cast<uint64_t>(J));
    return Out;
  }

  // The committed starting image of a scenario.
  TCrashImage BaseImage(const TScenario& Sc) {
    if (Sc.Fresh) return {};
    auto Env = std::make_unique<TCrashEnv>();
    if (Sc.MaxPartSize > 0) {
      // The part size is only chosen on disk; the files then move into memory.
      const std::string Folder = FTemp.File("made");
      std::filesystem::create_directory(Folder);
      CreateContainerFile(Folder + "/c.sfs", Sc.Password, "", "", 0, Sc.MaxPartSize);
      TCrashImage Image;
      for (const auto& F : std::filesystem::directory_iterator(Folder))
        Image[FTemp.File(F.path().filename().string())] = ReadFileBytes(F.path().string());
      std::filesystem::remove_all(Folder);
      Env = std::make_unique<TCrashEnv>(Image);
    } else {
      TSingleFileSystem S(Path(), kModeCreate, Sc.Password, "", "", 0, SettingsFor(*Env, Sc.CacheBytes));
    }
    {
      TSingleFileSystem S(Path(), kModeReadWrite, Sc.Password, "", "", 0, SettingsFor(*Env, Sc.CacheBytes));
      Sc.Setup(S);
    }
    return Env->View();
  }

  // Opens the container of Env for writing (rolling back what a crash left)
  // and reads it whole; then checks it on disk. Empty when sound and one of
  // Allowed, else what is wrong.
  std::string Verify(const TCrashImage& Image, const std::vector<TState>& Allowed, int64_t CacheBytes = 8 << 20,
                     const std::string& Password = "") {
    TCrashEnv Env(Image);
    TState State;
    State.Present = Env.Exists(Path());
    if (State.Present) {
      try {
        TSingleFileSystem S(Path(), kModeReadWrite, Password, "", "", 0, SettingsFor(Env, CacheBytes));
        State = Snapshot(S);
      } catch (const Exception& E) {
        return std::string("open failed: ") + E.what();
      }
      if (Env.Exists(Journal())) return "the journal is still there after recovery";
    }
    bool Match = false;
    for (const TState& A : Allowed) Match = Match || A == State;
    if (!Match) {
      std::string Text = "unexpected contents: " + Describe(State) + "; allowed:";
      for (const TState& A : Allowed) Text += " [" + Describe(A) + "]";
      return Text;
    }
    if (!State.Present) return {};
    return CheckOnDisk(Env.View(), Password);
  }

  std::string CheckOnDisk(const TCrashImage& Image, const std::string& Password = "") {
    const std::string Folder = FTemp.File("check");
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directory(Folder);
    for (const auto& [Name, Bytes] : Image)
      WriteFileBytes(Folder + "/" + std::filesystem::path(Name).filename().string(), Bytes);
    try {
      const TCheckReport Report = CheckContainer(Folder + "/c.sfs", Password);
      if (!Report.Clean()) return "check: " + FormatFinding(Report.Findings.front());
    } catch (const Exception& E) {
      return std::string("check raised: ") + E.what();
    }
    return {};
  }

  static TState StateOf(const TCrashImage& Image, const std::string& Path, int64_t CacheBytes,
                        const std::string& Password = "") {
    TCrashEnv Env(Image);
    TState State;
    State.Present = Env.Exists(Path);
    if (!State.Present) return State;
    TSingleFileSystem S(Path, kModeReadWrite, Password, "", "", 0, SettingsFor(Env, CacheBytes));
    return Snapshot(S);
  }

  // Runs the operation on Env; false when it reported failure or raised.
  bool RunOp(TCrashEnv& Env, const TScenario& Sc, const std::function<void(TSingleFileSystem&)>& After = {}) {
    try {
      TSingleFileSystem S(Path(), Sc.Create ? kModeCreate : kModeReadWrite, Sc.Password, "", "", 0,
                          SettingsFor(Env, Sc.CacheBytes));
      S.LastError = 0;
      bool Ok = false;
      FOpError = "reported failure";
      try {
        Ok = Sc.Op(S);
      } catch (const Exception& E) {
        FOpError = std::string("raised: ") + E.what();
      }
      FOpError += ", LastError " + std::to_string(S.LastError);
      if (After) After(S);
      return Ok;
    } catch (const Exception& E) {
      FOpError = std::string("open raised: ") + E.what();
      return false;
    }
  }

  // Power loss at every chosen point of the operation.
  void Sweep(const TScenario& Sc) {
    const TCrashImage Base = BaseImage(Sc);
    const TState S0 = StateOf(Base, Path(), Sc.CacheBytes, Sc.Password);
    TCrashEnv Counted(Base);
    ASSERT_TRUE(RunOp(Counted, Sc)) << Sc.Name << ": " << FOpError;
    const TState S1 = StateOf(Counted.View(), Path(), Sc.CacheBytes, Sc.Password);
    if (Sc.KeepsContents) {
      ASSERT_EQ(S0, S1) << Sc.Name << ": the operation changed what reads back";
      ASSERT_NE(Counted.View(), Base) << Sc.Name << ": the operation changed nothing";
    } else {
      ASSERT_NE(S0, S1) << Sc.Name << ": the operation changed nothing";
    }

    const std::vector<int64_t> Points = CrashPoints(Counted.Events());
    int64_t Images = 0;
    int Failures = 0;
    for (int64_t K : Points) {
      TCrashEnv Env(Base);
      Env.CrashAt(K);
      RunOp(Env, Sc);
      for (uint64_t Seed : Seeds(K)) {
        ++Images;
        const std::string Problem = Verify(Env.Image(Seed), {S0, S1}, Sc.CacheBytes, Sc.Password);
        if (!Problem.empty() && ++Failures <= 5)
          ADD_FAILURE() << Sc.Name << ": crash at event " << K << " of " << Counted.EventCount() << ", seed " << Seed
                        << ": " << Problem;
      }
    }
    GTally.Points += static_cast<int64_t>(Points.size());
    GTally.Images += Images;
    std::printf("[crash sweep] %s: %lld events, %zu crash points, %lld images\n", Sc.Name.c_str(),
                static_cast<long long>(Counted.EventCount()), Points.size(), static_cast<long long>(Images));
  }

  // A write error at each write, then a full disk at a spread of room limits:
  // the operation fails, the container object takes a small change, and the
  // container reopens as before plus that change.
  void Faults(const TScenario& Sc) {
    const TCrashImage Base = BaseImage(Sc);
    const TState S0 = StateOf(Base, Path(), Sc.CacheBytes, Sc.Password);
    TCrashEnv Counted(Base);
    ASSERT_TRUE(RunOp(Counted, Sc)) << Sc.Name << ": " << FOpError;
    const TState S1 = StateOf(Counted.View(), Path(), Sc.CacheBytes, Sc.Password);
    TState S0After = S0;
    S0After.Entries["\\after"] = "<dir>";
    TState S1After = S1;
    S1After.Entries["\\after"] = "<dir>";

    auto Check = [&](TCrashEnv& Env, bool Ok, bool FollowUp, const std::string& What) {
      const TCrashImage View = Env.View();
      std::string Problem;
      if (Env.Exists(Journal())) Problem = "a journal is left";
      if (Problem.empty() && !FollowUp) Problem = "the following change failed";
      if (Problem.empty()) Problem = Verify(View, {Ok ? S1After : S0After}, Sc.CacheBytes, Sc.Password);
      if (!Problem.empty()) ADD_FAILURE() << Sc.Name << ": " << What << (Ok ? " (reported success)" : "") << ": " << Problem;
    };

    const int64_t Writes = Counted.WriteCount();
    std::vector<int64_t> Picks;
    const int64_t Stride = FullSweep() ? 1 : std::max<int64_t>(1, Writes / 12);
    for (int64_t W = 1; W <= Writes; W += Stride) Picks.push_back(W);
    if (Picks.back() != Writes) Picks.push_back(Writes);
    for (int64_t W : Picks) {
      TCrashEnv Env(Base);
      Env.FailWriteAt(W);
      bool FollowUp = false;
      const bool Ok = RunOp(Env, Sc, [&](TSingleFileSystem& S) { FollowUp = S.ForceDirectories("\\after"); });
      EXPECT_FALSE(Ok) << Sc.Name << ": write " << W << " of " << Writes << " failed unnoticed";
      Check(Env, Ok, FollowUp, "write error at write " + std::to_string(W));
    }

    const int64_t Used = TCrashEnv(Base).UsedBytes();
    const int64_t Growth = Counted.PeakBytes() - Used;
    const int Steps = FullSweep() ? 40 : 8;
    for (int I = 0; I < Steps; ++I) {
      const int64_t Room = Used + Growth * I / Steps;
      TCrashEnv Env(Base);
      Env.SetRoom(Room);
      bool FollowUp = false;
      const bool Ok = RunOp(Env, Sc, [&](TSingleFileSystem& S) {
        Env.SetRoom(-1);  // room again: the object must go on
        FollowUp = S.ForceDirectories("\\after");
      });
      Check(Env, Ok, FollowUp, "disk full at " + std::to_string(Room - Used) + " of " + std::to_string(Growth) + " bytes");
    }
  }

  // Only the container's own files are ever written, made or removed: its
  // parts by their naming rule, its journal and the names those are made under.
  std::string TouchedOthers(const TCrashEnv& Env) const {
    const std::string Own = Path();
    for (const std::string& P : Env.Touched()) {
      if (P == Own || P == Journal() || P == Journal() + kNewSuffix || P == Own + kNewSuffix) continue;
      if (P.size() > Own.size() && P.compare(0, Own.size(), Own) == 0 &&
          P.find_first_not_of("0123456789", Own.size()) == std::string::npos)
        continue;
      return "touched " + P;
    }
    return {};
  }

  // What a device that fails a sync or a write, once or from then on, leaves:
  // a failure reported (never success unless the change is durable), and the
  // container as before, or its journal kept for the next open, which then
  // restores it. What a power loss right after would find is before or
  // after, and exactly after when success was reported.
  void DeviceFaults(const TScenario& Sc) {
    const TCrashImage Base = BaseImage(Sc);
    const TState S0 = StateOf(Base, Path(), Sc.CacheBytes, Sc.Password);
    TCrashEnv Counted(Base);
    ASSERT_TRUE(RunOp(Counted, Sc)) << Sc.Name << ": " << FOpError;
    const TState S1 = StateOf(Counted.View(), Path(), Sc.CacheBytes, Sc.Password);
    struct TKind {
      const char* Name;
      bool Sync;
      bool Sticky;
      int64_t Count;
    };
    const TKind Kinds[] = {{"sync fails once", true, false, Counted.SyncCount()},
                           {"syncs fail from then on", true, true, Counted.SyncCount()},
                           {"writes fail from then on", false, true, Counted.WriteCount()}};
    for (const TKind& Kind : Kinds) {
      const int64_t Stride = FullSweep() ? 1 : std::max<int64_t>(1, Kind.Count / 8);
      for (int64_t N = 1; N <= Kind.Count; N += (N == Kind.Count ? 1 : std::min(Stride, Kind.Count - N))) {
        TCrashEnv Env(Base);
        if (Kind.Sync)
          Env.FailSyncAt(N, Kind.Sticky);
        else
          Env.FailWriteAt(N, Kind.Sticky);
        int32_t Code = 0;
        bool LaterRefused = true;
        const bool Ok = RunOp(Env, Sc, [&](TSingleFileSystem& S) {
          Code = S.LastError;
          // A container holding a change it could not undo takes no other, and says why.
          if (Code == ToCode(TResultCode::Unfinished))
            LaterRefused = !S.ForceDirectories("\\after") && S.LastError == ToCode(TResultCode::Unfinished);
        });
        const std::string What = Sc.Name + ": " + Kind.Name + " at " + std::to_string(N) + " of " +
                                 std::to_string(Kind.Count) + (Ok ? " (reported success)" : "");
        std::string Problem = TouchedOthers(Env);
        // The reason reaches the caller; "unfinished" only while the journal stands.
        if (Problem.empty() && !Ok && Code != ToCode(TResultCode::DataWrite) &&
            Code != ToCode(TResultCode::ContainerFull) && Code != ToCode(TResultCode::Unfinished))
          Problem = "failed with LastError " + std::to_string(Code);
        if (Problem.empty() && Code == ToCode(TResultCode::Unfinished) && !Env.Exists(Journal()))
          Problem = "reported an unfinished change without its journal";
        if (Problem.empty() && !LaterRefused) Problem = "a later change was taken, or failed for another reason";
        if (Problem.empty()) Problem = Verify(Env.Image(0), Ok ? std::vector<TState>{S1} : std::vector<TState>{S0, S1},
                                              Sc.CacheBytes, Sc.Password);
        if (Problem.empty() && !Ok) Problem = Verify(Env.View(), {S0}, Sc.CacheBytes, Sc.Password);
        if (Problem.empty() && Ok) Problem = Verify(Env.View(), {S1}, Sc.CacheBytes, Sc.Password);
        if (!Problem.empty()) ADD_FAILURE() << What << ": " << Problem;
        ++GTally.Outcomes[std::string("failing device, ") + Kind.Name + ": " +
                          (Ok                                         ? "reported success, after"
                           : Code == ToCode(TResultCode::Unfinished) ? "failed, not rolled back, journal kept, "
                                                                       "before on reopening"
                           : Env.Exists(Journal()) ? "failed, rolled back, journal kept, before on reopening"
                                                   : "failed, before")];
      }
    }
  }

  // A hot journal damaged every way: each open refuses with the journal
  // kept and nothing written, or rolls back to before (a tail that was
  // never synced), never anything else.
  void DamagedJournals(const TScenario& Sc) {
    const TCrashImage Base = BaseImage(Sc);
    const TState S0 = StateOf(Base, Path(), Sc.CacheBytes, Sc.Password);
    TCrashEnv Counted(Base);
    ASSERT_TRUE(RunOp(Counted, Sc)) << Sc.Name << ": " << FOpError;
    const TState S1 = StateOf(Counted.View(), Path(), Sc.CacheBytes, Sc.Password);
    // The last point at which the journal stands beside a written container.
    TCrashImage Hot;
    for (int64_t K = Counted.EventCount(); K > 0 && Hot.empty(); --K) {
      TCrashEnv Env(Base);
      Env.CrashAt(K);
      RunOp(Env, Sc);
      TCrashImage Image = Env.Image(1);
      if (Image.count(Journal()) == 0 || Image.at(Path()) == Base.at(Path())) continue;
      TCrashEnv Probe(Image);
      if (InspectJournal(Path(), Probe, {}) == TJournalState::Hot) Hot = std::move(Image);
    }
    ASSERT_FALSE(Hot.empty()) << Sc.Name;
    const std::vector<uint8_t> J = Hot.at(Journal());

    auto Try = [&](const std::string& Kind, const std::vector<uint8_t>& Journal2, const TCrashImage& Around) {
      TCrashImage Image = Around;
      Image[Journal()] = Journal2;
      TCrashEnv Env(Image);
      std::string Problem;
      std::string Outcome;
      try {
        TSingleFileSystem S(Path(), kModeReadWrite, Sc.Password, "", "", 0, SettingsFor(Env, Sc.CacheBytes));
        const TState State = Snapshot(S);
        if (State != S0 && State != S1) Problem = "opened to " + Describe(State);
        if (Env.Exists(Journal())) Problem = "opened with the journal still there";
        Outcome = "rolled back";
      } catch (const Exception& E) {
        const TCrashImage After = Env.View();
        if (After != Image) Problem = std::string("refused (") + E.what() + ") but changed files";
        Outcome = "refused, journal kept";
      }
      if (Problem.empty()) Problem = TouchedOthers(Env);
      if (!Problem.empty()) ADD_FAILURE() << Sc.Name << ": " << Kind << ": " << Problem;
      ++GTally.Outcomes["damaged journal, " + Kind + ": " + Outcome];
      ++GTally.Images;
    };
    const size_t HeaderBytes = std::min<size_t>(J.size(), 640);
    const size_t BitStride = FullSweep() ? 1 : 61;
    for (size_t Bit = 0; Bit < HeaderBytes * 8; Bit += BitStride) {
      std::vector<uint8_t> Flipped = J;
      Flipped[Bit / 8] ^= static_cast<uint8_t>(1u << (Bit % 8));
      Try("a bit of the header", Flipped, Hot);
    }
    const size_t CutStride = FullSweep() ? 1 : std::max<size_t>(1, J.size() / 512 / 6);
    for (size_t Cut = 0; Cut * 512 < J.size(); Cut += CutStride)
      Try("cut at a 512-byte boundary", std::vector<uint8_t>(J.begin(), J.begin() + static_cast<long>(Cut * 512)), Hot);
    // Another container's journal: the same change cut short on a twin that had moved on.
    TCrashImage Moved = Counted.View();
    Moved.erase(Journal());
    Try("foreign", J, Moved);
    // A stale one: put back after its change was rolled back and made again.
    TCrashEnv Redo(Hot);
    RunOp(Redo, Sc);
    TCrashImage Redone = Redo.View();
    Redone.erase(Journal());
    Try("stale", J, Redone);
  }

  // A folder of files on disk to import.
  std::string MakeTree() {
    const std::string Root = FTemp.File("src");
    std::filesystem::create_directories(Root + "/sub/deeper");
    WriteFileBytes(Root + "/a.txt", Data(1, 300, true));
    WriteFileBytes(Root + "/b.bin", Data(2, 9000, false));
    WriteFileBytes(Root + "/empty", {});
    WriteFileBytes(Root + "/sub/c.txt", Data(3, 40000, true));
    WriteFileBytes(Root + "/sub/deeper/d.bin", Data(4, 70000, false));
    return Root + "/";
  }
};

void WriteFile(TSingleFileSystem& S, const std::string& Name, const std::vector<uint8_t>& Bytes) {
  const int32_t H = S.FileOpen(Name, kModeCreate, "", "", "");
  if (H < 0) throw Exception("cannot create " + Name);
  const int32_t N = S.FileWrite(H, Bytes.data(), static_cast<int32_t>(Bytes.size()));
  S.FileClose(H);
  if (N != static_cast<int32_t>(Bytes.size())) throw Exception("cannot write " + Name);
}

void StreamFile(TSingleFileSystem& S, const std::string& Name, uint16_t Mode, uint8_t Method,
                const std::vector<uint8_t>& Bytes) {
  TSFSFileStream F(&S, Name, Mode, "", "", "", Method);
  F.Seek(0, soEnd);
  if (F.Write(Bytes.data(), static_cast<int32_t>(Bytes.size())) != static_cast<int32_t>(Bytes.size()))
    throw Exception("short stream write");
}

// Body inside one update; an error it raises drops the update and passes on.
bool InUpdate(TSingleFileSystem& S, const std::function<bool()>& Body) {
  S.BeginUpdate();
  bool Ok = false;
  try {
    Ok = Body();
  } catch (const Exception&) {
    S.Rollback();
    throw;
  }
  return S.Commit() && Ok;
}

// As the patch tool replaces its entry: kept only when it reads back as the payload.
bool Patch(TSingleFileSystem& S, const std::string& Payload) {
  S.BeginUpdate();
  bool Matches = false;
  try {
    S.DeleteFile("Attributes.xml");
    S.ImportFiles(Payload, "", 63, true, kImportAsk, false);
    Matches = EntryMatchesFile(S, "Attributes.xml", Payload);
  } catch (const Exception&) {
  }
  if (!Matches) {
    S.Rollback();
    return false;
  }
  return S.Commit();
}

void Keep(TSingleFileSystem& S) {
  WriteFile(S, "\\keep.txt", Data(10, 5000, true));
  S.ForceDirectories("\\docs\\old");
  WriteFile(S, "\\docs\\old\\note.txt", Data(11, 700, true));
}

TEST_F(CrashSweepTest, ImportTreeInOneUpdate) {
  const std::string Tree = MakeTree();
  for (int64_t Cache : {int64_t{8} << 20, int64_t{64} << 10}) {
    Sweep({"import tree, cache " + std::to_string(Cache), Keep,
           [&](TSingleFileSystem& S) {
             return InUpdate(S, [&] { return S.ImportFiles(Tree, "", 63, true, kImportOverwrite, false) > 0; });
           },
           Cache});
  }
}

TEST_F(CrashSweepTest, WriteLoopsInOneUpdate) {
  Sweep({"file writes", Keep, [](TSingleFileSystem& S) {
           return InUpdate(S, [&] {
             S.ForceDirectories("\\new");
             for (int I = 0; I < 4; ++I)
               WriteFile(S, "\\new\\f" + std::to_string(I), Data(20 + I, 3000 + 11000 * I, I % 2 == 0));
             return true;
           });
         }});
}

TEST_F(CrashSweepTest, ReplaceAttributesFile) {
  const std::string Old = FTemp.File("old");
  std::filesystem::create_directory(Old);
  WriteFileBytes(Old + "/Attributes.xml", Data(30, 20000, true));
  const std::string Payload = FTemp.File("patch/Attributes.xml");
  std::filesystem::create_directory(FTemp.File("patch"));
  WriteFileBytes(Payload, Data(31, 26000, true));
  Sweep({"replace Attributes.xml",
         [&](TSingleFileSystem& S) {
           Keep(S);
           S.ImportFiles(Old + "/", "", 63, true, kImportOverwrite, false);
         },
         [&](TSingleFileSystem& S) { return Patch(S, Payload); }, 64 << 10});
}

TEST_F(CrashSweepTest, DeleteFilesAndCutBack) {
  auto Setup = [](TSingleFileSystem& S) {
    Keep(S);
    WriteFile(S, "\\mid.bin", Data(40, 30000, false));
    WriteFile(S, "\\large.bin", Data(41, 300000, false));
  };
  Sweep({"delete files", Setup, [](TSingleFileSystem& S) {
           return InUpdate(S, [&] { return S.DeleteFile("\\mid.bin") && S.DeleteFile("\\large.bin"); });
         }, 64 << 10});
  Sweep({"delete the last file", Setup, [](TSingleFileSystem& S) { return S.DeleteFile("\\large.bin"); }});
}

TEST_F(CrashSweepTest, GrowCompressedFile) {
  for (uint8_t Method : {uint8_t{1}, uint8_t{7}}) {
    Sweep({"append to compressed file, method " + std::to_string(Method),
           [Method](TSingleFileSystem& S) {
             StreamFile(S, "\\z.dat", kModeCreate, Method, Data(50, 120000, true));
             Keep(S);
           },
           [](TSingleFileSystem& S) {
             StreamFile(S, "\\z.dat", kModeReadWrite, 0, Data(51, 90000, true));
             return S.LastError == 0;
           },
           64 << 10});
  }
}

TEST_F(CrashSweepTest, AddAndDropPartFiles) {
  Sweep({"grow into new parts", Keep,
         [](TSingleFileSystem& S) {
           return InUpdate(S, [&] {
             WriteFile(S, "\\big.bin", Data(60, 150000, false));
             return true;
           });
         },
         64 << 10, 65536});
  Sweep({"cut back parts",
         [](TSingleFileSystem& S) {
           Keep(S);
           WriteFile(S, "\\big.bin", Data(61, 150000, false));
         },
         [](TSingleFileSystem& S) { return S.DeleteFile("\\big.bin"); }, 8 << 20, 65536});
}

// Creating is one change too: a crash leaves no container or the old one,
// or the new one, never a part-written first part.
TEST_F(CrashSweepTest, CreateContainer) {
  auto Nothing = [](TSingleFileSystem&) { return true; };
  Sweep({"create a container", {}, Nothing, 8 << 20, -1, true, true});
  Sweep({"create over an old container", Keep, Nothing, 8 << 20, -1, true, false});
}

// A crash in the middle of a commit, then a crash at each event of the
// recovery, then a recovery that must finish the job.
TEST_F(CrashSweepTest, CrashDuringRecovery) {
  const std::string Tree = MakeTree();
  const TScenario Sc{"import tree", Keep,
                     [&](TSingleFileSystem& S) {
                       return InUpdate(S, [&] { return S.ImportFiles(Tree, "", 63, true, kImportOverwrite, false) > 0; });
                     },
                     64 << 10};
  const TCrashImage Base = BaseImage(Sc);
  const TState S0 = StateOf(Base, Path(), Sc.CacheBytes, Sc.Password);
  TCrashEnv Counted(Base);
  ASSERT_TRUE(RunOp(Counted, Sc));
  const TState S1 = StateOf(Counted.View(), Path(), Sc.CacheBytes, Sc.Password);

  // Crash points after the container was first written, while the journal stands.
  std::vector<int64_t> Hot;
  const auto& Events = Counted.Events();
  int64_t Syncs = 0;
  for (int64_t K = 1; K <= Counted.EventCount(); ++K) {
    Syncs += Events[static_cast<size_t>(K - 1)] == TCrashEvent::FolderSync ? 1 : 0;
    if (Syncs == 0) continue;
    TCrashEnv Env(Base);
    Env.CrashAt(K);
    RunOp(Env, Sc);
    if (Env.Image(1).count(Journal()) != 0) Hot.push_back(K);
  }
  ASSERT_FALSE(Hot.empty());
  std::vector<int64_t> Picks;
  const size_t Stride = FullSweep() ? 1 : std::max<size_t>(1, Hot.size() / 3);
  for (size_t I = 0; I < Hot.size(); I += Stride) Picks.push_back(Hot[I]);
  Picks.push_back(Hot.back());

  int64_t Points = 0;
  int64_t Images = 0;
  for (int64_t K : Picks) {
    TCrashEnv First(Base);
    First.CrashAt(K);
    RunOp(First, Sc);
    for (uint64_t Seed : {uint64_t{1}, uint64_t{100} + static_cast<uint64_t>(K)}) {
      const TCrashImage Middle = First.Image(Seed);
      TCrashEnv Recovered(Middle);
      { TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0, SettingsFor(Recovered, Sc.CacheBytes)); }
      for (int64_t K2 = 0; K2 <= Recovered.EventCount(); ++K2) {
        TCrashEnv Env(Middle);
        Env.CrashAt(K2);
        try {
          TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0, SettingsFor(Env, Sc.CacheBytes));
        } catch (const Exception&) {
        }
        ++Points;
        for (uint64_t Seed2 : Seeds(K2)) {
          ++Images;
          const std::string Problem = Verify(Env.Image(Seed2), {S0, S1}, Sc.CacheBytes);
          if (!Problem.empty())
            ADD_FAILURE() << "crash at event " << K << " (seed " << Seed << "), recovery crash at event " << K2
                          << " of " << Recovered.EventCount() << " (seed " << Seed2 << "): " << Problem;
        }
      }
    }
  }
  GTally.Points += Points;
  GTally.Images += Images;
  std::printf("[crash sweep] crash during recovery: %zu commit crashes, %lld recovery crash points, %lld images\n",
              Picks.size(), static_cast<long long>(Points), static_cast<long long>(Images));
}

TEST_F(CrashSweepTest, WriteErrorsAndFullDisk) {
  const std::string Tree = MakeTree();
  Faults({"import tree", Keep, [&](TSingleFileSystem& S) {
            return InUpdate(S, [&] { return S.ImportFiles(Tree, "", 63, true, kImportOverwrite, false) > 0; });
          }});
  const std::string Payload = FTemp.File("Attributes.xml");
  WriteFileBytes(Payload, Data(31, 26000, true));
  Faults({"replace Attributes.xml",
          [&](TSingleFileSystem& S) {
            Keep(S);
            S.ImportFiles(Tree + "a.txt", "", 63, false, kImportOverwrite, false);
            WriteFile(S, "\\Attributes.xml", Data(30, 20000, true));
          },
          [&](TSingleFileSystem& S) { return Patch(S, Payload); }});
  Faults({"delete the last file",
          [](TSingleFileSystem& S) {
            Keep(S);
            WriteFile(S, "\\large.bin", Data(41, 100000, false));
          },
          [](TSingleFileSystem& S) { return S.DeleteFile("\\large.bin"); }});
  Faults({"append to compressed file",
          [](TSingleFileSystem& S) { StreamFile(S, "\\z.dat", kModeCreate, 7, Data(50, 60000, true)); },
          [](TSingleFileSystem& S) {
            StreamFile(S, "\\z.dat", kModeReadWrite, 0, Data(51, 60000, true));
            return S.LastError == 0;
          },
          64 << 10});
  Faults({"grow into new parts", Keep,
          [](TSingleFileSystem& S) {
            return InUpdate(S, [&] {
              WriteFile(S, "\\big.bin", Data(60, 150000, false));
              return true;
            });
          },
          8 << 20, 65536});
}

// The journal's own failure modes: a device that fails syncs and writes at
// every point, and hot journals damaged, foreign or stale.
TEST_F(CrashSweepTest, FailingDeviceAndDamagedJournals) {
  const std::string Tree = MakeTree();
  auto ImportTree = [&](TSingleFileSystem& S) {
    return InUpdate(S, [&] { return S.ImportFiles(Tree, "", 63, true, kImportOverwrite, false) > 0; });
  };
  const TScenario Import{"import tree", Keep, ImportTree, 64 << 10};
  const TScenario Parts{"grow into new parts", Keep,
                        [](TSingleFileSystem& S) {
                          return InUpdate(S, [&] {
                            WriteFile(S, "\\big.bin", Data(60, 150000, false));
                            return true;
                          });
                        },
                        64 << 10, 65536};
  for (const TScenario* Sc : {&Import, &Parts}) {
    DeviceFaults(*Sc);
    DamagedJournals(*Sc);
  }
}

// Compaction moves pages, rewrites what names them and cuts the store (and
// part files) back after the commit; removing a password rewrites every page.
TEST_F(CrashSweepTest, CompactAndRemovePassword) {
  auto Setup = [](TSingleFileSystem& S) {
    Keep(S);
    WriteFile(S, "\\mid.bin", Data(80, 60000, false));
    StreamFile(S, "\\z.dat", kModeCreate, 1, Data(81, 50000, true));
    WriteFile(S, "\\tail.bin", Data(82, 40000, false));
    if (!S.DeleteFile("\\mid.bin")) throw Exception("cannot delete");
  };
  auto Compact = [](TSingleFileSystem& S) { return S.Compact().PagesMoved > 0; };
  Sweep({"compact", Setup, Compact, 64 << 10, -1, false, false, "", true});
  Sweep({"compact across parts", Setup, Compact, 8 << 20, 65536, false, false, "", true});
  Sweep({"compact protected", Setup, Compact, 64 << 10, -1, false, false, "outer", true});
  Sweep({"remove the password", Setup,
         [](TSingleFileSystem& S) {
           S.RemovePassword("outer");
           return !S.Encrypted();
         },
         64 << 10, -1, false, false, "outer", true});
}

TEST_F(CrashSweepTest, CompactAndRemovePasswordFaults) {
  auto Setup = [](TSingleFileSystem& S) {
    Keep(S);
    WriteFile(S, "\\mid.bin", Data(90, 60000, false));
    WriteFile(S, "\\tail.bin", Data(91, 40000, false));
    if (!S.DeleteFile("\\mid.bin")) throw Exception("cannot delete");
  };
  Faults({"compact", Setup, [](TSingleFileSystem& S) { return S.Compact().PagesMoved > 0; }, 64 << 10});
  Faults({"remove the password", Setup,
          [](TSingleFileSystem& S) {
            S.RemovePassword("outer");
            return !S.Encrypted();
          },
          64 << 10, -1, false, false, "outer"});
}

// With every cached page dirty, the page that a write must first copy to the
// journal stays in the cache once it is loaded.
TEST_F(CrashSweepTest, WriteOnceCacheIsFullOfDirtyPages) {
  TContainerSettings Settings;
  Settings.CacheBytes = 32 << 10;  // 8 pages
  { TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0, Settings); }
  {
    TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0, Settings);
    WriteFile(S, "\\a", Data(70, 10000, false));
  }
  TSingleFileSystem S(Path(), kModeReadWrite, "", "", "", 0, Settings);
  S.BeginUpdate();
  const int32_t H = S.FileOpen("\\b", kModeCreate, "", "", "");
  const std::vector<uint8_t> Bytes = Data(71, 100000, false);
  ASSERT_GE(H, 0);
  // The write raises "TDIRManager.WriteItem - can not save page, pageNo = 4".
  int32_t Put = 0;
  EXPECT_NO_THROW(Put = S.FileWrite(H, Bytes.data(), 100000));
  EXPECT_EQ(Put, 100000);
  S.FileClose(H);
  EXPECT_TRUE(S.Commit());
}

// Sequential reads bring pages in by read-ahead, several at a time; eviction
// then drops several clean pages in a row.
TEST_F(CrashSweepTest, ReadAheadOverflowsSmallCache) {
  const std::vector<uint8_t> Bytes = Data(72, 300000, false);
  {
    TSingleFileSystem S(Path(), kModeCreate, "", "", "", 0);
    WriteFile(S, "\\big", Bytes);
  }
  TContainerSettings Settings;
  Settings.CacheBytes = 32 << 10;  // 8 pages
  TSingleFileSystem S(Path(), kModeReadOnly, "", "", "", 0, Settings);
  TSFSFileStream F(&S, "\\big", kModeReadOnly, "", "", "", 0);
  std::vector<uint8_t> Back(Bytes.size());
  EXPECT_EQ(F.Read(Back.data(), static_cast<int32_t>(Back.size())), static_cast<int32_t>(Back.size()));
  EXPECT_EQ(Back, Bytes);
}

}  // namespace
}  // namespace sfs
