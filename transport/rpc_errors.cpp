/*
 * The texts of the RPC library's clnt_spcreateerror and clnt_sperror, byte
 * for byte, written into a buffer of the caller's rather than the library's
 * shared one (see transport.h).
 */
#include "transport.h"
#include "raw_int.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace zando::transport {
namespace {

/* clnt_sperrno's text without its "RPC: " prefix, as the library shows a cause. */
const char *
CauseText(enum clnt_stat status)
{
   const char *text = clnt_sperrno(status);
   // Returns a pointer into the library's own string, so nothing is copied or freed: "RPC: Timed
   // out" comes back as "Timed out". A text without the prefix is returned whole.
   return strncmp(text, "RPC: ", 5) == 0 ? text + 5 : text;
}

// The table is indexed by the auth_stat value, so the order of its texts matters: 0 is AUTH_OK and
// 7 is AUTH_FAILED. A number outside 0 to 7 is written into `buf`. The result may thus point to
// `buf` or to a constant, and callers must use the return value.
const char *
AuthText(int why, char *buf, size_t size)
{
   static const char *const kTexts[] = {
      "Authentication OK",       "Invalid client credential",  "Server rejected credential",
      "Invalid client verifier", "Server rejected verifier",   "Client credential too weak",
      "Invalid server verifier", "Failed (unspecified error)",
   };
   const int n = why;
   if (n >= 0 && n < static_cast<int>(sizeof kTexts / sizeof kTexts[0])) {
      return kTexts[n];
   }
   (void)snprintf(buf, size, "(unknown authentication error - %d)", n);  // truncation is acceptable in a log text
   return buf;
}

/* Appends to `buf`, which holds `*used` characters, within `size`. */
void Append(char *buf, size_t size, size_t *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

void
Append(char *buf, size_t size, size_t *used, const char *fmt, ...)
{
   // Full once only the terminating null fits. This also keeps the subtraction below from wrapping
   // around.
   if (*used + 1 >= size) {
      return;
   }
   va_list ap;
   va_start(ap, fmt);
   // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above
   int n = vsnprintf(buf + *used, size - *used, fmt, ap);
   va_end(ap);
   // vsnprintf returns the length the whole text would have had, so a cut text must not be counted
   // in full. With size 10 and 7 used, a text of 5 has room for 2 characters and the null: `*used`
   // becomes 9, and later calls append nothing.
   if (n > 0) {
      *used += static_cast<size_t>(n) < size - *used ? static_cast<size_t>(n) : size - *used - 1;
   }
}

}  // namespace

const char *
FormatCreateError(const char *prefix, char *buf, size_t size)
{
   // Without room even for the null, the buffer is left untouched.
   if (size == 0) {
      return buf;
   }
   const auto &ce = rpc_createerr;
   size_t used = 0;
   buf[0] = '\0';
   Append(buf, size, &used, "%s: %s", prefix, clnt_sperrno(ce.cf_stat));
   // Declared outside the switch because strerror_r, in the GNU form used here, returns a pointer
   // that may lead into this array or to a constant string.
   char errText[128];
   switch (ce.cf_stat) {
   case RPC_PMAPFAILURE:
      Append(buf, size, &used, " - %s", CauseText(ce.cf_error.re_status));
      // Only a failed send or receive shows an errno here; for another cause, such as a timeout,
      // the text ends after the cause.
      if (ce.cf_error.re_status == RPC_CANTSEND || ce.cf_error.re_status == RPC_CANTRECV) {
         Append(buf, size, &used, ": errno %d (%s)", ce.cf_error.re_errno,
                strerror_r(ce.cf_error.re_errno, errText, sizeof errText));
      }
      break;
   case RPC_SYSTEMERROR:
      Append(buf, size, &used, " - %s", strerror_r(ce.cf_error.re_errno, errText, sizeof errText));
      break;
   default:
      break;
   }
   return buf;
}

const char *
FormatRpcError(const struct rpc_err &e, const char *prefix, char *buf, size_t size)
{
   if (size == 0) {
      return buf;
   }
   size_t used = 0;
   buf[0] = '\0';
   Append(buf, size, &used, "%s: %s", prefix, clnt_sperrno(e.re_status));
   char text[128];
   // The status tells which member of the union inside rpc_err was filled in, so each case reads
   // only the member that belongs to it. The first group has no detail to add.
   switch (e.re_status) {
   case RPC_SUCCESS:
   case RPC_CANTENCODEARGS:
   case RPC_CANTDECODERES:
   case RPC_TIMEDOUT:
   case RPC_PROGUNAVAIL:
   case RPC_PROCUNAVAIL:
   case RPC_CANTDECODEARGS:
   case RPC_SYSTEMERROR:
   case RPC_UNKNOWNHOST:
   case RPC_UNKNOWNPROTO:
   case RPC_PMAPFAILURE:
   case RPC_PROGNOTREGISTERED:
   case RPC_FAILED:
      break;
   case RPC_CANTSEND:
   case RPC_CANTRECV:
      Append(buf, size, &used, "; errno = %s", strerror_r(e.re_errno, text, sizeof text));
      break;
   case RPC_VERSMISMATCH:
   case RPC_PROGVERSMISMATCH:
      // For a server that supports versions 2 to 3 this appends "; low version = 2, high version =
      // 3".
      Append(buf, size, &used, "; low version = %u, high version = %u", static_cast<unsigned>(e.re_vers.low),
             static_cast<unsigned>(e.re_vers.high));
      break;
   case RPC_AUTHERROR:
      // `text` serves as AuthText's buffer for a number without a text of its own; it outlives the
      // Append that reads it.
      Append(buf, size, &used, "; why = %s", AuthText(RawInt(e.re_why), text, sizeof text));
      break;
   default:
      // Reached by a status not listed above; the two raw words of the union are printed as they
      // are.
      Append(buf, size, &used, "; s1 = %u, s2 = %u", static_cast<unsigned>(e.re_lb.s1),
             static_cast<unsigned>(e.re_lb.s2));
      break;
   }
   return buf;
}

const char *
FormatCallError(CLIENT *clnt, const char *prefix, char *buf, size_t size)
{
   struct rpc_err e;
   // Zeroed first, so a field that clnt_geterr does not set reads as 0 rather than as stack
   // contents.
   memset(&e, 0, sizeof e);
   clnt_geterr(clnt, &e);
   return FormatRpcError(e, prefix, buf, size);
}

}  // namespace zando::transport
