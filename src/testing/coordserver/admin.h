// The test coordination server's admin API: HTTP/JSON, meant for a Unix socket, with which
// scripts and tests drive the server and read what the nodes sent.
//
//   POST /authkey[?user=LOGIN]          -> {"AuthKey":"lkauth-..."}: nodes log in with it as the
//                                       user of that login name (made on first use; the
//                                       default user test@example.com without one)
//   GET  /nodes                         -> [{"Node":{...},"Authorized":true,"LastRegister":{...},
//                                            "LastMap":{...},"LoggedOut":false,
//                                            "Small":{"/machine/set-dns":"{...}"},
//                                            "FanOut":{"Peers":2,"Seconds":0.004}}, ...]
//                                       FanOut: how many other nodes' map streams have carried
//                                       the node since it joined, and the seconds from its
//                                       joining to the last of them
//   POST /approve?url=URL[&user=LOGIN]  finishes the login waiting on URL, as that user
//   POST /expire?machine=mkey:..&at=T   sets the node's key expiry (RFC 3339; "now")
//   POST /remove?machine=mkey:..        forgets the node
//   POST /packetfilter   body: rules    replaces the packet filter (JSON list of rules)
//   POST /capmap?machine=mkey:..  body: a node cap map (JSON, {"attr":null,...}) replaces the
//                                       node's, sent in the next maps
//   POST /tags?machine=mkey:..  body: ["tag:a",...] replaces the node's tags (empty: none),
//                                       sent in the next maps; 400 for a name without "tag:"
//   POST /ping?machine=mkey:..  body: a ping request (JSON), sent as its own message on the
//                                       stream of the node key registered now
//   POST /push?machine=mkey:..  body: a map response (JSON: PopBrowserURL, ControlDialPlan,
//                                       Debug, ...), sent as its own message on the stream
//                                       of the node key registered now
//   POST /challtestsrv?url=URL          set-dns TXT records are published there (/set-txt)
//   POST /unavailable?code=503&retry=7  answers nodes with code and Retry-After; code=0 resumes
//   GET  /audit, POST /audit/refuse?code=503   the audit transactions received (audit_log.h)
//   POST /c2n?machine=mkey:..[&timeout=10s]  body: an HTTP/1 request in wire form, sent to the
//                                       node in a control-to-node ping; answers with the
//                                       HTTP/1.1 message the node posted back (message/http),
//                                       or 504 when none came within the timeout
//   POST /varumap        body: relay map  the relay map of every full map (sent to open streams)
//   GET  /users                         -> the users known so far (UserProfile list, by ID)
//   GET  /lka                           -> {"Head":"<update hash>","Enabled":true}: the lock
//   POST /lka/lies       body: LKALies  what the lock's requests and the maps lie about (lka.h)
#pragma once

#include "base/http/handler.h"
#include "testing/coordserver/control.h"

namespace testing::coordserver {

// The admin API over ctl, which must outlive the handler.
base::http::Handler AdminHandler(Control& ctl);

// ---- c2n ----
// Serves POST /c2n of the admin API.
void ServeC2NAdmin(Control& ctl, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace testing::coordserver
