// The resolv.conf(5) text: the file this system writes, and the name servers and search
// domains read back from one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace net::dns::resolvconffile {

// The address of the help page that the written file points to.
inline constexpr std::string_view kOverwriteHelpURL = "https://larkspire.invalid/s/resolvconf-overwrite";

struct Config {
  std::vector<base::netip::Addr> Nameservers;
  // Fully qualified ("corp.example."); written without the trailing dot.
  std::vector<std::string> SearchDomains;

  // The file's text: three comment lines, an empty line, one "nameserver" line per server and,
  // when there are search domains, one "search" line.
  std::string Text() const;
  // Hands Text() to sink in one write; the sink's error is the result.
  base::Error Write(const std::function<base::Error(std::string_view)>& sink) const;
};

// The name servers ("nameserver" lines whose address parses; others are skipped) and search
// domains ("search" and "domain" lines, the last one wins, made fully qualified) of text.
// Comments start with "#" or ";".
Config Parse(std::string_view text);

}  // namespace net::dns::resolvconffile
