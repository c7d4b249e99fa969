/*
 * The translation of one remote call's RPC, NFS and MOUNT statuses into one
 * host code: every row of both tables, the order of precedence and the
 * values outside the enumerations.
 */
#include <gtest/gtest.h>

#include "case_name.h"

#include "status.h"

namespace {

// One row gives the three statuses a remote call can leave behind and the single host code they
// must become.
struct StatusCase {
   const char *name;
   // A plain int rather than the library's enumeration, so that rows can hold values it does not
   // define, such as 26 and -1.
   int rpc;
   // Unsigned and 32 bits wide, so 0xFFFFFFFF can be written in a braced row without a narrowing
   // error.
   uint32_t nfs;
   // Zero is success. Both 13 and -1 are expected to give the same code, so the sign of a failure
   // makes no difference.
   int mount;
   VixError expected;
};

// The precedence rows set several statuses at once. With NFSERR_NOENT and mount status 13, the
// answer is VIX_E_OBJECT_NOT_FOUND, whereas NFSERR_NOENT alone gives VIX_E_FILE_NOT_FOUND, so the
// pair shows which status was used. The later rows make one status fail and leave the others at
// success, so the expected code can come from that status only. Numbers without a row of their own
// in the enumerations still need a failure code: VIX_E_FAIL for an RPC status, VIX_E_FILE_ERROR
// for an NFS one. A status that gains its own translation needs its row changed here as well.
const StatusCase kCases[] = {
   // Precedence: a failed call is judged by its RPC status alone; then a MOUNT status wins.
   {"AllSuccess", RPC_SUCCESS, NFS_OK, 0, VIX_OK},
   {"RpcWinsOverNfsAndMount", RPC_TIMEDOUT, NFSERR_NOENT, 13, VIX_E_FAIL},
   {"RpcAuthWinsOverMount", RPC_AUTHERROR, NFS_OK, 13, VIX_E_AUTHENTICATION_FAIL},
   {"MountWinsOverNfs", RPC_SUCCESS, NFSERR_NOENT, 13, VIX_E_OBJECT_NOT_FOUND},
   {"NegativeMountStatus", RPC_SUCCESS, NFS_OK, -1, VIX_E_OBJECT_NOT_FOUND},

   // Every RPC status.
   {"Rpc1CantEncodeArgs", RPC_CANTENCODEARGS, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc2CantDecodeRes", RPC_CANTDECODERES, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc3CantSend", RPC_CANTSEND, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc4CantRecv", RPC_CANTRECV, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc5TimedOut", RPC_TIMEDOUT, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc6VersMismatch", RPC_VERSMISMATCH, NFS_OK, 0, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {"Rpc7AuthError", RPC_AUTHERROR, NFS_OK, 0, VIX_E_AUTHENTICATION_FAIL},
   {"Rpc8ProgUnavail", RPC_PROGUNAVAIL, NFS_OK, 0, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {"Rpc9ProgVersMismatch", RPC_PROGVERSMISMATCH, NFS_OK, 0, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {"Rpc10ProcUnavail", RPC_PROCUNAVAIL, NFS_OK, 0, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {"Rpc11CantDecodeArgs", RPC_CANTDECODEARGS, NFS_OK, 0, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {"Rpc12SystemError", RPC_SYSTEMERROR, NFS_OK, 0, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {"Rpc13UnknownHost", RPC_UNKNOWNHOST, NFS_OK, 0, VIX_E_HOST_NOT_CONNECTED},
   {"Rpc14RpcbFailure", RPC_RPCBFAILURE, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc15ProgNotRegistered", RPC_PROGNOTREGISTERED, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc16Failed", RPC_FAILED, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc17UnknownProto", RPC_UNKNOWNPROTO, NFS_OK, 0, VIX_E_NOT_SUPPORTED},
   {"Rpc18Intr", RPC_INTR, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc19UnknownAddr", RPC_UNKNOWNADDR, NFS_OK, 0, VIX_E_HOST_NOT_CONNECTED},
   {"Rpc20TliError", RPC_TLIERROR, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc21NoBroadcast", RPC_NOBROADCAST, NFS_OK, 0, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {"Rpc22N2aXlateFailure", RPC_N2AXLATEFAILURE, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc23UdError", RPC_UDERROR, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc24InProgress", RPC_INPROGRESS, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc25StaleRacHandle", RPC_STALERACHANDLE, NFS_OK, 0, VIX_E_FAIL},
   {"Rpc26Unknown", 26, NFS_OK, 0, VIX_E_FAIL},
   {"RpcMinus1", -1, NFS_OK, 0, VIX_E_FAIL},

   // Every NFS status.
   {"NfsPerm", RPC_SUCCESS, NFSERR_PERM, 0, VIX_E_FILE_ACCESS_ERROR},
   {"NfsNoent", RPC_SUCCESS, NFSERR_NOENT, 0, VIX_E_FILE_NOT_FOUND},
   {"NfsIo", RPC_SUCCESS, NFSERR_IO, 0, VIX_E_FILE_ERROR},
   {"NfsNxio", RPC_SUCCESS, NFSERR_NXIO, 0, VIX_E_FILE_ERROR},
   {"NfsAcces", RPC_SUCCESS, NFSERR_ACCES, 0, VIX_E_FILE_ACCESS_ERROR},
   {"NfsExist", RPC_SUCCESS, NFSERR_EXIST, 0, VIX_E_FILE_ALREADY_EXISTS},
   {"NfsNodev", RPC_SUCCESS, NFSERR_NODEV, 0, VIX_E_FILE_NOT_FOUND},
   {"NfsNotdir", RPC_SUCCESS, NFSERR_NOTDIR, 0, VIX_E_FILE_ERROR},
   {"NfsIsdir", RPC_SUCCESS, NFSERR_ISDIR, 0, VIX_E_INCORRECT_FILE_TYPE},
   {"NfsFbig", RPC_SUCCESS, NFSERR_FBIG, 0, VIX_E_FILE_TOO_BIG},
   {"NfsNospc", RPC_SUCCESS, NFSERR_NOSPC, 0, VIX_E_DISK_FULL},
   {"NfsRofs", RPC_SUCCESS, NFSERR_ROFS, 0, VIX_E_FILE_READ_ONLY},
   {"NfsNametoolong", RPC_SUCCESS, NFSERR_NAMETOOLONG, 0, VIX_E_FILE_NAME_INVALID},
   {"NfsNotempty", RPC_SUCCESS, NFSERR_NOTEMPTY, 0, VIX_E_FILE_ERROR},
   {"NfsDquotIsNotDiskFull", RPC_SUCCESS, NFSERR_DQUOT, 0, VIX_E_FILE_ERROR},
   {"NfsStale", RPC_SUCCESS, NFSERR_STALE, 0, VIX_E_FILE_ERROR},
   {"NfsWflush", RPC_SUCCESS, NFSERR_WFLUSH, 0, VIX_E_FILE_ERROR},

   // NFS values outside the enumeration.
   {"NfsAllOnes", RPC_SUCCESS, 0xFFFFFFFF, 0, VIX_E_FILE_ERROR},
   {"Nfs64", RPC_SUCCESS, 64, 0, VIX_E_FILE_ERROR},
   {"Nfs10", RPC_SUCCESS, 10, 0, VIX_E_FILE_ERROR},
   {"Nfs100", RPC_SUCCESS, 100, 0, VIX_E_FILE_ERROR},
   {"Nfs3", RPC_SUCCESS, 3, 0, VIX_E_FILE_ERROR},
};

class StatusTranslation : public testing::TestWithParam<StatusCase> {};

// Each row is a separate test, so one wrong translation does not hide the result of the rows after
// it.
TEST_P(StatusTranslation, GivesTheHostCode)
{
   const StatusCase &c = GetParam();
   // The NFS number is turned into the enumeration only at the call, while the failure message
   // prints the raw numbers, which also identifies rows whose value has no enumerator.
   EXPECT_EQ(c.expected, ZandoNasMakeVixError(c.rpc, static_cast<nfsstat>(c.nfs), c.mount))
      << "rpc=" << c.rpc << " nfs=" << c.nfs << " mount=" << c.mount;
}

// The whole array is passed, so a row added to the table becomes a test without any change here.
// gtest requires the generated names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Table, StatusTranslation, testing::ValuesIn(kCases), zandonfs::test::CaseName<StatusCase>);

}  // namespace
