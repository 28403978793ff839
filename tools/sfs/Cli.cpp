/*
 * Defines the command line with CLI11 and runs the one command it names. RunCli binds each
 * command's options to a local struct and gives the command a callback, which stores the work in
 * Action instead of doing it. After parsing, the common options become container settings, a
 * session is built from them, and Action runs with that session and supplies the exit code. The
 * helpers above RunCli register options shared by several commands and word the usage errors.
 * Callbacks and actions hold references to RunCli's locals, so those must stay declared outside
 * the parsing and running blocks.
 */
#include "tools/sfs/Cli.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>

#include "platform/CodePage.h"
#include "platform/WorkerPool.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/Methods.h"

namespace sfs::cli {

namespace {

// Each command's help ends with what holds for it: the exit codes, where passwords come from when it takes
// one, and for passwd where the new one comes from.
constexpr const char* kExitCodesFooter =
    "Exit codes: 0 done; 1 done, but with findings or entries that failed; 2 usage error or the archive "
    "cannot be opened.";
// Added by AddPasswordFile to the commands that take a password, and to the top-level help at the
// end of RunCli.
constexpr const char* kPasswordFooter =
    "Passwords come from --password-file, the variable SFS_PASSWORD, or a prompt on the terminal; never from "
    "the arguments.";
constexpr const char* kNewPasswordFooter =
    "passwd takes the new password from --new-password-file, the variable SFS_NEW_PASSWORD, or two prompts.";

// Appends to the footer already there. A subcommand starts with a copy of its parent's footer, so
// the exit codes stay in front of what is added here.
void AddFooter(CLI::App* App, const char* Text) { App->footer(App->get_footer() + "\n" + Text); }

// One instance serves every command: exactly one command is accepted per run, so their bindings to
// the same fields cannot collide.
struct TCommon {
  std::string Archive;
  std::string PasswordFile;
  std::string CodePage;  // empty: the name order's
};

// Builds the list from the code page table itself, for both the option's help and the error about
// an unknown number.
std::string CodePageChoices() {
  std::string Text;
  for (int32_t N : TCodePage::Numbers()) Text += (Text.empty() ? "" : ", ") + std::to_string(N);
  return Text;
}

// The archive, and the code page its names are kept in (every command).
void AddArchive(CLI::App* Sub, TCommon& Common) {
  // Positional words are handed out in the order of registration. AddArchive therefore has to run
  // before a command adds its own PATH, SOURCE or DIR, or the archive's name would land there.
  Sub->add_option("ARCHIVE", Common.Archive, "The archive")->required();
  Sub->add_option("--codepage", Common.CodePage,
                  "Windows code page of the names in the archive: " + CodePageChoices() +
                      " (default 1252, 1254 in a Turkish locale)")
      ->option_text("CODEPAGE");
}

// The first word that is neither an option nor an option's value: the command the user asked for.
std::string CommandWord(const CLI::App& App, int Argc, char** Argv) {
  // With "--wait 10 ls a.sfs", --wait is known to need a value, so 10 is stepped over and ls is
  // returned. With "--wait=10 ls a.sfs" the value is in the same word and nothing more is skipped.
  for (int I = 1; I < Argc; ++I) {
    const std::string Word = Argv[I];
    // After "--" the next word is taken as it is, even if it starts with a dash.
    if (Word == "--") return I + 1 < Argc ? Argv[I + 1] : "";
    if (Word.empty() || Word[0] != '-') return Word;
    if (Word.find('=') != std::string::npos) continue;
    const CLI::Option* Option = App.get_option_no_throw(Word);
    // An option unknown here: the parser says so, better than taking its value for the command.
    if (Option == nullptr) return "";
    // Flags expect no value and give 0 here, so the word after --no-sync is still looked at.
    if (Option->get_items_expected_min() > 0) ++I;
  }
  return "";
}

// Usage errors are one line, like every other error, and point at the help of the command that was used.
std::string UsageError(const CLI::App* App, const CLI::Error& Error) {
  // Follows the commands that were parsed before the error: a missing ARCHIVE after ls points at
  // "ls --help", while an error before any command points at the program's own help.
  std::string Help = kProgramName;
  for (const CLI::App* Sub = App; Sub != nullptr;) {
    const auto Parsed = Sub->get_subcommands();
    if (Parsed.empty()) break;
    Sub = Parsed.front();
    Help += " " + Sub->get_name();
  }
  // CLI11 reports a missing command and a missing required argument with the same error name. Only
  // the first leaves the list of parsed commands empty, which tells them apart.
  const bool NoCommand = App->get_subcommands().empty() && Error.get_name() == "RequiredError";
  return std::string(kProgramName) + ": " + (NoCommand ? "a command is required" : Error.what()) + "; see " + Help +
         " --help\n";
}

// -n and -v of the commands that change an archive or the disk entry by entry.
void AddDryRunAndVerbose(CLI::App* Sub, bool& DryRun, bool& Verbose) {
  Sub->add_flag("-n,--dry-run", DryRun, "Say what would be done, one line per entry, and change nothing");
  Sub->add_flag("-v,--verbose", Verbose, "Print the path of each entry on standard output as it is done");
}

// Also adds the password footer, so a command's help mentions passwords exactly when it accepts
// this option. recover and patch do not call it, and their PasswordFile stays empty.
void AddPasswordFile(CLI::App* Sub, TCommon& Common) {
  Sub->add_option("--password-file", Common.PasswordFile,
                  "Read the archive's password from the first line of FILE")
      ->option_text("FILE");
  AddFooter(Sub, kPasswordFooter);
}

}  // namespace

// Returns the command's own result, 0 style success from CLI11 for help and version, or
// kExitFailure when the arguments are refused or an exception ends the run.
int RunCli(int Argc, char** Argv) {
  CLI::App App{"Create, list, change, extract and check SFS archives.", kProgramName};
  App.require_subcommand(1);
  // Set before any subcommand is added, because each one copies the footer at its creation; set
  // later, the exit codes would be missing from the commands' help.
  App.footer(kExitCodesFooter);
  App.set_version_flag("--version", std::string(kProgramName) + " " + SFS_VERSION, "Print the version and end");
  App.failure_message(UsageError);

  TCommon Common;
  double WaitSeconds = 5;
  bool NoSync = false;
  // 0 means the option was not given. The range check starts at 1, so a user cannot type that
  // value.
  int Threads = 0;
  App.add_option("--threads", Threads,
                 "Compress and decompress the blocks of large files on N threads "
                 "(default: $SFS_THREADS, else one per processor this process may use)")
      ->option_text("N")
      ->check(CLI::Range(1, 1024));
  // The upper limit also keeps the conversion to milliseconds in range: 86400 seconds are
  // 86,400,000 ms, well within an int32_t.
  App.add_option("--wait", WaitSeconds,
                 "Wait up to SECONDS for other programs using the archive (default 5)")
      ->option_text("SECONDS")
      ->check(CLI::Range(0.0, 86400.0));
  App.add_flag("--no-sync", NoSync,
               "Skip the syncs of each change: still whole or not at all if sfs is killed, not on a power loss");
  // Filled by the callback of the chosen command during parsing and called after it, so no archive
  // is touched before the whole command line has been accepted.
  std::function<int(TSession&)> Action;
  // Callbacks that want no progress clear this. It is read when the session is built, after
  // parsing, so the chosen command's setting is the one that counts.
  bool WantsProgress = true;
  // Ends without a default because create and add each append their own.
  const std::string MethodHelp = "Compression method: " + MethodChoices() + " or 0-9";

  TCreateOptions Create;
  auto* CreateCmd = App.add_subcommand("create", "Make a new, empty archive");
  AddArchive(CreateCmd, Common);
  CreateCmd->add_option("--method", Create.Method, MethodHelp + " (default none)")->option_text("METHOD");
  CreateCmd->add_option("--part-size", Create.PartSize,
                        "Largest size of each part file, e.g. 650M (default: chosen by the volume)")
      ->option_text("SIZE");
  CreateCmd->add_flag("--password", Create.Password, "Protect the archive with a password");
  CreateCmd->add_flag("--force", Create.Force, "Replace an existing archive");
  AddPasswordFile(CreateCmd, Common);
  CreateCmd->callback([&] { Action = [&](TSession& S) { return RunCreate(S, Create); }; });

  TListOptions List;
  auto* ListCmd = App.add_subcommand("ls", "List the entries of a folder (default: the root)");
  AddArchive(ListCmd, Common);
  ListCmd->add_option("PATH", List.Path, "Folder or file inside the archive");
  ListCmd->add_flag("-l,--long", List.Long, "Show attributes, sizes, stored sizes, ratio, method and time");
  ListCmd->add_flag("-R,--recursive", List.Recursive, "List sub-folders too");
  ListCmd->add_flag("--json", List.Json, "Write JSON for scripts");
  AddPasswordFile(ListCmd, Common);
  ListCmd->callback([&] { Action = [&](TSession& S) { return RunList(S, List); }; });

  TInfoOptions Info;
  auto* InfoCmd = App.add_subcommand("info", "Show header fields, part files, page counts and space");
  AddArchive(InfoCmd, Common);
  InfoCmd->add_flag("--json", Info.Json, "Write JSON for scripts");
  AddPasswordFile(InfoCmd, Common);
  InfoCmd->callback([&] { Action = [&](TSession& S) { return RunInfo(S, Info); }; });

  TAddOptions Add;
  auto* AddCmd = App.add_subcommand("add", "Add files and folder trees from disk");
  AddArchive(AddCmd, Common);
  AddCmd->add_option("SOURCE", Add.Sources,
                     "Files or folders; a relative path is stored as given, an absolute one under its last name")
      ->required();
  AddCmd->add_option("--to", Add.To, "Folder inside the archive to add to (default: the root)")->option_text("FOLDER");
  AddCmd->add_option("--method", Add.Method, MethodHelp + " (default: the archive's)")->option_text("METHOD");
  auto* Skip = AddCmd->add_flag("--skip-existing", Add.SkipExisting, "Leave entries that exist already");
  auto* Over = AddCmd->add_flag("--overwrite", Add.Overwrite, "Replace entries that exist already");
  // Giving both flags is a usage error, so RunAdd never has to choose between keeping and
  // replacing an entry.
  Skip->excludes(Over);
  Over->excludes(Skip);
  AddCmd->add_flag("--create", Add.Create, "Make the archive, as create does by default, when it does not exist");
  // A repeatable option would by default go on taking the words after its first value. Without
  // extra arguments each --exclude takes one pattern, and in "add --exclude *.o a.sfs src" the
  // last two words remain ARCHIVE and SOURCE.
  AddCmd->add_option("--exclude", Add.Excludes,
                     "Leave out what matches PATTERN (*, ?, [...]) by name or by path below its SOURCE; "
                     "an excluded folder is not read (repeatable)")
      ->option_text("PATTERN")
      ->allow_extra_args(false);
  AddDryRunAndVerbose(AddCmd, Add.DryRun, Add.Verbose);
  AddPasswordFile(AddCmd, Common);
  AddCmd->callback([&] { Action = [&](TSession& S) { return RunAdd(S, Add); }; });

  TExtractOptions Extract;
  auto* ExtractCmd = App.add_subcommand("extract", "Extract everything, or the named files and folder trees");
  AddArchive(ExtractCmd, Common);
  ExtractCmd->add_option("PATH", Extract.Paths, "Files or folders inside the archive");
  ExtractCmd->add_option("-C,--directory", Extract.Target, "Folder to extract into (default: the current one)")
      ->option_text("DIR");
  auto* Keep = ExtractCmd->add_flag("--keep-existing", Extract.KeepExisting, "Leave files that exist on disk");
  auto* Replace = ExtractCmd->add_flag("--overwrite", Extract.Overwrite, "Replace files that exist on disk (default)");
  // As with add, the two answers to an existing file cannot be combined; --overwrite lets a script
  // spell out the default.
  Keep->excludes(Replace);
  Replace->excludes(Keep);
  AddDryRunAndVerbose(ExtractCmd, Extract.DryRun, Extract.Verbose);
  AddPasswordFile(ExtractCmd, Common);
  ExtractCmd->callback([&] { Action = [&](TSession& S) { return RunExtract(S, Extract); }; });

  TCatOptions Cat;
  auto* CatCmd = App.add_subcommand("cat", "Write one file to standard output");
  AddArchive(CatCmd, Common);
  CatCmd->add_option("PATH", Cat.Path, "File inside the archive")->required();
  AddPasswordFile(CatCmd, Common);
  CatCmd->callback([&] {
    // Cleared inside the callback, not while the command is registered: registration runs for
    // every command and would switch progress off for all of them.
    WantsProgress = false;
    Action = [&](TSession& S) { return RunCat(S, Cat); };
  });

  TRemoveOptions Remove;
  auto* RemoveCmd = App.add_subcommand("rm", "Remove files and folders");
  AddArchive(RemoveCmd, Common);
  RemoveCmd->add_option("PATH", Remove.Paths, "Entries inside the archive")->required();
  RemoveCmd->add_flag("-r,--recursive", Remove.Recursive, "Remove folders with everything in them");
  AddDryRunAndVerbose(RemoveCmd, Remove.DryRun, Remove.Verbose);
  AddPasswordFile(RemoveCmd, Common);
  RemoveCmd->callback([&] { Action = [&](TSession& S) { return RunRemove(S, Remove); }; });

  TMkdirOptions Mkdir;
  auto* MkdirCmd = App.add_subcommand("mkdir", "Make folders, with their missing parents");
  AddArchive(MkdirCmd, Common);
  MkdirCmd->add_option("PATH", Mkdir.Paths, "Folders inside the archive")->required();
  AddPasswordFile(MkdirCmd, Common);
  MkdirCmd->callback([&] { Action = [&](TSession& S) { return RunMkdir(S, Mkdir); }; });

  TCheckOptions Check;
  auto* CheckCmd = App.add_subcommand(
      "check", "Read every page and block and check the space maps, directory and page maps; exit 1 on findings");
  AddArchive(CheckCmd, Common);
  CheckCmd->add_flag("--json", Check.Json, "Write JSON for scripts");
  AddPasswordFile(CheckCmd, Common);
  CheckCmd->callback([&] { Action = [&](TSession& S) { return RunCheck(S, Check); }; });

  TPasswdOptions Passwd;
  auto* PasswdCmd = App.add_subcommand(
      "passwd", "Change the archive's password (only its password record is rewritten), or add or remove one");
  AddArchive(PasswdCmd, Common);
  // Called before AddPasswordFile, so the help of passwd explains the new password first and the
  // current one after it.
  AddFooter(PasswdCmd, kNewPasswordFooter);
  auto* RemoveOpt = PasswdCmd->add_flag("--remove", Passwd.Remove, "Remove the password: every page is deciphered");
  auto* AddOpt =
      PasswdCmd->add_flag("--add", Passwd.Add, "Give a plain archive a password: every page is enciphered");
  auto* ShowOpt = PasswdCmd->add_flag("--show-question", Passwd.ShowQuestion,
                                      "Show the question stored with the password (no password needed)");
  auto* QuestionOpt =
      PasswdCmd
          ->add_option("--question", Passwd.Question,
                       "Store this question with the new password; its answer recovers the password")
          ->option_text("TEXT");
  // Refused without --question. As --question is itself excluded by --remove and --show-question,
  // an answer file cannot be given with those either.
  PasswdCmd
      ->add_option("--answer-file", Passwd.AnswerFile,
                   "Read the answer to --question from the first line of FILE (else SFS_ANSWER or a prompt)")
      ->option_text("FILE")
      ->needs(QuestionOpt);
  PasswdCmd
      ->add_option("--new-password-file", Passwd.NewPasswordFile,
                   "Read the new password from the first line of FILE (else SFS_NEW_PASSWORD or two prompts)")
      ->option_text("FILE");
  // At most one of --remove, --add and --show-question gets through, and none of them means a
  // plain change of password. A question may go with a change or with --add, the two cases that
  // set a new password.
  RemoveOpt->excludes(AddOpt)->excludes(ShowOpt)->excludes(QuestionOpt);
  AddOpt->excludes(ShowOpt);
  ShowOpt->excludes(QuestionOpt);
  AddPasswordFile(PasswdCmd, Common);
  PasswdCmd->callback([&] {
    WantsProgress = false;
    Action = [&](TSession& S) { return RunPasswd(S, Passwd); };
  });

  TCompactOptions Compact;
  auto* CompactCmd = App.add_subcommand(
      "compact", "Move the pages in use over the free ones and cut the free space off the end");
  AddArchive(CompactCmd, Common);
  AddPasswordFile(CompactCmd, Common);
  CompactCmd->callback([&] { Action = [&](TSession& S) { return RunCompact(S, Compact); }; });

  TMountOptions Mount;
  auto* MountCmd = App.add_subcommand(
      "mount", "Show the archive's folders and files under DIR until it is unmounted (fusermount3 -u DIR)");
  AddArchive(MountCmd, Common);
  MountCmd->add_option("DIR", Mount.MountPoint, "An existing folder to mount on")->required();
  MountCmd->add_flag("--rw", Mount.ReadWrite,
                     "Allow changes; each file is kept in the archive whole at every close or fsync");
  MountCmd->add_flag("-f,--foreground", Mount.Foreground, "Stay in the foreground; Ctrl-C unmounts");
  // Limited to one value per -o for the same reason as --exclude: ARCHIVE and DIR may follow it.
  MountCmd->add_option("-o", Mount.FuseOptions, "FUSE mount option, e.g. allow_other (repeatable)")
      ->option_text("OPTION")
      ->allow_extra_args(false);
  AddPasswordFile(MountCmd, Common);
  MountCmd->callback([&] {
    WantsProgress = false;
    Action = [&](TSession& S) { return RunMount(S, Mount); };
  });

  TRecoverOptions Recover;
  auto* RecoverCmd = App.add_subcommand(
      "recover", "Roll back a change that was left unfinished, or set aside a journal that cannot be applied");
  AddArchive(RecoverCmd, Common);
  RecoverCmd->add_flag("--discard-journal", Recover.DiscardJournal,
                       "Rename the archive's journal to ARCHIVE-journal-discarded without applying it; the archive "
                       "keeps whatever part of the change reached it");
  // This command registers no password option, so the session is built with an empty password file
  // name.
  RecoverCmd->callback([&] {
    WantsProgress = false;
    Action = [&](TSession& S) { return RunRecover(S, Recover); };
  });

  TPatchOptions Patch;
  auto* PatchCmd = App.add_subcommand(
      "patch", "Replace the entry Attributes.xml with the payload file, as the patch tool does");
  AddArchive(PatchCmd, Common);
  PatchCmd->add_option("--payload", Patch.Payload, "The file to install (default: Attributes.xml beside sfs)")
      ->option_text("FILE");
  PatchCmd->callback([&] {
    WantsProgress = false;
    Action = [&](TSession& S) { return RunPatch(S, Patch); };
  });

  // Added only now, after the subcommands have copied the footer. Earlier, every command would
  // show the password texts, including those that take no password, and the others would show them
  // twice.
  AddFooter(&App, kPasswordFooter);
  AddFooter(&App, kNewPasswordFooter);

  // Checked ahead of the parser so that a mistyped command is reported by its name. An empty word,
  // as with --version alone or an unknown option, is left to the parser.
  const std::string Command = CommandWord(App, Argc, Argv);
  const auto Named = [&Command](const CLI::App* Sub) { return Sub->check_name(Command); };
  // With a filter, get_subcommands searches all registered commands; without one, as in
  // UsageError, it returns those already parsed.
  if (!Command.empty() && App.get_subcommands(Named).empty()) {
    PrintError("", "unknown command '" + Command + "'; see " + kProgramName + " --help");
    return kExitFailure;
  }
  // Help and version requests arrive as CLI::Success, which is itself a ParseError, so it has to
  // be caught first or they would end as failures.
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::Success& E) {
    return App.exit(E);
  } catch (const CLI::ParseError& E) {
    // Called for its printing, which goes through UsageError. The code it returns is CLI11's own
    // and is dropped in favour of the documented one.
    App.exit(E);
    return kExitFailure;
  }
  // Calling an empty std::function would throw, so a parse that chose no action ends here.
  if (!Action) return kExitFailure;

  try {
    TContainerSettings Settings;
    // Fractions count down to the millisecond: 2.5 becomes 2500, and 0 stays 0.
    Settings.LockTimeoutMs = static_cast<int32_t>(WaitSeconds * 1000);
    Settings.Sync = !NoSync;
    if (!Common.CodePage.empty()) {
      // ParseNumber's 0 marks a number it does not accept. Without the option, Settings keeps its
      // own default code page.
      Settings.CodePage = TCodePage::ParseNumber(Common.CodePage);
      if (Settings.CodePage == 0)
        throw EUsage("unknown code page \"" + Common.CodePage + "\"; use one of " + CodePageChoices());
    }
    // Set before the session exists, so the number of threads is settled before the command works
    // on any block. When the option is absent the shared pool is left to its default.
    if (Threads > 0) TWorkerPool::SetSharedThreads(Threads);
    TSession Session(Common.Archive, Common.PasswordFile, WantsProgress, Settings);
    // Runs inside the try block, so errors from the command itself are reported below just like
    // those from building the session.
    return Action(Session);
  } catch (const EUsage& E) {
    // A usage error concerns the arguments, so it is printed without the archive's name; other
    // errors are printed with it. Both then fall through to kExitFailure.
    PrintError("", E.what());
  } catch (const std::exception& E) {
    PrintError(Common.Archive, E.what());
  }
  return kExitFailure;
}

}  // namespace sfs::cli
