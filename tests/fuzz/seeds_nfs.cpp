/*
 * Seeds of the NFS and MOUNT reply decoders: a success and a failure of each
 * result type, as the appliance sends them.
 */
#include "mount.h"
#include "nfs_prot.h"

#include "seed_writer.h"

namespace zandonfs::fuzz {

namespace {

// Encoding only reads the strings.
char *
Text(const char *s)
{
   return const_cast<char *>(s);
}

// The bytes count up from `first`, wrapping past 0xff: a 32-byte handle from 0x10 runs 0x10 to
// 0x2f. `data` must have room for `size` bytes.
void
FillHandle(char *data, size_t size, unsigned char first)
{
   for (size_t i = 0; i < size; i++) {
      data[i] = static_cast<char>(first + i);
   }
}

// The initializer zeroes what is not set here, such as uid and gid. The figures agree: 2048 blocks
// of 512 bytes make the size, 1048576.
fattr
RegularFile()
{
   fattr a{};
   a.type = NFREG;
   a.mode = NFSMODE_REG | 0644;
   a.nlink = 1;
   a.size = 1u << 20;
   a.blocksize = 4096;
   a.blocks = 2048;
   a.fsid = 7;
   a.fileid = 4242;
   a.atime = {1700000000, 1};
   a.mtime = {1700000001, 2};
   a.ctime = {1700000002, 3};
   return a;
}

}  // namespace

// `ok &=` calls WriteSeed whatever came before, so a failed seed does not stop the later ones but
// still makes the result false. What is encoded lives on the stack or in literals, so none of it
// may go to xdr_free.
bool
WriteNfsSeeds(const std::string &dir)
{
   bool ok = true;

   attrstat attr{};
   attr.status = NFS_OK;
   attr.attrstat_u.attributes = RegularFile();
   ok &= WriteSeed(dir, "attrstat", "ok", xdr_attrstat, &attr);
   // Clears the attributes left in the union; with an error status the coder writes the status
   // word alone, 4 bytes.
   attr = {};
   attr.status = NFSERR_NOSPC;
   ok &= WriteSeed(dir, "attrstat", "nospc", xdr_attrstat, &attr);

   // Also the extended lookup's result: 48-bit figures spread over size, blocks and fileid.
   diropres dir_res{};
   dir_res.status = NFS_OK;
   FillHandle(dir_res.diropres_u.diropres.file.data, NFS_FHSIZE, 0x10);
   dir_res.diropres_u.diropres.attributes = RegularFile();
   ok &= WriteSeed(dir, "diropres", "ok", xdr_diropres, &dir_res);
   dir_res.diropres_u.diropres.attributes.size = 0xFFFFFFFFu;
   dir_res.diropres_u.diropres.attributes.blocks = 0x0000FFFFu;
   dir_res.diropres_u.diropres.attributes.fileid = 0x00010000u;
   ok &= WriteSeed(dir, "diropres", "extended", xdr_diropres, &dir_res);
   dir_res = {};
   dir_res.status = NFSERR_NOENT;
   ok &= WriteSeed(dir, "diropres", "noent", xdr_diropres, &dir_res);

   readlinkres link{};
   link.status = NFS_OK;
   link.readlinkres_u.data = Text("/mnt/ds1/disk.img");
   ok &= WriteSeed(dir, "readlinkres", "ok", xdr_readlinkres, &link);
   link = {};
   link.status = NFSERR_STALE;
   ok &= WriteSeed(dir, "readlinkres", "stale", xdr_readlinkres, &link);

   char bytes[] = "seventeen bytes..";
   readres read{};
   read.status = NFS_OK;
   read.readres_u.reply.attributes = RegularFile();
   // sizeof counts the closing NUL: 18 - 1 = 17 bytes of data, then 3 of padding up to 20.
   read.readres_u.reply.data.data_len = sizeof bytes - 1;  // not a multiple of four: padding follows
   read.readres_u.reply.data.data_val = bytes;
   ok &= WriteSeed(dir, "readres", "ok", xdr_readres, &read);
   read = {};
   read.status = NFSERR_IO;
   ok &= WriteSeed(dir, "readres", "io", xdr_readres, &read);

   nfsstat stat = NFS_OK;
   ok &= WriteSeed(dir, "nfsstat", "ok", xdr_nfsstat, &stat);
   stat = NFSERR_NOTEMPTY;
   ok &= WriteSeed(dir, "nfsstat", "notempty", xdr_nfsstat, &stat);

   // Built from the tail, since each entry holds the address of the next; on the wire the names
   // come as ".", "..", "disk.img".
   entry third{3, Text("disk.img"), {0, 0, 0, 3}, nullptr};
   entry second{2, Text(".."), {0, 0, 0, 2}, &third};
   entry first{1, Text("."), {0, 0, 0, 1}, &second};
   readdirres list{};
   list.status = NFS_OK;
   list.readdirres_u.reply.entries = &first;
   list.readdirres_u.reply.eof = TRUE;
   ok &= WriteSeed(dir, "readdirres", "three", xdr_readdirres, &list);
   // Status and eof stay set from the seed above: an empty directory is three words, 0 for the
   // status, 0 for no entry, 1 for eof.
   list.readdirres_u.reply.entries = nullptr;
   ok &= WriteSeed(dir, "readdirres", "empty", xdr_readdirres, &list);
   list = {};
   list.status = NFSERR_NOTDIR;
   ok &= WriteSeed(dir, "readdirres", "notdir", xdr_readdirres, &list);

   statfsres fs{};
   fs.status = NFS_OK;
   // In order: transfer size, block size, then total, free and available blocks; at 4096 bytes
   // each that is 4 GiB, 2 GiB and 1 GiB.
   fs.statfsres_u.reply = {8192, 4096, 1u << 20, 1u << 19, 1u << 18};
   ok &= WriteSeed(dir, "statfsres", "ok", xdr_statfsres, &fs);
   fs = {};
   fs.status = NFSERR_ACCES;
   ok &= WriteSeed(dir, "statfsres", "acces", xdr_statfsres, &fs);
   return ok;
}

bool
WriteMountSeeds(const std::string &dir)
{
   bool ok = true;

   fhstatus mnt{};
   mnt.fhs_status = 0;
   FillHandle(mnt.fhstatus_u.fhs_fhandle, FHSIZE, 0x40);
   ok &= WriteSeed(dir, "fhstatus", "ok", xdr_fhstatus, &mnt);
   mnt = {};
   mnt.fhs_status = 13;
   ok &= WriteSeed(dir, "fhstatus", "acces", xdr_fhstatus, &mnt);

   mountbody second{Text("host2"), Text("/vol1"), nullptr};
   mountbody first{Text("host1"), Text("/vol1"), &second};
   // mountlist is itself a pointer, so the coder takes the address of this variable; a null list
   // encodes as a single zero word.
   mountlist mounts = &first;
   ok &= WriteSeed(dir, "mountlist", "two", xdr_mountlist, &mounts);
   mounts = nullptr;
   ok &= WriteSeed(dir, "mountlist", "none", xdr_mountlist, &mounts);

   // /vol1 carries host1 then host2 and /vol2 a null group list, so one outer list holds both a
   // filled and an empty inner one.
   groupnode host2{Text("host2"), nullptr};
   groupnode host1{Text("host1"), &host2};
   exportnode vol2{Text("/vol2"), nullptr, nullptr};
   exportnode vol1{Text("/vol1"), &host1, &vol2};
   exports list = &vol1;
   ok &= WriteSeed(dir, "exports", "two", xdr_exports, &list);
   list = nullptr;
   ok &= WriteSeed(dir, "exports", "none", xdr_exports, &list);
   return ok;
}

}  // namespace zandonfs::fuzz
