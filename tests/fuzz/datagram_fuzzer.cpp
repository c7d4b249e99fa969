/*
 * libFuzzer harness of the plug-in's whole reply path: the input is a
 * datagram arriving from the appliance for a call waiting on one of the
 * plug-in's UDP clients with Unix credentials, as the primitives make them.
 * It takes the path a received datagram takes (transport::DecodeDatagram):
 * matched to the waiting call by its xid and source, handed over, and
 * decoded.  The first byte chooses the result the call expects (the results
 * the primitives decode); the rest is the datagram, its xid set to the
 * call's so that the header, the verifier and the results are all decoded.
 * Whatever was decoded is released with clnt_freeres, so the sanitizers see
 * every leak and every read past the datagram.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mount.h"
#include "nfs_prot.h"
#include "transport.h"

namespace {

namespace transport = zando::transport;

CLIENT *
Client()
{
   // Never sends: the harness hands the client its datagrams directly.
   static CLIENT *clnt = [] {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(9);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      CLIENT *c = transport::CreateClientAt(addr, 100003, 2);
      if (c != nullptr) {
         c->cl_auth = authunix_create_default();
      }
      return c;
   }();
   return clnt;
}

template <typename T>
void
Decode(CLIENT *clnt, bool_t (*coder)(XDR *, T *), std::vector<uint8_t> &datagram)
{
   T value;
   memset(&value, 0, sizeof value);
   auto xres = reinterpret_cast<xdrproc_t>(coder);
   transport::DecodeDatagram(clnt, datagram.data(), datagram.size(), xres, &value);
   clnt_freeres(clnt, xres, reinterpret_cast<caddr_t>(&value));
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CLIENT *clnt = Client();
   if (clnt == nullptr || size < 1) {
      return 0;
   }
   std::vector<uint8_t> datagram(data + 1, data + size);
   uint32_t xid = 0;
   clnt_control(clnt, CLGET_XID, reinterpret_cast<char *>(&xid));
   if (datagram.size() >= sizeof xid) {
      const uint32_t wire = htonl(xid);
      memcpy(datagram.data(), &wire, sizeof wire);
   }
   switch (data[0] % 4) {
   case 0:
      Decode(clnt, xdr_diropres, datagram);
      break;
   case 1:
      Decode(clnt, xdr_attrstat, datagram);
      break;
   case 2:
      Decode(clnt, xdr_fhstatus, datagram);
      break;
   default:
      Decode(clnt, xdr_nfsstat, datagram);
      break;
   }
   return 0;
}
