// va-duvov: the site agent of the SD-WAN.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string_view>

#include "agent/entry.h"
#include "base/sys.h"

namespace {

void writeAll(std::string_view text) { (void)base::WriteAll(STDERR_FILENO, text, "/dev/stderr"); }

// Says what ended the program, as the C++ runtime's own handler does, less the
// exception's type name: naming it takes the runtime's demangler (about 45 KB
// on a router) into the program.
[[noreturn]] void terminated() {
  if (std::exception_ptr e = std::current_exception()) {
    writeAll("terminate called after throwing an exception\n");
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      writeAll("  what():  ");
      writeAll(x.what());
      writeAll("\n");
    } catch (...) {
    }
  } else {
    writeAll("terminate called without an active exception\n");
  }
  std::abort();
}

}  // namespace

// The runtime's initial handler. Defined here, it keeps the runtime's verbose
// one (and its demangler) out of the link; set_terminate could not, since the
// runtime's definition of this variable names the verbose handler.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = terminated;
}

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // glibc gives each thread that allocates an arena of its own, and the
  // relay, status and watch threads each keep tens of KiB of them resident;
  // their allocations are few and small, so one shared arena serves them.
  // (musl has one heap anyway.)
  mallopt(M_ARENA_MAX, 1);
#endif
#ifdef M_MMAP_THRESHOLD
  // Left to itself, glibc raises its mmap and trim thresholds to the size of
  // the largest block freed so far, and after one large temporary buffer (a
  // plan, a script's text) keeps that much free memory for good: 500-700 KiB
  // on a 50-peer hub. Setting the threshold, to its usual value, turns that
  // off: large blocks come from mmap and go back at free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  return agent::Main(argc, argv);
}
