/*
 * Checks that the error classifiers recognise Winsock codes and Linux errnos, both bare and
 * wrapped, and that the UDP GSO error keeps its text and its cause.
 */
#include "net/neterror/neterror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errno.h"
#include "base/format.h"
#include "base/io/io.h"
#include "winapi/errors.h"

namespace net::neterror {
namespace {

TEST(NetErrorTest, Classes) {
  base::Error netUnreach = base::Errorf("read udp: %w", winapi::MakeErrno(10051));
  EXPECT_TRUE(IsUDPReadFeedback(netUnreach));
  EXPECT_FALSE(PacketWasTruncated(netUnreach));
  EXPECT_TRUE(IsUDPReadFeedback(base::SyscallErr("recvmsg", EHOSTUNREACH)));
  EXPECT_TRUE(PacketWasTruncated(base::Errorf("x: %w", winapi::MakeErrno(10040))));
  // An empty error belongs to no class.
  EXPECT_FALSE(IsUDPReadFeedback({}));
  EXPECT_FALSE(IsUDPReadUnknown(netUnreach));

  // One sample for each way to be a closed pipe: a Windows code, two errnos and two sentinels, the
  // last of them wrapped.
  for (const base::Error& e : {winapi::MakeErrno(winapi::ERROR_NO_DATA), base::ErrnoErr(EPIPE),
                               base::SyscallErr("write", ENOTCONN), ErrFileClosed,
                               base::Errorf("copy: %w", base::io::ErrClosedPipe)}) {
    EXPECT_TRUE(IsClosedPipeError(e)) << e.String();
  }
  // A reset by the peer must stay distinct from a closed pipe.
  EXPECT_FALSE(IsClosedPipeError(base::ErrnoErr(ECONNRESET)));

  base::Error gso(std::make_shared<ErrUDPGSODisabled>("10.0.0.1:41641", base::ErrnoErr(EIO)));
  EXPECT_EQ(gso.String(),
            "disabled UDP GSO on 10.0.0.1:41641, NIC(s) may not support checksum offload");
  // The message leaves the retry's error out, so Unwrap is the way to reach it.
  EXPECT_EQ(base::ErrnoOf(gso.Unwrap()), EIO);
}

}  // namespace
}  // namespace net::neterror
