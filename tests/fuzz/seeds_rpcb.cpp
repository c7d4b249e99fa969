/*
 * Seeds of the RPCBIND reply decoders, as rpcbind answers the plug-in's
 * lookups on the loopback.
 */
#include "rpcb_prot.h"

#include "seed_writer.h"

namespace zandonfs::fuzz {

namespace {

// The generated structs want char *; the cast holds only while the coder encodes, as decoding or
// freeing would touch a literal.
char *
Text(const char *s)
{
   return const_cast<char *>(s);
}

}  // namespace

bool
WriteRpcbSeeds(const std::string &dir)
{
   bool ok = true;

   // The tail comes first because tcp points at it. The last two numbers of a universal address
   // are the port: 0 * 256 + 111 = 111.
   rp__list udp{{100000, 4, Text("udp"), Text("0.0.0.0.0.111"), Text("superuser")}, nullptr};
   rp__list tcp{{100000, 4, Text("tcp"), Text("0.0.0.0.0.111"), Text("superuser")}, &udp};
   rpcblist_ptr maps = &tcp;
   ok &= WriteSeed(dir, "rpcblist_ptr", "two", xdr_rpcblist_ptr, &maps);
   maps = nullptr;
   ok &= WriteSeed(dir, "rpcblist_ptr", "none", xdr_rpcblist_ptr, &maps);

   char results[] = {0, 0, 0, 1, 'a', 'b'};
   rpcb_rmtcallres call{};
   call.addr = Text("127.0.0.1.8.1");
   call.results.results_len = sizeof results;
   call.results.results_val = results;
   ok &= WriteSeed(dir, "rpcb_rmtcallres", "ok", xdr_rpcb_rmtcallres, &call);

   // A sockaddr_in of 127.0.0.1 port 2049.
   char address[16] = {2, 0, 8, 1, 127, 0, 0, 1};
   netbuf buf{};
   buf.maxlen = sizeof address;
   buf.buf.buf_len = sizeof address;
   buf.buf.buf_val = address;
   ok &= WriteSeed(dir, "netbuf", "inet", xdr_netbuf, &buf);
   // With both lengths zero the null buffer is not read; the seed is two zero words.
   buf = {};
   ok &= WriteSeed(dir, "netbuf", "empty", xdr_netbuf, &buf);

   rpcb_entry_list second{{Text("127.0.0.1.8.1"), Text("tcp"), 2, Text("inet"), Text("tcp")}, nullptr};
   rpcb_entry_list first{{Text("127.0.0.1.8.1"), Text("udp"), 1, Text("inet"), Text("udp")}, &second};
   rpcb_entry_list_ptr entries = &first;
   ok &= WriteSeed(dir, "rpcb_entry_list_ptr", "two", xdr_rpcb_entry_list_ptr, &entries);

   rpcbs_addrlist lookup{100003, 2, 5, 1, Text("udp"), nullptr};
   rpcbs_rmtcalllist indirect{100005, 1, 1, 2, 0, 1, Text("udp"), nullptr};
   rpcb_stat_byvers stats{};
   for (int v = 0; v < RPCBVERS_STAT; v++) {
      for (int p = 0; p < RPCBSTAT_HIGHPROC; p++) {
         // Gives each counter its own value: with 13 procedures a row, row 1 starts at 13 and row
         // 2 at 26.
         stats[v].info[p] = v * RPCBSTAT_HIGHPROC + p;
      }
      stats[v].setinfo = 3;
      stats[v].unsetinfo = 1;
   }
   // Only this row gets lists; the others keep the null pointers from the initializer.
   stats[RPCBVERS_4_STAT].addrinfo = &lookup;
   stats[RPCBVERS_4_STAT].rmtinfo = &indirect;
   // rpcb_stat_byvers is an array type, so the coder takes a pointer to its first row, not the
   // address of the variable as above.
   ok &= WriteSeed(dir, "rpcb_stat_byvers", "three", xdr_rpcb_stat_byvers, static_cast<rpcb_stat *>(stats));
   return ok;
}

}  // namespace zandonfs::fuzz
