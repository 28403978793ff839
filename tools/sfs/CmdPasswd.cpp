// passwd and compact.

#include "tools/sfs/Commands.h"
#include "tools/sfs/Format.h"

namespace sfs::cli {

namespace {

// A secret held in a string that is wiped when it goes.
struct TSecret {
  std::string Text;
  ~TSecret() { WipeText(Text); }
};

// The password file or SFS_NEW_PASSWORD is tried first and the terminal only when neither gives
// one, so a script can run without a prompt. The emptiness test covers both routes, because
// RunPasswd takes an empty password as the sign of an archive without one.
void ObtainNewPassword(TSession& Session, const TPasswdOptions& Options, TSecret& New) {
  TPasswordSource Source(Options.NewPasswordFile, kNewPasswordVariable);
  if (!Source.Given(New.Text) && !Source.PromptNew("New password for \"" + Session.Archive() + "\"", New.Text))
    throw EUsage("no new password: give --new-password-file or SFS_NEW_PASSWORD, or type it twice on a terminal");
  if (New.Text.empty()) throw EUsage("the new password is empty");
}

// Without a question Answer stays empty and the answer file is not looked at, so the library gets
// two empty strings.
void ObtainAnswer(const TPasswdOptions& Options, TSecret& Answer) {
  if (Options.Question.empty()) return;
  TPasswordSource Source(Options.AnswerFile, kAnswerVariable);
  if (!Source.Given(Answer.Text) && !Source.Prompt("Answer to \"" + Options.Question + "\"", Answer.Text))
    throw EUsage("no answer to the question: give --answer-file or SFS_ANSWER, or type it on a terminal");
  if (Answer.Text.empty()) throw EUsage("the answer is empty");
}

// The library raises; a change that was not written is told in the tool's
// own words, the rest (a wrong password, open files) in the library's.
int Failed(TSession& Session, TSingleFileSystem& System, const std::exception& E) {
  Session.Progress().Clear();
  // A negative code means there was no unwritten change to report, so the exception's own text is
  // printed instead.
  if (const int Code = Session.ReportNotWritten(System); Code >= 0) return Code;
  PrintError(Session.Archive(), E.what());
  return kExitFailure;
}

}  // namespace

int RunPasswd(TSession& Session, const TPasswdOptions& Options) {
  // Handled before any password is asked for, so someone who has forgotten it can still read the
  // question.
  if (Options.ShowQuestion) {
    Session.RecoverIfNeeded();
    const std::string Question = ContainerPasswordQuestion(Session.Archive(), Session.Settings());
    Session.Out(Question.empty() ? "no question is stored with the password\n" : Question + "\n");
    return kExitDone;
  }
  Session.RecoverIfNeeded();
  // An empty password that passes marks an archive without one. When Plain is true, --add goes on
  // and --remove or a bare change is refused; when it is false, --add is the one refused.
  const bool Plain = CheckContainerPassword(Session.Archive(), "");
  if (Options.Add && !Plain) throw EUsage("the archive has a password already; leave out --add to change it");
  if (!Options.Add && Plain)
    throw EUsage(Options.Remove ? "the archive has no password" : "the archive has no password; use --add to give it one");

  // Everything is asked before the archive is held for writing.
  Session.ObtainPassword();
  // Both are wiped on return and also when a later step throws, since unwinding runs their
  // destructors.
  TSecret New;
  TSecret Answer;
  if (!Options.Remove) {
    ObtainNewPassword(Session, Options, New);
    ObtainAnswer(Options, Answer);
  }
  // Opening stays outside the try block: Failed needs a constructed System, so an error raised
  // here passes to the caller.
  TSingleFileSystem System(Session.Archive(), kModeReadWrite, Session.Password(), "", "", 0, Session.Settings());
  Session.InstallEvents(System);
  // Read before the change, which replaces the stored question.
  const bool HadQuestion = !System.PasswordQuestion().empty();
  try {
    if (Options.Remove)
      System.RemovePassword(Session.Password());
    else if (Options.Add)
      System.AddPassword(New.Text, Options.Question, Answer.Text);
    else
      System.ChangePassword(Session.Password(), New.Text, Options.Question, Answer.Text);
  } catch (const Exception& E) {
    return Failed(Session, System, E);
  }
  // The old question would recover the old password, so it cannot stay.
  if (HadQuestion && !Options.Remove && Options.Question.empty())
    Session.Warn("", "the password question was removed with the old password; give --question to store one");
  return Session.ExitCode();
}

int RunCompact(TSession& Session, const TCompactOptions&) {
  auto System = Session.Open(kModeReadWrite);
  TCompactResult Result;
  try {
    Result = System->Compact();
  } catch (const Exception& E) {
    return Failed(Session, *System, E);
  }
  // With a SizeBefore of 5000 and a SizeAfter of 3000, the reclaimed figure is HumanSize(2000).
  Session.Out("moved " + std::to_string(Result.PagesMoved) + " pages; " + HumanSize(Result.SizeBefore) + " -> " +
              HumanSize(Result.SizeAfter) + " (" + HumanSize(Result.SizeBefore - Result.SizeAfter) + " reclaimed)\n");
  return Session.ExitCode();
}

}  // namespace sfs::cli
