// The hidden debug command tree and the pieces of it that work on plain data, kept apart so that
// tests and fuzzers reach them without a daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"

namespace cmd::larkspire::cli {

std::shared_ptr<Command> debugCmd();
// A debug subcommand with "larkspire debug <name>" as its usage, no flags and no action yet.
std::shared_ptr<Command> newDebugSub(std::string name, std::string shortHelp);
// debug via, peer-relay-sessions, peer-endpoint-changes and dial-types.
std::shared_ptr<Command> debugViaCmd();
std::shared_ptr<Command> debugPeerRelaySessionsCmd();
std::shared_ptr<Command> debugPeerEndpointChangesCmd();
std::shared_ptr<Command> debugDialTypesCmd();
// debug capture and debug portmap, and the packet analyzer's dissector script that capture
// writes for the capture's frames.
std::shared_ptr<Command> debugCaptureCmd();
std::shared_ptr<Command> debugPortmapCmd();
std::string_view captureDissector();

// debug lk2021, and what it does with the connection its whoami request gets: logs its type name
// and addresses, and ends the process with status 1 when the channel's server key peer is not
// the fetched key want.
std::shared_ptr<Command> debugLK2021Cmd();
void lk2021GotConn(const base::net::Conn& c, const std::string& typeName,
                   const types::key::MachinePublic& peer, const types::key::MachinePublic& want,
                   const types::logger::Logf& logf);

// Writes s to w, returning the write's error.
base::Error debugWrite(base::io::Writer& w, std::string_view s);
// All of standard input.
base::Result<std::string> readAllStdin();

// The environment as `debug env` prints it, one "NAME=value" line per entry in order, with the
// values of the join-key variables redacted.
std::string formatDebugEnv(const std::vector<std::string>& environ);

// The lines `debug stat` prints for one path.
std::string debugStatText(const std::string& path);

// How `debug localapi` reads its arguments: the method, the full LocalAPI path and the body
// argument (has_body false without one).
struct localAPICall {
  std::string method, path, body;
  bool hasBody = false;
};
base::Result<localAPICall> parseLocalAPIArgs(const std::vector<std::string>& args);

// The watch mask of `debug watch-vav`'s flags.
struct watchVAVFlags {
  bool initial = false, engineUpdates = false, initialDriveShares = false,
       initialOutgoingFiles = false, initialHealth = false, healthActions = false,
       initialSuggestedExitNode = false, initialClientVersion = false, peerChanges = true,
       initialStatus = false, peerPatches = true, peerWireGuardState = false;
  int64_t count = 0;
};
uint64_t watchVAVMask(const watchVAVFlags& f);

// One pass of `debug metrics --watch` over a metrics text: updates last and returns the change
// lines (empty when nothing changed since the previous pass).
std::string metricsWatchPass(std::string_view text, std::map<std::string, int64_t>& last);

// One decoded daemon log record as `debug daemon-logs` prints it; empty when it is skipped.
struct daemonLogOptions {
  int64_t verbose = 0;
  bool time = false;
};
std::string formatDaemonLogRecord(std::string_view record, const daemonLogOptions& o,
                                  base::Error* err);

// The DOT text of the event bus's topology record ("unable to parse json: %w").
base::Result<std::string> busGraphDOT(std::string_view topologyJSON);
// One line of `debug daemon-bus-events` from an event record's JSON.
base::Result<std::string> formatBusEvent(std::string_view eventJSON);

// The access check of `debug local-creds`'s proxy: whether a request carries the token as its
// basic-auth password and names the listener's own address as its Host.
bool localCredsAuthorized(std::string_view authorization, std::string_view host,
                          std::string_view listenAddr, std::string_view token);

// The local-creds proxy's listener and server, served by the calling thread until ctx ends; the
// token, port and curl line go to announce once it listens.
struct localCredsOptions {
  // The uid whose connections are served; others are closed as they are accepted.
  uint32_t uid = 0;
  std::function<void(const std::string& addr, const std::string& token)> announce;
};
base::Error serveLocalCreds(const base::Context& ctx, const localCredsOptions& o);

// The owner uid and socket inode of the peer of a local TCP connection whose ends the listener
// sees as local and remote, found through sock_diag.
struct tcpOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;
};
base::Result<tcpOwner> tcpPeerOwner(std::string_view local, std::string_view remote);

}  // namespace cmd::larkspire::cli
