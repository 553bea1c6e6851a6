// ostrel-testportmapclient: the daemon's port-mapping client as a program, run inside a node's
// network namespace by the port-mapping tests.
//
//   ostrel-testportmapclient --gw IP --self IP --port N [--type pmp|pcp|upnp] [--no-probe]
//
// It probes the gateway ("probe {PCP:.. PMP:.. UPnP:..}", then "metric NAME VALUE" for each
// port-mapping counter that is not 0), asks for a mapping and prints
// "mapping TYPE EXTERNAL" when one is made, or "no mapping" after 6 s. Then it waits for
// signals: SIGUSR1 changes the local port (releasing the mapping, "local port N"), SIGUSR2
// reports the network down ("network down"), SIGHUP probes and asks for a mapping again, SIGTERM closes
// the client (releasing any mapping, "closed") and exits.
#include "testing/portmapclient/runner.h"

int main(int argc, char** argv) { return testing::portmapclient::Main(argc, argv); }
