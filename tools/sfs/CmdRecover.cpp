// recover.

#include "sfs/SingleFileSystem.h"
#include "tools/sfs/Commands.h"

namespace sfs::cli {

int RunRecover(TSession& Session, const TRecoverOptions& Options) {
  if (Options.DiscardJournal) {
    // An empty result stands for no journal; otherwise it names the file the journal was kept in.
    const std::string Copy = TSingleFileSystem::DiscardJournal(Session.Archive(), Session.Settings());
    if (Copy.empty()) {
      Session.Out("no journal: nothing to set aside\n");
      return kExitDone;
    }
    Session.Warn("", "the journal was not applied and is kept as " + Copy +
                         "; the archive holds whatever part of that change reached it: run sfs check");
    return kExitDone;
  }
  // Damaged journals raise their text here, and are kept.
  const bool Pending = TSingleFileSystem::NeedsRecovery(Session.Archive(), Session.Settings());
  // Pending has to be read before this call: once Recover has dealt with the journal,
  // NeedsRecovery could no longer tell a rollback from the removal of a leftover. False means
  // there was no journal at all.
  if (!TSingleFileSystem::Recover(Session.Archive(), Session.Settings())) {
    Session.Out("no journal: nothing to recover\n");
    return kExitDone;
  }
  Session.Out(Pending ? "the unfinished change was rolled back\n"
                      : "the journal of a completed change was removed\n");
  return kExitDone;
}

}  // namespace sfs::cli
