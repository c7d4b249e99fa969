/*
 * Turns SIGINT into a flag that a running operation can poll through CancelRequested, and
 * ResetCancel clears it again.
 */
#include "cancel.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace zandonfs::host {

namespace {

volatile sig_atomic_t gCancel = 0;
volatile sig_atomic_t gNotes = 1;

void
OnInterrupt(int)
{
   static const char kNote[] = "\nzandonfs-host: cancelling at the next progress check (Ctrl-C again quits at once, "
                               "leaving what is written)\n";
   gCancel = 1;
   if (gNotes != 0) {
      // write is async-signal-safe where stdio is not, and the minus one leaves out the
      // terminating NUL.
      ssize_t ignored = write(STDERR_FILENO, kNote, sizeof kNote - 1);
      (void)ignored;
   }
}

}  // namespace

void
InstallCancelHandler(bool notes)
{
   gNotes = notes ? 1 : 0;
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = OnInterrupt;
   sigemptyset(&action.sa_mask);
   // SA_RESETHAND restores the default action as the handler starts, so ResetCancel alone does not
   // bring the handler back.
   action.sa_flags = SA_RESTART | SA_RESETHAND;
   sigaction(SIGINT, &action, nullptr);
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGINT);
   pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool
CancelRequested()
{
   return gCancel != 0;
}

void
ResetCancel()
{
   gCancel = 0;
}

}  // namespace zandonfs::host
