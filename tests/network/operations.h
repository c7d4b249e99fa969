/*
 * The host's operations each kind of datagram belongs to, as a table shared
 * by the tests that lose or repeat one datagram: the ping and MNT of
 * StartSession, the support probe, the extended lookup of STATX, the CREATE
 * and copy chunk of a clone to a new file, the zero-fill chunk of a
 * reservation and the clone request of a lazy clone.
 */
#ifndef ZANDONFS_TEST_NETWORK_OPERATIONS_H
#define ZANDONFS_TEST_NETWORK_OPERATIONS_H

#include <vector>

#include "network_env.h"

namespace zandonfs::test::network {

enum class Operation { StartSession, Support, StatX, CloneToNewFile, Reserve, LazyClone };

/* One kind of datagram: the operation that sends it, its procedure, its name in the appliance's journal. */
struct DatagramKind {
   const char *name;
   Operation operation;
   uint32_t program;
   uint32_t procedure;
   const char *journalProgram;
   const char *journalProc;
};

/* Every kind, in the order of the table. */
const std::vector<DatagramKind> &DatagramKinds();
const DatagramKind &KindNamed(const std::string &name);

/* An appliance (behind a relay) and a session ready for one kind's operation, run as often as a test likes. */
class OperationTest : public NetworkTest {
protected:
   /* With `relayed` false, no relay: the plug-in talks to the appliance itself. */
   void Prepare(Operation operation, bool relayed = true);
   /* Runs the operation once more (fresh destination names each time); checks what it made. */
   VixError Run(Operation operation);

   SessionID session_ = 0;
   int runs_ = 0;
};

}  // namespace zandonfs::test::network

#endif
