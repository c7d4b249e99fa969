#include "identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zandonfs::appliance {

namespace {

// The ids a client sends for "nobody" (RFC 5531's AUTH_UNIX has no other).
constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

// The system call, not glibc's setgroups: that one sets the groups of every
// thread of the process.  32-bit x86 has a 16-bit setgroups beside the real one.
bool
SetThreadGroups(const std::vector<gid_t> &groups)
{
#ifdef SYS_setgroups32
   const long number = SYS_setgroups32;
#else
   const long number = SYS_setgroups;
#endif
   return ::syscall(number, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// setfsuid and setfsgid change the calling thread alone and report no error:
// the id they return on a second call is the one in force.
bool
SetThreadUid(uid_t uid)
{
   ::setfsuid(uid);
   return static_cast<uid_t>(::setfsuid(uid)) == uid;
}

bool
SetThreadGid(gid_t gid)
{
   ::setfsgid(gid);
   return static_cast<gid_t>(::setfsgid(gid)) == gid;
}

bool
Apply(const Identity &who)
{
   return SetThreadGroups(who.groups) && SetThreadGid(who.gid) && SetThreadUid(who.uid);
}

// What the calling thread acts as: the appliance's own until an ActingAs changes it.
Identity &
Current()
{
   thread_local Identity current = ApplianceIdentity();
   return current;
}

gid_t
MappedGid(std::uint32_t gid, const IdentityMap &map)
{
   return gid == kNoId || (gid == 0 && map.squash == Squash::Root) ? map.anonGid : gid;
}

}  // namespace

Squash
ParseSquash(const std::string &text)
{
   if (text == "none") {
      return Squash::None;
   }
   if (text == "root") {
      return Squash::Root;
   }
   if (text == "all") {
      return Squash::All;
   }
   throw std::runtime_error("\"" + text +
                            "\" is not a squash: root (root is the anonymous user), all (everyone is) "
                            "or none");
}

const char *
SquashName(Squash squash)
{
   return squash == Squash::Root ? "root" : squash == Squash::All ? "all" : "none";
}

Identity
IdentityOf(const Caller &caller, const IdentityMap &map)
{
   Identity who;
   if (!caller.uid || map.squash == Squash::All) {
      who.uid = map.anonUid;
      who.gid = map.anonGid;
      return who;
   }
   const bool squashed = map.squash == Squash::Root && *caller.uid == 0;
   who.uid = *caller.uid == kNoId || squashed ? map.anonUid : *caller.uid;
   who.gid = MappedGid(caller.gid.value_or(kNoId), map);
   for (std::uint32_t g : caller.groups) {
      who.groups.push_back(MappedGid(g, map));
   }
   return who;
}

const Identity &
ApplianceIdentity()
{
   static const Identity self = [] {
      Identity id;
      id.uid = ::geteuid();
      id.gid = ::getegid();
      const int n = ::getgroups(0, nullptr);
      id.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      const int got = id.groups.empty() ? 0 : ::getgroups(n, id.groups.data());
      id.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      return id;
   }();
   return self;
}

ActingAs::ActingAs(const Identity &who) : previous_(Current())
{
   if (who == previous_) {
      holds_ = true;
      return;
   }
   changed_ = true;
   holds_ = Apply(who);
   if (holds_) {
      Current() = who;
   } else if (!Apply(previous_)) {
      std::fprintf(stderr, "zandonfs-appliance: cannot return to the identity a request started with\n");
      std::abort();  // a thread left with someone else's identity must serve no one
   }
}

ActingAs::ActingAs(ActingAs &&other) noexcept
    : previous_(std::move(other.previous_)), changed_(std::exchange(other.changed_, false)), holds_(other.holds_)
{
}

ActingAs::~ActingAs()
{
   if (!changed_ || !holds_) {
      return;
   }
   if (!Apply(previous_)) {
      std::fprintf(stderr, "zandonfs-appliance: cannot return to the appliance's own identity after a request\n");
      std::abort();  // a thread left with someone else's identity must serve no one
   }
   Current() = previous_;
}

std::string
CannotActAsOthers(const Identity &probe)
{
   // On a thread of its own: a change of the file-system ids clears the
   // thread's parent-death signal (prctl PR_SET_PDEATHSIG), which whoever
   // started the appliance may rely on, and that is the main thread's.
   bool holds = false;
   std::thread([&] { holds = ActingAs(probe).Holds(); }).join();
   if (holds) {
      return "";
   }
   return "cannot act with the clients' identities: setting the file-system user and groups of a thread needs "
          "CAP_SETUID and CAP_SETGID (run the appliance as root)";
}

}  // namespace zandonfs::appliance
