// Whom a request acts as on the file system.  The kernel's own permission
// checks decide what a client may do, so each request's file-system calls run
// with the client's uid, gid and groups: set on the serving thread alone
// (setfsuid, setfsgid and the setgroups system call, which glibc's wrappers
// would apply to every thread), and put back when the request is done.  A
// file-system uid other than 0 also drops the thread's file-system
// capabilities (CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER, CAP_FSETID...), so a
// client that is not root gets no more than that user would locally.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "program.h"

namespace zandonfs::appliance {

// What an export does with the identities clients send.
enum class Squash {
   None,  // root stays root (the plug-in runs as root and sets the owners of what it creates)
   Root,  // uid 0 and gid 0 become the anonymous user and group
   All,   // everyone is the anonymous user, without supplementary groups
};

// "none", "root" or "all"; throws std::runtime_error otherwise.
Squash ParseSquash(const std::string &text);
const char *SquashName(Squash squash);

constexpr uid_t kNobody = 65534;

struct IdentityMap {
   Squash squash = Squash::None;
   uid_t anonUid = kNobody;  // the anonymous user: AUTH_NONE, and whoever is squashed
   gid_t anonGid = kNobody;
};

struct Identity {
   uid_t uid = 0;
   gid_t gid = 0;
   std::vector<gid_t> groups;
   bool operator==(const Identity &o) const { return uid == o.uid && gid == o.gid && groups == o.groups; }
   bool operator!=(const Identity &o) const { return !(*this == o); }
};

// Whom a caller acts as under `map`: AUTH_UNIX's ids and groups, the
// anonymous user for AUTH_NONE (which carries none) and for the ids that
// mean "nobody" on the wire (0xFFFFFFFF, which setfsuid would take as "no
// change"), and what the squash makes of them.
Identity IdentityOf(const Caller &caller, const IdentityMap &map);

// The appliance's own: its effective uid and gid and its groups, as they were
// when first asked (before any thread served a request).
const Identity &ApplianceIdentity();

// For its lifetime, the calling thread acts as `who` on the file system; then
// as it did before (scopes nest: the appliance's own work inside a request
// runs in an ActingAs(ApplianceIdentity()) and the request goes on as the
// caller).  Without CAP_SETUID and CAP_SETGID the change fails: Holds() is
// false and the thread acts as before, which callers must treat as a refusal.
class ActingAs {
public:
   explicit ActingAs(const Identity &who);
   ~ActingAs();
   ActingAs(ActingAs &&other) noexcept;  // the scope moves: only the new one puts the identity back
   ActingAs(const ActingAs &) = delete;
   ActingAs &operator=(const ActingAs &) = delete;
   ActingAs &operator=(ActingAs &&) = delete;
   bool Holds() const { return holds_; }

private:
   Identity previous_;
   bool changed_ = false;
   bool holds_ = false;
};

// Empty when this process can act as other users on the file system (a test
// change to `probe` and back); else why not, in plain words.
std::string CannotActAsOthers(const Identity &probe);

}  // namespace zandonfs::appliance
