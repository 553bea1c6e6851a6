// The runtime profiler's pages of the debug server: the index, the command line, the CPU
// profile (the LocalAPI's profiler), the symbol lookup that remote pprof tools use to name the
// profile's addresses, and the execution trace, which this runtime does not record.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/demangle.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/io/io.h"
#include "base/stack.h"
#include "cmd/larkspired/debug.h"
#include "vav/localapi/routes_diag.h"

namespace cmd::larkspired {
namespace {

void writeText(base::http::ResponseWriter& w, std::string_view s) { (void)w.WriteString(s); }

// The function symbols of the program's own executable, from its symbol table (the program
// exports none dynamically). Loaded once, on the first lookup; the file stays mapped.
class programSymbols {
 public:
  static const programSymbols& Get() {
    static const programSymbols* s = new programSymbols();
    return *s;
  }
  // The mangled name of the function holding the run-time address pc, or null.
  const char* Lookup(uintptr_t pc) const {
    if (pc < bias_) return nullptr;
    const uintptr_t rel = pc - bias_;
    auto it = std::upper_bound(syms_.begin(), syms_.end(), rel,
                               [](uintptr_t a, const sym& s) { return a < s.start; });
    if (it == syms_.begin()) return nullptr;
    --it;
    return rel < it->start + std::max<uintptr_t>(it->size, 1) ? it->name : nullptr;
  }

 private:
  struct sym {
    uintptr_t start;
    uintptr_t size;
    const char* name;
  };

  programSymbols() {
    // The main program is the first object that dl_iterate_phdr reports.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;
        },
        &bias_);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(Elf64_Ehdr)) {
      map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* base = static_cast<const uint8_t*>(map);
    const size_t len = size_t(st.st_size);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shoff == 0 || eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) > len) {
      return;
    }
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int want : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (size_t i = 0; i < eh->e_shnum && syms_.empty(); i++) {
        if (sh[i].sh_type != Elf64_Word(want) || sh[i].sh_link >= eh->e_shnum) continue;
        const Elf64_Shdr& strs = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > len || strs.sh_offset + strs.sh_size > len) continue;
        const auto* tab = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
        const char* names = reinterpret_cast<const char*>(base + strs.sh_offset);
        for (size_t j = 0; j < sh[i].sh_size / sizeof(Elf64_Sym); j++) {
          const Elf64_Sym& s = tab[j];
          if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0) continue;
          if (s.st_name >= strs.sh_size || names[strs.sh_size - 1] != '\0') continue;
          syms_.push_back({uintptr_t(s.st_value), uintptr_t(s.st_size), names + s.st_name});
        }
      }
    }
    std::sort(syms_.begin(), syms_.end(),
              [](const sym& a, const sym& b) { return a.start < b.start; });
  }

  uintptr_t bias_ = 0;
  std::vector<sym> syms_;
};

// The readable name of pc: the program's own symbol, else a shared object's, demangled.
std::string symbolName(uintptr_t pc) {
  const char* mangled = programSymbols::Get().Lookup(pc);
  Dl_info info{};
  if (mangled == nullptr && dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
    mangled = info.dli_sname;
  }
  if (mangled == nullptr) return "";
  return base::Demangle(mangled);
}

void servePprofIndex(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string_view name = r.URL.Path;
  name.remove_prefix(std::min(name.size(), std::string_view("/debug/pprof/").size()));
  if (name == "goroutine") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    return writeText(w, base::AllStacks());
  }
  if (!name.empty()) return base::http::Error(w, "Unknown profile", 404);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  writeText(w,
            "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
            "<a href=\"goroutine?debug=2\">goroutine</a>: stack traces of all threads<br>\n"
            "<a href=\"profile\">profile</a>: CPU profile (the seconds parameter gives its "
            "duration; 30 by default)<br>\n"
            "<a href=\"cmdline\">cmdline</a>: the program's command line<br>\n"
            "<a href=\"symbol\">symbol</a>: names of program addresses<br>\n"
            "</body>\n</html>\n");
}

void servePprofCmdline(base::http::ResponseWriter& w, base::http::Request&) {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!args.empty() && args.back() == '\0') args.pop_back();
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writeText(w, args);
}

// Answers "num_symbols: 1", then "<address> <name>" for each address of the request ("+"
// separated, in the body of a POST or the query of a GET) that names a function.
void servePprofSymbol(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string words = r.URL.RawQuery;
  if (r.Method == "POST") {
    auto body = base::io::ReadAll(*r.Body, 1 << 20);
    if (!body) return base::http::Error(w, body.error().String(), 400);
    words = std::move(*body);
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string out = "num_symbols: 1\n";
  for (size_t at = 0; at < words.size();) {
    size_t plus = words.find('+', at);
    if (plus == std::string::npos) plus = words.size();
    const std::string word = words.substr(at, plus - at);
    at = plus + 1;
    char* end = nullptr;
    const unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || end != word.c_str() + word.size() || pc == 0) continue;
    std::string name = symbolName(uintptr_t(pc));
    if (!name.empty()) out += base::Sprintf("%#x %s\n", pc, name);
  }
  writeText(w, out);
}

void servePprofProfile(base::http::ResponseWriter& w, base::http::Request& r) {
  base::http::Values q;
  (void)base::http::ParseQuery(r.URL.RawQuery, &q);
  localapi::ServeCPUProfile(w, r, q.Get("seconds"));
}

void servePprofTrace(base::http::ResponseWriter& w, base::http::Request&) {
  base::http::Error(w, "execution tracing is not available in this program", 501);
}

}  // namespace

void addPprofPages(base::http::ServeMux& mux) {
  mux.HandleFunc("/debug/pprof/", servePprofIndex);
  mux.HandleFunc("/debug/pprof/cmdline", servePprofCmdline);
  mux.HandleFunc("/debug/pprof/profile", servePprofProfile);
  mux.HandleFunc("/debug/pprof/symbol", servePprofSymbol);
  mux.HandleFunc("/debug/pprof/trace", servePprofTrace);
}

}  // namespace cmd::larkspired
