/*
 * Ctrl-C cancels the running operation at its next progress check: SIGINT
 * only sets a flag, which the progress callback turns into a negative answer.
 * The handler is installed once; a second Ctrl-C gets the default action, so
 * an operation stuck in a remote call can still be interrupted.
 */
#ifndef ZANDONFS_TOOLS_CANCEL_H
#define ZANDONFS_TOOLS_CANCEL_H

namespace zandonfs::host {

/* Installs the SIGINT handler and unblocks SIGINT (a parent may have blocked it); `notes` false keeps it silent. */
void InstallCancelHandler(bool notes = true);
bool CancelRequested();
void ResetCancel();

}  // namespace zandonfs::host

#endif
