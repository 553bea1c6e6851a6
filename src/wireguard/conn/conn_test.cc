/*
 * Checks the short names PrettyName gives receive functions, and the text and wrapping of the
 * error for disabled UDP GSO.
 */
#include "wireguard/conn/conn.h"

#include <gtest/gtest.h>

namespace wireguard::conn {
namespace {

TEST(PrettyName, Table) {
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : {
           Case{"magicsock.(*connBind).receiveIPv4", "v4"},
           Case{"magicsock.(*connBind).receiveIPv6-fm", "v6"},
           Case{"lk.example/x/magicsock.(*Conn).receiveVARU-fm", "receiveVARU"},
           Case{"lk.example/x/pkg.F.func1.2", "F"},
           Case{"pkg.F.func3", "F"},
           Case{"IPv4", "v4"},
       }) {
    EXPECT_EQ(PrettyName(ReceiveFunc{nullptr, c.name}), c.want) << c.name;
  }
  // Without a name the result falls back to something starting with 0x; the rest varies, so only
  // the prefix is compared.
  ReceiveFunc anon{nullptr, ""};
  EXPECT_TRUE(PrettyName(anon).starts_with("0x"));
}

TEST(ErrUDPGSODisabled, TextAndUnwrap) {
  base::Error retry = base::NewError("boom");
  base::Error e = base::MakeError<ErrUDPGSODisabled>("127.0.0.1:1", retry);
  EXPECT_EQ(e.String(), "disabled UDP GSO on 127.0.0.1:1, NIC(s) may not support checksum offload");
  // The text above leaves out "boom", yet base::Is still finds the retry error inside.
  EXPECT_TRUE(base::Is(e, retry));
}

}  // namespace
}  // namespace wireguard::conn
