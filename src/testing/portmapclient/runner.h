// The port-mapping client program's body (see main.cc).
#pragma once

namespace testing::portmapclient {

int Main(int argc, char** argv);

}  // namespace testing::portmapclient
