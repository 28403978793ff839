#pragma once
// The commands of the sfs tool. Each returns the exit code (kExitDone or
// kExitPartly); errors that end the whole command (the archive cannot be
// opened, usage errors) are raised and become kExitFailure.

#include <string>
#include <vector>

#include "tools/sfs/Session.h"

namespace sfs::cli {

struct TCreateOptions {
  std::string Method = "none";
  std::string PartSize;  // empty: chosen by the volume
  bool Password = false;
  bool Force = false;    // replace an existing archive
};

struct TListOptions {
  std::string Path;
  bool Long = false;
  bool Recursive = false;
  bool Json = false;
};

struct TInfoOptions {
  bool Json = false;
};

struct TAddOptions {
  std::vector<std::string> Sources;
  std::string To;
  std::string Method;  // empty: the archive's default
  bool SkipExisting = false;
  bool Overwrite = false;
  bool Create = false;                // make the archive when it does not exist
  std::vector<std::string> Excludes;  // fnmatch patterns for names and paths below a source
  bool DryRun = false;
  bool Verbose = false;
};

struct TExtractOptions {
  std::vector<std::string> Paths;  // empty: everything
  std::string Target = ".";
  bool KeepExisting = false;  // leave files that exist on disk
  bool Overwrite = false;     // the default, said out loud
  bool DryRun = false;
  bool Verbose = false;
};

struct TCatOptions {
  std::string Path;
};

struct TRemoveOptions {
  std::vector<std::string> Paths;
  bool Recursive = false;
  bool DryRun = false;
  bool Verbose = false;
};

struct TMkdirOptions {
  std::vector<std::string> Paths;
};

struct TCheckOptions {
  bool Json = false;
};

struct TRecoverOptions {
  bool DiscardJournal = false;  // set a journal that cannot be applied aside instead
};

struct TPasswdOptions {
  bool Remove = false;
  bool Add = false;
  bool ShowQuestion = false;
  std::string Question;  // empty: none
  std::string NewPasswordFile;
  std::string AnswerFile;
};

struct TCompactOptions {};

struct TPatchOptions {
  std::string Payload;  // empty: Attributes.xml beside the executable
};

struct TMountOptions {
  std::string MountPoint;
  bool ReadWrite = false;
  bool Foreground = false;
  std::vector<std::string> FuseOptions;  // -o values for FUSE
};

int RunCreate(TSession& Session, const TCreateOptions& Options);
int RunList(TSession& Session, const TListOptions& Options);
int RunInfo(TSession& Session, const TInfoOptions& Options);
int RunAdd(TSession& Session, const TAddOptions& Options);
int RunExtract(TSession& Session, const TExtractOptions& Options);
int RunCat(TSession& Session, const TCatOptions& Options);
int RunRemove(TSession& Session, const TRemoveOptions& Options);
int RunMkdir(TSession& Session, const TMkdirOptions& Options);
int RunCheck(TSession& Session, const TCheckOptions& Options);
int RunPasswd(TSession& Session, const TPasswdOptions& Options);
int RunCompact(TSession& Session, const TCompactOptions& Options);
int RunPatch(TSession& Session, const TPatchOptions& Options);
int RunMount(TSession& Session, const TMountOptions& Options);

int RunRecover(TSession& Session, const TRecoverOptions& Options);

}  // namespace sfs::cli
