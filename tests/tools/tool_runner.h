/* Runs zandonfs-host ($ZANDONFS_HOST_TOOL, baked in at build time) as a child process. */
#ifndef ZANDONFS_TEST_TOOLS_TOOL_RUNNER_H
#define ZANDONFS_TEST_TOOLS_TOOL_RUNNER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zandonfs::host::test {

struct ToolRun {
   int status = -1;  // exit status, or 128 + signal number
   std::string out, err;
};

/* Runs the tool to its end with these arguments and collects both outputs. */
ToolRun RunTool(const std::vector<std::string> &args);

/* The same with the tool's standard output on `outFd` (a file the test opened): `out` stays empty. */
ToolRun RunToolWithOutputOn(int outFd, const std::vector<std::string> &args);

/* Starts the tool with its standard output and error on the given descriptors. */
pid_t SpawnTool(const std::vector<std::string> &args, int outFd, int errFd);

/* Waits for the child; its exit status, or 128 + signal number. */
int WaitTool(pid_t pid);

/* Reads a descriptor to its end. */
std::string ReadAll(int fd);

}  // namespace zandonfs::host::test

#endif
