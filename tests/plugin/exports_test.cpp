/*
 * The exported set of the built library, read back from its dynamic symbol
 * table: exactly the entry symbol, the descriptor, Init and Done, the three
 * log functions, and every client call and coder of the NFS, MOUNT and
 * RPCBIND programs, all under the library's own version node; and no
 * dependency but the RPC library and the C library.
 */
#include <stdio.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_host.h"

namespace {

// The names a host can look up without knowing the RPC programs; the log functions are exported
// because the tests and the host reach them by name.
const char *const kHostBoundary[] = {
   "VixDiskLibPlugin_EntryPoint",
   "ZandoNasPlugin",
   "ZandoNas_PluginInit",
   "ZandoNas_PluginDone",
   "Log",
   "Warning",
   "Panic",
};

// The 18 procedures of NFS version 2, from null to statfs, followed by five additional ones. The
// suffix is the program version, as rpcgen names its client calls.
const char *const kNfsCalls[] = {
   "nfsproc_null_2",      "nfsproc_getattr_2",      "nfsproc_setattr_2",    "nfsproc_root_2",      "nfsproc_lookup_2",
   "nfsproc_readlink_2",  "nfsproc_read_2",         "nfsproc_writecache_2", "nfsproc_write_2",     "nfsproc_create_2",
   "nfsproc_remove_2",    "nfsproc_rename_2",       "nfsproc_link_2",       "nfsproc_symlink_2",   "nfsproc_mkdir_2",
   "nfsproc_rmdir_2",     "nfsproc_readdir_2",      "nfsproc_statfs_2",     "nfsproc_writezero_2", "nfsproc_xlookup_2",
   "nfsproc_zandocopy_2", "nfsproc_zandosupport_2", "nfsproc_zandoclone_2",
};

// An XDR coder for a type of the protocol carries no version suffix, so its name could coincide
// with one in another list; the size check in the test guards against that.
const char *const kNfsCoders[] = {
   "xdr_nfsstat",     "xdr_ftype",       "xdr_nfs_fh",     "xdr_nfstime",     "xdr_fattr",     "xdr_sattr",
   "xdr_filename",    "xdr_nfspath",     "xdr_attrstat",   "xdr_sattrargs",   "xdr_diropargs", "xdr_diropokres",
   "xdr_diropres",    "xdr_readlinkres", "xdr_readargs",   "xdr_readokres",   "xdr_readres",   "xdr_writeargs",
   "xdr_createargs",  "xdr_renameargs",  "xdr_linkargs",   "xdr_symlinkargs", "xdr_nfscookie", "xdr_entry",
   "xdr_readdirargs", "xdr_dirlist",     "xdr_readdirres", "xdr_statfsokres", "xdr_statfsres",
};

const char *const kMountCalls[] = {
   "mountproc_null_1",    "mountproc_mnt_1",    "mountproc_dump_1",      "mountproc_umnt_1",
   "mountproc_umntall_1", "mountproc_export_1", "mountproc_exportall_1",
};

const char *const kMountCoders[] = {
   "xdr_fhandle",   "xdr_fhstatus", "xdr_dirpath",   "xdr_name",    "xdr_mountlist",
   "xdr_mountbody", "xdr_groups",   "xdr_groupnode", "xdr_exports", "xdr_exportnode",
};

// Eight calls of version 3 and twelve of version 4. A procedure present in both versions is a
// separate symbol in each.
const char *const kRpcbCalls[] = {
   "rpcbproc_set_3",         "rpcbproc_unset_3",    "rpcbproc_getaddr_3",     "rpcbproc_dump_3",
   "rpcbproc_callit_3",      "rpcbproc_gettime_3",  "rpcbproc_uaddr2taddr_3", "rpcbproc_taddr2uaddr_3",
   "rpcbproc_set_4",         "rpcbproc_unset_4",    "rpcbproc_getaddr_4",     "rpcbproc_dump_4",
   "rpcbproc_bcast_4",       "rpcbproc_gettime_4",  "rpcbproc_uaddr2taddr_4", "rpcbproc_taddr2uaddr_4",
   "rpcbproc_getversaddr_4", "rpcbproc_indirect_4", "rpcbproc_getaddrlist_4", "rpcbproc_getstat_4",
};

const char *const kRpcbCoders[] = {
   "xdr_rpcb",
   "xdr_rp__list",
   "xdr_rpcblist_ptr",
   "xdr_rpcb_rmtcallargs",
   "xdr_rpcb_rmtcallres",
   "xdr_rpcb_entry",
   "xdr_rpcb_entry_list",
   "xdr_rpcb_entry_list_ptr",
   "xdr_rpcbs_addrlist",
   "xdr_rpcbs_rmtcalllist",
   "xdr_rpcbs_proc",
   "xdr_rpcbs_addrlist_ptr",
   "xdr_rpcbs_rmtcalllist_ptr",
   "xdr_rpcb_stat",
   "xdr_rpcb_stat_byvers",
   "xdr_netbuf",
};

// Merges the seven lists. A set silently drops a name listed twice, so the test also checks the
// total.
std::set<std::string>
IntendedSet()
{
   std::set<std::string> all;
   all.insert(std::begin(kHostBoundary), std::end(kHostBoundary));
   all.insert(std::begin(kNfsCalls), std::end(kNfsCalls));
   all.insert(std::begin(kNfsCoders), std::end(kNfsCoders));
   all.insert(std::begin(kMountCalls), std::end(kMountCalls));
   all.insert(std::begin(kMountCoders), std::end(kMountCoders));
   all.insert(std::begin(kRpcbCalls), std::end(kRpcbCalls));
   all.insert(std::begin(kRpcbCoders), std::end(kRpcbCoders));
   return all;
}

// A stream from popen must be closed with pclose, which also waits for the child. The exit status
// is discarded, so a failing tool is noticed only through its output. unique_ptr does not call
// this for a null stream.
struct PipeCloser {
   void operator()(FILE *f) const { pclose(f); }
};

/* Lines a tool prints about the built library; the path comes from the build, not from outside. */
std::vector<std::string>
ToolLines(const std::string &tool)
{
   // Error output is merged into the lines, so a complaint from nm is parsed like a symbol line
   // and fails the test as an unexpected name or line. The quotes keep a path with spaces in one
   // argument.
   std::string command = tool + " '" + zandonfs::test::PluginPath() + "' 2>&1";
   std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
   std::vector<std::string> lines;
   if (!pipe) {
      ADD_FAILURE() << "cannot run " << command;
      return lines;
   }
   char line[1024];
   // fgets keeps the newline, which is stripped below; a line longer than 1023 characters would
   // come back in pieces.
   while (fgets(line, sizeof line, pipe.get()) != nullptr) {
      std::string s = line;
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
         s.pop_back();
      }
      lines.push_back(s);
   }
   return lines;
}

std::string
Joined(const std::set<std::string> &s)
{
   std::string out;
   for (const auto &name : s) {
      out += " " + name;
   }
   return out;
}

TEST(ExportedSet, EqualsTheIntendedListUnderOurVersionNode)
{
   std::set<std::string> exported, versions;
   // Defined dynamic symbols are printed as value, type and name. Undefined ones, which the
   // library imports, are left out and would have no value column.
   for (const std::string &line : ToolLines("nm -D --defined-only")) {
      std::istringstream in(line);
      std::string value, type, symbol;
      in >> value >> type >> symbol;
      // Fewer than three fields: reported as a failure, since skipping the line quietly could hide
      // an export.
      if (symbol.empty()) {
         ADD_FAILURE() << "unexpected nm line: " << line;
         continue;
      }
      // The linker emits the version node as an absolute symbol; it is checked separately and must
      // not count as an export.
      if (type == "A") {  // the version node itself
         versions.insert(symbol);
         continue;
      }
      // "Log@@ZANDONFS_1.0" splits into "Log" and "@@ZANDONFS_1.0". Without an '@', substr(0,
      // npos) takes the whole name and the version check fails. A single '@' marks a non-default
      // version and fails as well.
      size_t at = symbol.find('@');
      exported.insert(symbol.substr(0, at));
      EXPECT_EQ("@@ZANDONFS_1.0", at == std::string::npos ? "(no version)" : symbol.substr(at)) << symbol;
   }
   const std::set<std::string> intended = IntendedSet();
   // Both differences are computed so that a failure names the symbols at fault instead of
   // printing two sets of over a hundred names.
   std::set<std::string> extra, missing;
   for (const auto &s : exported) {
      if (intended.count(s) == 0) {
         extra.insert(s);
      }
   }
   for (const auto &s : intended) {
      if (exported.count(s) == 0) {
         missing.insert(s);
      }
   }
   EXPECT_TRUE(extra.empty()) << "exported but not intended:" << Joined(extra);
   EXPECT_TRUE(missing.empty()) << "intended but not exported:" << Joined(missing);
   EXPECT_EQ(std::set<std::string>{"ZANDONFS_1.0"}, versions);
   // The sizes of the seven lists in the order they are merged, 112 in all. A name repeated within
   // or between lists would leave 111. Adding a name to a list means raising its number here.
   EXPECT_EQ(7u + 23 + 29 + 7 + 10 + 20 + 16, intended.size());
}

TEST(ExportedSet, NeedsOnlyTheRpcLibraryAndTheCLibrary)
{
#ifdef ZANDONFS_SANITIZED
   // GTEST_SKIP returns from the test, so the dependency check below does not run in that build.
   GTEST_SKIP() << "the sanitizer build links the sanitizer runtimes and the C++ runtime as well";
#endif
   std::set<std::string> needed;
   for (const std::string &line : ToolLines("readelf -d")) {
      // Other entries of the dynamic section are passed over; a needed library is printed with its
      // name in square brackets.
      size_t open = line.find("(NEEDED)");
      if (open == std::string::npos) {
         continue;
      }
      size_t l = line.find('['), r = line.find(']');
      ASSERT_NE(std::string::npos, l) << line;
      // For "[libc.so.6]" the closing bracket lies 10 characters after the opening one, so 9
      // characters are taken, the name without brackets.
      needed.insert(line.substr(l + 1, r - l - 1));
   }
   // Equality works both ways: a further dependency, such as a shared C++ runtime, fails, and so
   // does an empty set when readelf gives no usable output.
   EXPECT_EQ((std::set<std::string>{"libtirpc.so.3", "libc.so.6"}), needed);
}

}  // namespace
