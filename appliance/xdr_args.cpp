#include "xdr_args.h"

#include <cstdint>
#include <vector>

namespace zandonfs::appliance {

namespace {

// Every coder reads the bytes of strings and opaque data through the stream's
// getbytes, and writes them through putbytes: a string whose C length is not
// its XDR length is one whose run of bytes read on decoding differs from the
// run written when encoded again.  Decoding records the runs; the encoding
// pass writes nothing, it compares.
struct Runs {
   XDR memory{};  // the datagram, as the library's memory stream reads it
   std::vector<u_int> lengths;
   std::size_t compared = 0;
   bool differ = false;
};

Runs &
RunsOf(XDR *xdrs)
{
   return *static_cast<Runs *>(xdrs->x_private);
}

bool_t
GetLong(XDR *xdrs, long *value)
{
   return XDR_GETLONG(&RunsOf(xdrs).memory, value);
}

bool_t
GetBytes(XDR *xdrs, char *to, u_int length)
{
   Runs &runs = RunsOf(xdrs);
   runs.lengths.push_back(length);
   return XDR_GETBYTES(&runs.memory, to, length);
}

u_int
GetPosition(XDR *xdrs)
{
   return XDR_GETPOS(&RunsOf(xdrs).memory);
}

bool_t
SetPosition(XDR *xdrs, u_int position)
{
   return XDR_SETPOS(&RunsOf(xdrs).memory, position);
}

bool_t
PutLong(XDR *, const long *)
{
   return TRUE;
}

bool_t
PutBytes(XDR *xdrs, const char *, u_int length)
{
   Runs &runs = RunsOf(xdrs);
   if (runs.compared >= runs.lengths.size() || runs.lengths[runs.compared] != length) {
      runs.differ = true;
   }
   ++runs.compared;
   return TRUE;
}

bool_t
NoLong(XDR *, long *)
{
   return FALSE;
}

bool_t
NoPutLong(XDR *, const long *)
{
   return FALSE;
}

bool_t
NoGetBytes(XDR *, char *, u_int)
{
   return FALSE;
}

bool_t
NoPutBytes(XDR *, const char *, u_int)
{
   return FALSE;
}

u_int
NoPosition(XDR *)
{
   return 0;
}

bool_t
NoSetPosition(XDR *, u_int)
{
   return FALSE;
}

// No coder may take a shortcut past getbytes and putbytes.
int32_t *
NoInline(XDR *, u_int)
{
   return nullptr;
}

void
NoDestroy(XDR *)
{
}

bool_t
NoControl(XDR *, int, void *)
{
   return FALSE;
}

// In the order of xdr_ops: get and put a long, get and put bytes, get and set
// the position, inline, destroy, control.
const XDR::xdr_ops kRecording = {GetLong,     NoPutLong, GetBytes,  NoPutBytes, GetPosition,
                                 SetPosition, NoInline,  NoDestroy, NoControl};
const XDR::xdr_ops kComparing = {NoLong,        PutLong,  NoGetBytes, PutBytes, NoPosition,
                                 NoSetPosition, NoInline, NoDestroy,  NoControl};

// Through the RPC library, as it calls coders elsewhere: a direct call through
// xdrproc_t, whose type is not the coder's, is undefined.
bool
Code(XDR &xdrs, xdrproc_t coder, void *args, std::size_t argSize)
{
   caddr_t where = static_cast<caddr_t>(args);
   return xdr_reference(&xdrs, &where, static_cast<u_int>(argSize), coder);
}

}  // namespace

ArgsDecode
DecodeArguments(xdrproc_t coder, void *args, std::size_t argSize, const char *data, std::size_t size)
{
   Runs runs;
   runs.lengths.reserve(8);
   xdrmem_create(&runs.memory, const_cast<char *>(data), static_cast<u_int>(size), XDR_DECODE);
   XDR recording{};
   recording.x_op = XDR_DECODE;
   recording.x_ops = &kRecording;
   recording.x_private = &runs;
   const bool decoded = Code(recording, coder, args, argSize);
   xdr_destroy(&runs.memory);
   if (!decoded) {
      return ArgsDecode::Garbage;
   }
   XDR comparing{};
   comparing.x_op = XDR_ENCODE;
   comparing.x_ops = &kComparing;
   comparing.x_private = &runs;
   if (!Code(comparing, coder, args, argSize) || runs.differ || runs.compared != runs.lengths.size()) {
      return ArgsDecode::CutStrings;
   }
   return ArgsDecode::Decoded;
}

}  // namespace zandonfs::appliance
