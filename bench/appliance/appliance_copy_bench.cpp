// Copies a file of 2 GiB (16 chunks of 128 MiB) through the appliance's copy
// procedure and with copy_file_range on the same disk, side by side, and
// prints the ratio of the two throughputs.
//
//   zandonfs-bench-appliance-copy APPLIANCE DIR [ROUNDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mount.h"
#include "nfs_prot.h"

namespace {

// Runs the appliance as a child process and takes its UDP port from the line it prints. The port
// gives a mount client, the mount reply gives the root handle, and under that handle the NFS
// client creates the destination that the chunk requests then fill. The same source is copied in
// this process as the yardstick, and each round keeps one ratio of the two times. The export name
// and the source's file name appear both in main and in the request block, so they must change
// together. Failures raised through fail() unwind to main, which prints them and returns 1.
constexpr std::uint64_t kChunk = 128ull << 20;
constexpr int kChunks = 16;
constexpr std::uint64_t kSize = kChunk * kChunks;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// The number at the start of `text`, which must be all of it when `whole`.
int numberAt(const char* text, bool whole, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || (whole && *end != '\0') || errno != 0 || value < 0 || value > 1000000) {
    fail(what + " is not a number: " + text);
  }
  return static_cast<int>(value);
}

void makeSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0)
    fail("cannot create " + path);
  std::vector<char> block(1 << 20);
  for (std::uint64_t at = 0; at < kSize; at += block.size()) {
    // One byte in each 4096 is set to the block's number modulo 256, so block 300 carries 44. The
    // blocks are written in full, so the file has no holes.
    for (std::size_t i = 0; i < block.size(); i += 4096)
      block[i] = static_cast<char>(at >> 20);
    if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(block.size())) {
      fail("cannot write " + path);
    }
  }
  ::fsync(fd);
  ::close(fd);
}

// Flushes the whole file system, so that writes and unlinks left by one turn are not still pending
// when the next is timed.
void settle(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::syncfs(fd);
  ::close(fd);
}

double kernelCopy(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY);
  int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (in < 0 || out < 0)
    fail("cannot open the files of the kernel copy");
  auto start = Clock::now();
  for (std::uint64_t left = kSize; left > 0;) {
    // Null offsets make the call use and advance both file positions. It may copy less than asked,
    // so `left` drops by what was really copied; 0 while bytes are still due counts as a failure.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(std::min(left, kChunk)), 0);
    if (n <= 0)
      fail("copy_file_range failed");
    left -= static_cast<std::uint64_t>(n);
  }
  ::fdatasync(out);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(in);
  ::close(out);
  return seconds;
}

struct ApplianceProcess {
  pid_t pid = -1;
  int port = 0;

  ApplianceProcess(const std::string& binary, const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0)
      fail("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string exportArg = "/bench=" + dir;
      ::execl(binary.c_str(), binary.c_str(), "--no-register", "--export", exportArg.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so a child that dies early ends the read loop
    // with end of file. The 20 second limit applies to each byte awaited, not to the whole line.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1)
      line += c;
    ::close(out[0]);
    std::size_t at = line.find("port ");
    if (at == std::string::npos)
      fail("the appliance did not start: " + line);
    port = numberAt(line.c_str() + at + 5, false, "the port the appliance printed");
  }
  ~ApplianceProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

CLIENT* udpClient(int port, std::uint32_t prog, std::uint32_t vers) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // With a port given, clntudp_create does not ask the port mapper, where the appliance, started
  // with --no-register, would not be looked up.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clntudp_create(&addr, prog, vers, timeval{5, 0}, &sock);
  if (!c)
    fail("cannot make a UDP client");
  return c;
}

nfs_fh createFile(CLIENT* nfs, const nfs_fh& dir, const char* name) {
  createargs args{};
  args.where.dir = dir;
  args.where.name = const_cast<char*>(name);
  // All bits set means "leave this attribute alone" in an NFS version 2 sattr.
  std::memset(&args.attributes, 0xFF, sizeof args.attributes);
  diropres res{};
  if (nfsproc_create_2(&args, &res, nfs) != RPC_SUCCESS || res.status != NFS_OK)
    fail("CREATE failed");
  return res.diropres_u.diropres.file;
}

// Both copies are timed until their data is on disk, so that write-back
// left over from one does not land in the other's time.
double applianceCopy(CLIENT* nfs, const nfs_fh& dst, const std::string& localDst) {
  std::vector<char> block(8192, 0);
  const char path[] = "/bench/bench-src";
  // The source path starts at byte 8 of the block, its closing NUL included, and is named as the
  // export shows it, not as it lies on the local disk.
  std::memcpy(block.data() + 8, path, sizeof path);
  auto start = Clock::now();
  for (int i = 0; i < kChunks; ++i) {
    // Only the top byte of the size is stored: 128 MiB >> 24 is 8, and the bytes after it stay
    // zero. kChunk must therefore remain a multiple of 16 MiB and below 4 GiB.
    block[0] = static_cast<char>(kChunk >> 24);
    writeargs args{};
    args.file = dst;
    // The offset carries the chunk's index, 0 to 15, not a byte position.
    args.offset = static_cast<u_int>(i);
    args.data.data_len = 8192;
    args.data.data_val = block.data();
    attrstat res{};
    if (nfsproc_zandocopy_2(&args, &res, nfs) != RPC_SUCCESS || res.status != NFS_OK)
      fail("copy chunk failed");
  }
  // fdatasync works on the file, not on the descriptor's own writes, so a fresh local descriptor
  // flushes what the appliance wrote.
  int fd = ::open(localDst.c_str(), O_WRONLY);
  ::fdatasync(fd);
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s APPLIANCE DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  try {
    const std::string binary = argv[1], dir = argv[2];
    // At least one round runs, even for ROUNDS 0, so the median below always has an element to
    // read.
    const int rounds = argc > 3 ? std::max(1, numberAt(argv[3], true, "ROUNDS")) : 5;
    const std::string src = dir + "/bench-src", kdst = dir + "/bench-kernel", adst = dir + "/bench-appliance";
    makeSource(src);
    ApplianceProcess appliance(binary, dir);
    CLIENT* mnt = udpClient(appliance.port, MOUNTPROG, MOUNTVERS);
    fhstatus root{};
    char* exportPath = const_cast<char*>("/bench");
    if (mountproc_mnt_1(&exportPath, &root, mnt) != RPC_SUCCESS || root.fhs_status != 0)
      fail("MNT failed");
    nfs_fh top{};
    std::memcpy(top.data, root.fhstatus_u.fhs_fhandle, sizeof top.data);
    CLIENT* nfs = udpClient(appliance.port, NFS_PROGRAM, NFS_VERSION);
    // Total time allowed for a call, replacing the one the generated stubs pass; the 5 seconds
    // given at creation remain the interval between retransmissions.
    timeval wait{60, 0};
    clnt_control(nfs, CLSET_TIMEOUT, reinterpret_cast<char*>(&wait));

    std::printf("%-6s %14s %14s %8s\n", "round", "kernel MiB/s", "appliance MiB/s", "ratio");
    std::vector<double> ratios;
    const double mib = static_cast<double>(kSize >> 20);
    for (int r = 0; r < rounds; ++r) {
      double kernel = 0, remote = 0;
      for (int turn = 0; turn < 2; ++turn) {
        // The order alternates: round 0 runs the kernel copy first, round 1 the appliance, so
        // neither always gains from going second.
        if ((turn == 0) == (r % 2 == 0)) {
          kernel = kernelCopy(src, kdst);
          ::unlink(kdst.c_str());
        } else {
          ::unlink(adst.c_str());
          // The destination is created while the arguments are evaluated, before applianceCopy
          // starts its clock.
          remote = applianceCopy(nfs, createFile(nfs, top, "bench-appliance"), adst);
          ::unlink(adst.c_str());
        }
        settle(dir);
      }
      // Throughput is the inverse of time, so kernel seconds go on top: 2 s against 4 s for the
      // appliance gives 0.5.
      ratios.push_back(kernel / remote);
      std::printf("%-6d %14.0f %14.0f %8.3f\n", r + 1, mib / kernel, mib / remote, kernel / remote);
    }
    std::sort(ratios.begin(), ratios.end());
    // For an even number of rounds this takes the upper of the two middle values: with 4 rounds,
    // the third smallest.
    std::printf("median ratio (appliance / kernel throughput): %.3f\n", ratios[ratios.size() / 2]);
    clnt_destroy(nfs);
    clnt_destroy(mnt);
    ::unlink(src.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zandonfs-bench-appliance-copy: %s\n", e.what());
    return 1;
  }
  return 0;
}
