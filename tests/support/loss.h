/*
 * Random loss of datagrams in the test's own network namespace: an nftables
 * rule on input drops the given share of the UDP datagrams (rpcbind's port
 * excepted).  On loopback each datagram passes input once, so requests and
 * replies are lost alike.  Only behind tests/support/isolate.sh, which gives
 * the test a namespace of its own; never on the machine's own network.
 */
#ifndef ZANDONFS_TEST_LOSS_H
#define ZANDONFS_TEST_LOSS_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace zandonfs::test {

/* Why datagrams cannot be dropped here (by RandomLoss or BlockedPort), or "" when they can. */
std::string LossUnavailable();

class RandomLoss {
public:
   /* Drops `percent` % of the UDP datagrams from now on; throws std::runtime_error (with nft's words) when it cannot. */
   explicit RandomLoss(unsigned percent);
   ~RandomLoss();  // the rule and its table go
   RandomLoss(const RandomLoss &) = delete;
   RandomLoss &operator=(const RandomLoss &) = delete;

   /* Datagrams the rule dropped so far. */
   uint64_t Dropped() const;
};

/*
 * Every UDP datagram to one port dropped (a firewall that stays silent) or refused with an ICMP
 * port-unreachable (as where nothing listens), from now on.
 */
class BlockedPort {
public:
   enum Mode { Drop, Reject };
   /* Throws std::runtime_error (with nft's words) when it cannot. */
   BlockedPort(uint16_t port, Mode mode);
   ~BlockedPort();  // the rule and its table go
   BlockedPort(const BlockedPort &) = delete;
   BlockedPort &operator=(const BlockedPort &) = delete;
};

}  // namespace zandonfs::test

/* Skips the test, with the reason, where random loss cannot be made. */
#define ZANDONFS_SKIP_WITHOUT_LOSS()                                                                                   \
   do {                                                                                                                \
      const std::string zandonfsLossWhy = ::zandonfs::test::LossUnavailable();                                         \
      if (!zandonfsLossWhy.empty()) {                                                                                  \
         GTEST_SKIP() << zandonfsLossWhy;                                                                              \
      }                                                                                                                \
   } while (false)

#endif
